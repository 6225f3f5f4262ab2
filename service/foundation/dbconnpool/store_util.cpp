#include "store_util.h"

#include <cerrno>
#include <cstdio>

namespace dbconnpool {

std::string Placeholders(int rows, int cols) {
  std::string row = "(";
  for (int c = 0; c < cols; ++c) row += c == 0 ? "?" : ",?";
  row += ")";
  std::string out;
  out.reserve(static_cast<size_t>(rows) * (row.size() + 1));
  for (int r = 0; r < rows; ++r) {
    if (r > 0) out += ",";
    out += row;
  }
  return out;
}

std::string OrGroups(int rows, std::string_view group) {
  if (rows <= 0) return "0";
  std::string out;
  for (int r = 0; r < rows; ++r) {
    if (r > 0) out += " OR ";
    out += group;
  }
  return out;
}

storekit::Error StoreFilePath(const std::string& dir, const std::string& file_name,
                              std::string* out) {
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find('/') != std::string::npos || file_name.find('\0') != std::string::npos) {
    return storekit::New("invalid store file name '" + file_name +
                         "': it must name a file inside the configuration folder");
  }
  if (dir.empty()) {
    *out = file_name;
  } else {
    *out = dir.back() == '/' ? dir + file_name : dir + "/" + file_name;
  }
  return {};
}

storekit::Error RemoveDbFile(const std::string& path, bool missing_ok) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
  if (std::remove(path.c_str()) != 0) {
    int err = errno;
    if (err == ENOENT && missing_ok) return {};
    return kit::NewPathError("remove", path, err);
  }
  return {};
}

bool IsCorruptDBError(const storekit::Error& e) {
  return e && utils::IsStringPresent(types::CorruptDBErrList, e.Text());
}

}  // namespace dbconnpool
