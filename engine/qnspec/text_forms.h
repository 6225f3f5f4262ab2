// Printed forms shared by the readers' error texts and the records' debug forms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qnspec::text {

// Where UTF-8 validation stopped: bytes valid before the fault, and the length of the bad
// sequence (absent when the input ended inside a sequence).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<int> error_len;
};

// Absent when the bytes are valid UTF-8.
std::optional<Utf8Fault> check_utf8(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return !check_utf8(bytes).has_value(); }
// "Utf8Error { valid_up_to: N, error_len: Some(M) }".
std::string utf8_fault_detail(const Utf8Fault& fault);

// Appends the bytes in double quotes with backslash escapes; control characters as \u{..},
// bytes outside valid UTF-8 as \xHH.
void append_quoted(std::string& out, std::string_view bytes);
std::string quoted(std::string_view bytes);

// Shortest round-trip decimal without exponent, ".0" added to whole values (error texts of
// MessagePack readers).
std::string float_plain(double value);
// Shortest round-trip text laid out as a JSON writer does (exponent for very large or small
// values, ".0" added to whole values).
std::string float_json(double value);
std::string float_json(float value);
// Debug form of a 32-bit float: shortest round-trip, whole values with ".0".
std::string float_debug(float value);

}  // namespace qnspec::text
