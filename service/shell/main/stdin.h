// The three lines the desktop client writes to the service's standard input.
#pragma once

#include <array>
#include <string>

#include "kit/result.h"

namespace mainopts {

// Each line must be shorter than this.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

using StdinItems = std::array<std::string, 3>;

// Reads three lines from `fd` (a newline ends a line, a carriage return
// before it is dropped, the last line may end at the end of input). Nothing
// after the third line is consumed beyond what one read returned.
kit::Result<StdinItems> readStdinData(int fd);

}  // namespace mainopts
