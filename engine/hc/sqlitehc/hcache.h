#pragma once
// The per-file block cache: one SQLite file per large file, block offset -> checksum
// and block id.

#include <memory>
#include <mutex>
#include <string>

#include "hc/blocking.h"
#include "hc/hc.h"
#include "hc/sqlitehc/sql.h"

namespace hc::sqlitehc::hcache {

class SqliteHCache : public HCache {
 public:
  static Result<std::unique_ptr<SqliteHCache>> open_conn(const std::string& path, RuntimeRef rt, bool create);
  static Result<std::unique_ptr<SqliteHCache>> open(const std::string& path, RuntimeRef rt, bool create);
  Status upgrade();
  bool is_new() const { return is_new_; }

  Async<BlockCheckAnswer> check(BlockCheckRequest req) override;
  Async<infra::Unit> add(std::vector<OffsetEntry> entries, bool replace) override;
  Async<infra::Unit> commit() override;
  Async<infra::Unit> truncate_from(uint64_t offset) override;
  Async<infra::Unit> truncate_range(uint64_t start, uint64_t len) override;

  // The blocking bodies (also used by callers already on the blocking pool).
  Result<BlockCheckAnswer> check_blocking(BlockCheckRequest req, int64_t start_ns);
  Status add_blocking(const std::vector<OffsetEntry>& entries, bool replace, int64_t start_ns);
  Status checkpoint_blocking();

 private:
  struct Shared {
    std::mutex mu;
    std::unique_ptr<Conn> conn;
  };
  SqliteHCache(std::string path, std::shared_ptr<Shared> s, RuntimeRef rt, bool is_new)
      : path_(std::move(path)), s_(std::move(s)), rt_(std::move(rt)), is_new_(is_new) {}
  Status delete_where(const char* sql, uint64_t a, std::optional<uint64_t> b);

  std::string path_;
  std::shared_ptr<Shared> s_;
  RuntimeRef rt_;
  bool is_new_;
};

}  // namespace hc::sqlitehc::hcache
