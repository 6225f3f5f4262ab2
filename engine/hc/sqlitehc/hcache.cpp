#include "hc/sqlitehc/hcache.h"

#include <filesystem>

#include "hc/files.h"
#include "infra/logger.h"

namespace hc::sqlitehc::hcache {

namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "hc::sqlitehc::hcache";
}

Result<std::unique_ptr<SqliteHCache>> SqliteHCache::open_conn(const std::string& path, RuntimeRef rt, bool create) {
  bool is_new = false;
  if (create) {
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    is_new = !ec && !exists;
  }
  auto c = open_sqlite(path, open_flags(create), create);
  if (!c) return infra::unexpected(std::move(c).error());
  if (int rc = (*c)->db.RegisterRarray(); rc != sqlite::kOk) return infra::unexpected(last_error(**c, rc));
  if (is_new) restrict_db_file(path);
  auto sh = std::make_shared<Shared>();
  sh->conn = std::move(*c);
  return std::unique_ptr<SqliteHCache>(new SqliteHCache(path, std::move(sh), std::move(rt), is_new));
}

Result<std::unique_ptr<SqliteHCache>> SqliteHCache::open(const std::string& path, RuntimeRef rt, bool create) {
  auto h = open_conn(path, std::move(rt), create);
  if (!h) return h;
  std::lock_guard l((*h)->s_->mu);
  if (auto r = exec(*(*h)->s_->conn,
                    "pragma journal_mode=wal;\n"
                    "create table if not exists bmap (\n"
                    "    off integer primary key,\n"
                    "    cksum blob,\n"
                    "    block_id text default ''\n"
                    ");");
      !r)
    return infra::unexpected(std::move(r).error());
  return h;
}

Status SqliteHCache::upgrade() {
  std::lock_guard l(s_->mu);
  return add_column_once(*s_->conn, "alter table bmap add column block_id text default ''", "block_id");
}

Result<BlockCheckAnswer> SqliteHCache::check_blocking(const std::shared_ptr<Shared>& s_, BlockCheckRequest req, int64_t start_ns) {
  uint64_t spawn_elapsed = ms_since(start_ns);
  std::lock_guard l(s_->mu);
  uint64_t lock_elapsed = ms_since(start_ns);
  Conn& c = *s_->conn;
  size_t batch = req.size();
  std::vector<int64_t> offs;
  offs.reserve(req.size());
  for (const auto& [off, _] : req) {
    if (off > static_cast<uint64_t>(INT64_MAX)) continue;  // never stored: answered as a miss below
    offs.push_back(static_cast<int64_t>(off));
  }
  BlockCheckAnswer ans;
  std::vector<int64_t> stale;
  {
    auto s = prepare_cached(c, "select off, cksum, block_id from bmap where off in rarray(?);");
    if (!s) return infra::unexpected(std::move(s).error());
    if (auto r = bind_check(c, (*s)->BindRarrayInts(1, std::move(offs))); !r) return infra::unexpected(std::move(r).error());
    uint64_t select_elapsed = ms_since(start_ns);
    for (;;) {
      auto row = step_row(c, **s);
      if (!row) return infra::unexpected(std::move(row).error());
      if (!*row) break;
      auto off = col_u64(**s, 0);
      if (!off) return infra::unexpected(std::move(off).error());
      auto ck = col_blob(**s, 1);
      if (!ck) return infra::unexpected(std::move(ck).error());
      auto bid = col_text(**s, 2);
      if (!bid) return infra::unexpected(std::move(bid).error());
      auto it = req.find(*off);
      if (it == req.end()) continue;
      bool hit = it->second == *ck;
      ans[*off] = OffsetEntry{*off, std::move(it->second), std::move(*bid), hit};
      req.erase(it);
      if (!hit) stale.push_back(static_cast<int64_t>(*off));
    }
    (void)select_elapsed;
    for (auto& [off, ck] : req) ans[off] = OffsetEntry{off, std::move(ck), {}, false};
    size_t delete_count = stale.size();
    if (!stale.empty()) {
      auto d = prepare_cached(c, "delete from bmap where off in rarray(?);");
      if (!d) return infra::unexpected(std::move(d).error());
      if (auto r = bind_check(c, (*d)->BindRarrayInts(1, std::move(stale))); !r) return infra::unexpected(std::move(r).error());
      if (auto r = run(c, **d); !r) return infra::unexpected(std::move(r).error());
    }
    VLOG_DEBUG(kTarget)
        .field("op", "block-sqlitehc-check")
        .field("elapsed", ms_since(start_ns))
        .field("batch_count", static_cast<uint64_t>(batch))
        .field("delete_count", static_cast<uint64_t>(delete_count))
        .field("spawn_elapsed", spawn_elapsed)
        .field("lock_elapsed", lock_elapsed)
        .field("select_elapsed", select_elapsed);
  }
  return ans;
}

Async<BlockCheckAnswer> SqliteHCache::check(BlockCheckRequest req) {
  if (is_new_) {
    BlockCheckAnswer ans;
    for (auto& [off, ck] : req) ans[off] = OffsetEntry{off, std::move(ck), {}, false};
    co_return ans;
  }
  int64_t start = now_ns();
  auto h = rt_->spawn_blocking([s = s_, req = std::move(req), start]() mutable { return check_blocking(s, std::move(req), start); });
  auto r = co_await join_blocking(std::move(h));
  co_return r;
}

Status SqliteHCache::add_blocking(const std::shared_ptr<Shared>& s_, const std::vector<OffsetEntry>& entries, bool replace, int64_t start_ns) {
  uint64_t spawn_elapsed = ms_since(start_ns);
  std::lock_guard l(s_->mu);
  uint64_t lock_elapsed = ms_since(start_ns);
  Conn& c = *s_->conn;
  auto r = in_transaction(c, [&]() -> Status {
    auto s = prepare_cached(c, replace ? "insert into bmap values (?,?,?) on conflict(off) do update set "
                                         "cksum=excluded.cksum, block_id=excluded.block_id"
                                       : "insert into bmap values (?,?,?)");
    if (!s) return infra::unexpected(std::move(s).error());
    for (const auto& e : entries) {
      VLOG_TRACE(kTarget).field("op", "block-sqlitehc-add").field("off", e.offset);
      (*s)->Reset();
      if (auto b = bind_u64(c, **s, 1, e.offset); !b) return b;
      if (auto b = bind_check(c, (*s)->BindBlob(2, e.checksum)); !b) return b;
      if (auto b = bind_check(c, (*s)->BindText(3, e.block_id)); !b) return b;
      if (auto x = run(c, **s); !x) return x;
    }
    return infra::Unit{};
  });
  if (!r) return r;
  VLOG_DEBUG(kTarget)
      .field("op", "block-sqlitehc-add")
      .field("elapsed", ms_since(start_ns))
      .field("batch_count", static_cast<uint64_t>(entries.size()))
      .field("spawn_elapsed", spawn_elapsed)
      .field("lock_elapsed", lock_elapsed)
      .field("replace", replace);
  return r;
}

Async<infra::Unit> SqliteHCache::add(std::vector<OffsetEntry> entries, bool replace) {
  int64_t start = now_ns();
  auto h = rt_->spawn_blocking([s = s_, entries = std::move(entries), replace, start] { return add_blocking(s, entries, replace, start); });
  auto r = co_await join_blocking(std::move(h));
  co_return r;
}

Status SqliteHCache::checkpoint_blocking(const std::shared_ptr<Shared>& s_) {
  std::lock_guard l(s_->mu);
  return wal_checkpoint(*s_->conn, kTarget);
}

Async<infra::Unit> SqliteHCache::commit() {
  auto h = rt_->spawn_blocking([s = s_] { return checkpoint_blocking(s); });
  auto r = co_await join_blocking(std::move(h));
  if (r) co_return r;
  // A log that cannot be folded in leaves a file we cannot trust: drop it; the next
  // open finds the file gone and the cache is rebuilt.
  std::error_code ec;
  if (fs::remove(path_, ec) && !ec) co_return infra::Unit{};
  VLOG_ERROR(kTarget).message("Failed to checkpoint sqlite hcache \"" + path_ + "\"");
  if (!ec) co_return infra::Unit{};  // already gone
  co_return infra::unexpected(error::Error(error::ErrorKind::io(ec, path_)));
}

Status SqliteHCache::delete_where(const std::shared_ptr<Shared>& s_, const char* sql, uint64_t a, std::optional<uint64_t> b) {
  std::lock_guard l(s_->mu);
  Conn& c = *s_->conn;
  auto s = prepare_cached(c, sql);
  if (!s) return infra::unexpected(std::move(s).error());
  // Bounds at or past 2^63 cover every stored offset.
  auto clamp = [](uint64_t v) { return std::min<uint64_t>(v, static_cast<uint64_t>(INT64_MAX)); };
  if (auto r = bind_check(c, (*s)->BindInt64(1, static_cast<int64_t>(clamp(a)))); !r) return r;
  if (b) {
    if (auto r = bind_check(c, (*s)->BindInt64(2, static_cast<int64_t>(clamp(*b)))); !r) return r;
  }
  return run(c, **s);
}

Async<infra::Unit> SqliteHCache::truncate_from(uint64_t offset) {
  auto h = rt_->spawn_blocking([s = s_, offset] { return delete_where(s, "delete from bmap where off >= ?", offset, std::nullopt); });
  auto r = co_await join_blocking(std::move(h));
  co_return r;
}

Async<infra::Unit> SqliteHCache::truncate_range(uint64_t start, uint64_t len) {
  if (len == 0) co_return infra::Unit{};  // an empty range holds no block
  uint64_t end = start + len - 1;
  if (end < start) end = UINT64_MAX;
  auto h = rt_->spawn_blocking([s = s_, start, end] { return delete_where(s, "delete from bmap where off between ? and ?", start, end); });
  auto r = co_await join_blocking(std::move(h));
  co_return r;
}

}  // namespace hc::sqlitehc::hcache
