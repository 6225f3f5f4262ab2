#include "hc/sqlitehc/blobregistry.h"

#include <unordered_map>

#include "hc/files.h"
#include "infra/logger.h"

namespace hc::sqlitehc::blobregistry {

namespace {
constexpr const char* kTarget = "hc::sqlitehc::blobregistry";
}

Result<std::unique_ptr<BlobFileRegistry>> BlobFileRegistry::open(const std::string& path, bool create) {
  auto c = open_sqlite(path, open_flags(create), create);
  if (!c) return infra::unexpected(std::move(c).error());
  if (int rc = (*c)->db.RegisterRarray(); rc != sqlite::kOk) return infra::unexpected(last_error(**c, rc));
  std::unique_ptr<BlobFileRegistry> r(new BlobFileRegistry(std::move(*c)));
  std::lock_guard l(r->mu_);
  if (auto x = exec(*r->conn_,
                    "pragma journal_mode=wal; create table if not exists registry (path blob primary key, cksum blob, "
                    "block_id text default '')");
      !x)
    return infra::unexpected(std::move(x).error());
  if (create) restrict_db_file(path);
  return r;
}

Status BlobFileRegistry::upgrade() {
  std::lock_guard l(mu_);
  return add_column_once(*conn_, "alter table registry add column block_id text default ''", "block_id");
}

Status BlobFileRegistry::add(const std::vector<FileEntry>& entries, bool replace) {
  int64_t start = now_ns();
  std::lock_guard l(mu_);
  uint64_t lock_elapsed = ms_since(start);
  Conn& c = *conn_;
  auto r = in_transaction(c, [&]() -> Status {
    auto s = prepare_cached(c, replace ? "insert into registry values(?,?,?) on conflict(path) do update set "
                                         "cksum=excluded.cksum, block_id=excluded.block_id"
                                       : "insert into registry values(?,?,?)");
    if (!s) return infra::unexpected(std::move(s).error());
    for (const auto& e : entries) {
      (*s)->Reset();
      if (auto b = bind_check(c, (*s)->BindBlob(1, e.path)); !b) return b;
      if (auto b = bind_check(c, (*s)->BindBlob(2, e.checksum)); !b) return b;
      if (auto b = bind_check(c, (*s)->BindText(3, e.block_id)); !b) return b;
      if (auto x = run(c, **s); !x) return x;
    }
    return infra::Unit{};
  });
  if (!r) return r;
  VLOG_DEBUG(kTarget)
      .field("op", "blob-sqlitehc-add")
      .field("elapsed", ms_since(start))
      .field("batch_count", static_cast<uint64_t>(entries.size()))
      .field("lock_elapsed", lock_elapsed)
      .field("replace", replace);
  return r;
}

Result<BlobCheckAnswer> BlobFileRegistry::check(std::vector<FileEntry> entries) {
  int64_t start = now_ns();
  std::lock_guard l(mu_);
  uint64_t lock_elapsed = ms_since(start);
  Conn& c = *conn_;
  size_t batch = entries.size();
  BlobCheckAnswer result;
  std::unordered_map<std::string, std::string> want;  // path -> checksum; a later entry wins
  result.reserve(entries.size());
  want.reserve(entries.size());
  for (auto& e : entries) {
    result[e.path] = {false, ""};
    want[e.path] = std::move(e.checksum);
  }
  // Each path is bound once, as one array: a repeated path or a batch above SQLite's
  // host-parameter limit cannot fail the select.
  std::vector<std::string> paths;
  paths.reserve(want.size());
  for (const auto& [p, _] : want) paths.push_back(p);
  std::vector<std::string> stale;
  auto s = prepare_cached(c, "select path, cksum, block_id from registry where path in rarray(?)");
  if (!s) return infra::unexpected(std::move(s).error());
  if (auto b = bind_check(c, (*s)->BindRarrayBlobs(1, std::move(paths))); !b) return infra::unexpected(std::move(b).error());
  uint64_t select_elapsed = ms_since(start);
  for (;;) {
    auto row = step_row(c, **s);
    if (!row) return infra::unexpected(std::move(row).error());
    if (!*row) break;
    auto p = col_blob(**s, 0);
    if (!p) return infra::unexpected(std::move(p).error());
    auto ck = col_blob(**s, 1);
    if (!ck) return infra::unexpected(std::move(ck).error());
    auto bid = col_text(**s, 2);
    if (!bid) return infra::unexpected(std::move(bid).error());
    auto it = want.find(*p);
    if (it == want.end()) continue;
    bool matched = it->second == *ck;
    result[*p] = {matched, std::move(*bid)};
    if (!matched) stale.push_back(*p);
    want.erase(it);
  }
  size_t delete_count = stale.size();
  if (!stale.empty()) {
    auto d = prepare_cached(c, "delete from registry where path in rarray(?);");
    if (!d) return infra::unexpected(std::move(d).error());
    if (auto b = bind_check(c, (*d)->BindRarrayBlobs(1, std::move(stale))); !b) return infra::unexpected(std::move(b).error());
    if (auto x = run(c, **d); !x) return infra::unexpected(std::move(x).error());
  }
  VLOG_DEBUG(kTarget)
      .field("op", "blob-sqlitehc-check")
      .field("elapsed", ms_since(start))
      .field("batch_count", static_cast<uint64_t>(batch))
      .field("delete_count", static_cast<uint64_t>(delete_count))
      .field("lock_elapsed", lock_elapsed)
      .field("select_elapsed", select_elapsed);
  return result;
}

Status BlobFileRegistry::remove(std::vector<std::string> paths) {
  std::lock_guard l(mu_);
  auto d = prepare_cached(*conn_, "delete from registry where path in rarray(?);");
  if (!d) return infra::unexpected(std::move(d).error());
  if (auto b = bind_check(*conn_, (*d)->BindRarrayBlobs(1, std::move(paths))); !b) return b;
  return run(*conn_, **d);
}

Status BlobFileRegistry::cleanup() {
  std::lock_guard l(mu_);
  auto d = prepare_cached(*conn_, "delete from registry");
  if (!d) return infra::unexpected(std::move(d).error());
  if (auto x = run(*conn_, **d); !x) return x;
  VLOG_INFO(kTarget).field("op", "cleanup").field("status", "Success").field("affected_rows", conn_->db.Changes());
  return infra::Unit{};
}

Status BlobFileRegistry::checkpoint() {
  std::lock_guard l(mu_);
  return wal_checkpoint(*conn_, kTarget);
}

}  // namespace hc::sqlitehc::blobregistry
