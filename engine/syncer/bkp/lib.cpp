#include "syncer/bkp/lib.h"

#include "unicode/unicode.h"

namespace syncer::bkp::lib {

std::string get_file_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!unicode::is_valid_utf8(ext)) return ".";
  return "." + std::string(ext);
}

}  // namespace syncer::bkp::lib
