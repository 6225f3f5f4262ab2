// Lexical path functions of the conflict checker: nothing here touches the
// file system, so absolute and set-relative paths are served alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumarc::conflictchecker {

// The standard lexical clean of a slash-separated path: one separator, no "."
// elements, ".." removes its predecessor (dropped at the start of an absolute
// path, kept at the start of a relative one), no trailing separator but in
// "/", and "." for an empty result.
std::string cleanPath(std::string_view path);

// The cleaned path, its parent, and so on: ending after "/" for an absolute
// path, before "." for a relative one.
std::vector<std::string> getAncestors(std::string_view path);

// True when the cleaned `parent` is a proper ancestor of the cleaned `child`.
bool isParent(std::string_view parent, std::string_view child);

// Components of the cleaned path; a leading "/" is a component of its own,
// and "." (or the empty path) has none.
std::vector<std::string> splitPath(std::string_view path);

}  // namespace lumarc::conflictchecker
