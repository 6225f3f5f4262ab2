// The per-file hidden flag the desktop client shows beside listed entries.
#pragma once

#include <cstdint>
#include <functional>

extern "C" {
// 1 when the entry is hidden, 0 when not, -1 when the answer cannot be read
// (the entry is missing or cannot be looked at). `path` is zero-terminated
// UTF-8. On this platform a name that begins with "." is hidden.
int32_t is_path_hidden_objc(const char* path);
}

namespace platform {

// Replaces the answer of is_path_hidden_objc (none: the platform's own).
// Tests only; not for use while listings run.
using HiddenProbe = std::function<int32_t(const char* path)>;
void SetHiddenProbe(HiddenProbe probe);

}  // namespace platform
