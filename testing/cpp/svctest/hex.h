// Hex renderings of byte strings for readable test expectations.
#pragma once

#include <string>
#include <string_view>

namespace svctest {

inline std::string HexWith(std::string_view s, const char* digits, std::string_view sep) {
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += sep;
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// "0A1B": upper case, no separator.
inline std::string Hex(std::string_view s) { return HexWith(s, "0123456789ABCDEF", ""); }
// "0a1b": lower case, no separator.
inline std::string LowerHex(std::string_view s) { return HexWith(s, "0123456789abcdef", ""); }
// "0a 1b": lower case, bytes split by spaces.
inline std::string SpacedHex(std::string_view s) { return HexWith(s, "0123456789abcdef", " "); }

}  // namespace svctest
