#pragma once
// Text arguments of the exports: NUL-terminated UTF-8, copied.

#include <optional>
#include <string>
#include <string_view>

namespace csyncer {

bool is_valid_utf8(std::string_view s);

// A copy of the text, or nothing when it is not valid UTF-8 (the export then
// refuses it with an error instead of stopping the process).
std::optional<std::string> text_arg(const char* p);

}  // namespace csyncer
