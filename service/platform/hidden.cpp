#include "platform/hidden.h"

#include <sys/stat.h>

#include <cstring>

namespace platform {
namespace {

HiddenProbe& probe() {
  static HiddenProbe p;
  return p;
}

int32_t dotNameHidden(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return -1;
  std::size_t n = std::strlen(path);
  while (n > 1 && path[n - 1] == '/') --n;  // "dir/" names "dir"
  std::size_t start = n;
  while (start > 0 && path[start - 1] != '/') --start;
  return (n > start && path[start] == '.') ? 1 : 0;
}

}  // namespace

void SetHiddenProbe(HiddenProbe p) { probe() = std::move(p); }

}  // namespace platform

extern "C" int32_t is_path_hidden_objc(const char* path) {
  if (path == nullptr) return -1;
  if (const auto& p = platform::probe()) return p(path);
  return platform::dotNameHidden(path);
}
