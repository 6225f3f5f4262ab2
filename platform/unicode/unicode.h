// Unicode case rules (full lower-casing, simple case folding, full upper-casing) for
// UTF-8 text, locale independent (the root locale: "İ" lower-cases to "i̇", not "i").
//
// Input that is not well-formed UTF-8 is not refused: each ill-formed sequence reads as
// U+FFFD, so the result is always valid UTF-8 and callers comparing or searching texts
// never fail on bytes from a peer or a file.
#pragma once

#include <string>
#include <string_view>

namespace unicode {

// Full lower-casing (SpecialCasing applied: one code point may become several).
std::string to_lower(std::string_view utf8);

// Full upper-casing ("ß" becomes "SS").
std::string to_upper(std::string_view utf8);

// Simple case folding: one code point to one code point ("ß" stays "ß", "Σ" and "ς" fold to "σ").
std::string fold_simple(std::string_view utf8);

// True when `utf8` is well-formed UTF-8.
bool is_valid_utf8(std::string_view utf8);

}  // namespace unicode
