// Small path helpers with the semantics the filter's rules are written for.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// Lexical cleaning: repeated "/", "." and ".." resolved, no trailing "/";
// "" becomes ".", and ".." never climbs above "/".
std::string CleanPath(std::string_view p);

// a and b joined by "/" and cleaned; an empty side is left out.
std::string JoinPath(std::string_view a, std::string_view b);

// Everything but the last element, cleaned ("/a/b" -> "/a", "/a" -> "/").
std::string DirPath(std::string_view p);

// "/" + s without its leading and trailing "/" + "/": folder rules and paths
// compare in this form, so "tmp" matches at any depth and only whole components.
std::string PrepareText(std::string_view s);

}  // namespace halvo
