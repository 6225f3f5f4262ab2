#include "hc/files.h"

#include <sys/stat.h>

#include <filesystem>

#include "hc/hc.h"
#include "infra/digest.h"

namespace hc {

namespace fs = std::filesystem;

std::error_code create_private_dirs(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  return {};
}

void restrict_db_file(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);
}

std::string get_hc_file_name(std::string_view path) {
  const auto md = infra::digest::digest(infra::digest::Algo::Sha256, path.data(), path.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(md.size() * 2 + 3);
  for (size_t i = 0; i < md.size(); ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out + ".db";
}

Async<std::unique_ptr<HCache>> HCManager::create(std::string path) { co_return co_await open(std::move(path)); }

}  // namespace hc
