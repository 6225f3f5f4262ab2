#pragma once
// The large-file registry (bfr.db): a file id per large-file path; the id places the
// file's own block cache under hc/<bucket>/<id>.db.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hc/blocking.h"
#include "hc/sqlitehc/hcache.h"
#include "hc/sqlitehc/sql.h"

namespace hc::sqlitehc::blockregistry {

class BlockFileRegistry {
 public:
  static Result<std::unique_ptr<BlockFileRegistry>> create(const std::string& path, std::string hc_dir, RuntimeRef rt,
                                                          bool create);
  static std::string make_hc_path(const std::string& hc_dir, int64_t id);
  Status upgrade();
  Result<std::unique_ptr<hcache::SqliteHCache>> open_hc(const std::string& path, bool create);
  Status remove(std::vector<std::string> paths, bool delete_rows);
  Status cleanup();
  Status checkpoint();

 private:
  BlockFileRegistry(std::unique_ptr<Conn> c, std::string hc_dir, RuntimeRef rt)
      : conn_(std::move(c)), hc_dir_(std::move(hc_dir)), rt_(std::move(rt)) {}
  Result<std::vector<int64_t>> all_ids();
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
  std::string hc_dir_;
  RuntimeRef rt_;
};

}  // namespace hc::sqlitehc::blockregistry
