#include "common/common.h"
#include "platform/hidden.h"

namespace common {

bool isFileHidden(const std::string& path) {
  // c_str() is the zero-terminated copy; a path with a NUL inside names
  // nothing the platform could look up.
  if (path.find('\0') != std::string::npos) return false;
  return is_path_hidden_objc(path.c_str()) == 1;
}

}  // namespace common
