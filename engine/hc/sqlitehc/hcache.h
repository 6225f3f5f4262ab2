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

 private:
  struct Shared {
    std::mutex mu;
    std::unique_ptr<Conn> conn;
  };
  // The blocking bodies hold the shared store, not the object: a caller that stops
  // waiting may drop the object while its task still runs.
  static Result<BlockCheckAnswer> check_blocking(const std::shared_ptr<Shared>& s, BlockCheckRequest req, int64_t start_ns);
  static Status add_blocking(const std::shared_ptr<Shared>& s, const std::vector<OffsetEntry>& entries, bool replace,
                             int64_t start_ns);
  static Status checkpoint_blocking(const std::shared_ptr<Shared>& s);
  SqliteHCache(std::string path, std::shared_ptr<Shared> s, RuntimeRef rt, bool is_new)
      : path_(std::move(path)), s_(std::move(s)), rt_(std::move(rt)), is_new_(is_new) {}
  static Status delete_where(const std::shared_ptr<Shared>& s, const char* sql, uint64_t a, std::optional<uint64_t> b);

  std::string path_;
  std::shared_ptr<Shared> s_;
  RuntimeRef rt_;
  bool is_new_;
};

}  // namespace hc::sqlitehc::hcache
