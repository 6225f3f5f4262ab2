#include "hc/sqlitehc/blockregistry.h"

#include <filesystem>

#include "hc/files.h"
#include "infra/logger.h"

namespace hc::sqlitehc::blockregistry {

namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "hc::sqlitehc::blockregistry";

// Removes a per-file database with its log and index; a missing file is fine.
Status remove_db_files(const std::string& p) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(p + suffix, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return infra::unexpected(error::Error(error::ErrorKind::io(ec, p + suffix)));
  }
  return infra::Unit{};
}
}  // namespace

Result<std::unique_ptr<BlockFileRegistry>> BlockFileRegistry::create(const std::string& path, std::string hc_dir,
                                                                    RuntimeRef rt, bool create) {
  auto c = open_sqlite(path, open_flags(create), create);
  if (!c) return infra::unexpected(std::move(c).error());
  if (int rc = (*c)->db.RegisterRarray(); rc != sqlite::kOk) return infra::unexpected(last_error(**c, rc));
  std::unique_ptr<BlockFileRegistry> r(new BlockFileRegistry(std::move(*c), std::move(hc_dir), std::move(rt)));
  std::lock_guard l(r->mu_);
  if (auto x = exec(*r->conn_, "pragma journal_mode=wal; create table if not exists registry(path blob primary key)"); !x)
    return infra::unexpected(std::move(x).error());
  if (create) restrict_db_file(path);
  return r;
}

std::string BlockFileRegistry::make_hc_path(const std::string& hc_dir, int64_t id) {
  int64_t bucket = id / 100 * 100;
  return (fs::path(hc_dir) / std::to_string(bucket) / (std::to_string(id) + ".db")).string();
}

Result<std::vector<int64_t>> BlockFileRegistry::all_ids() {
  std::vector<int64_t> ids;
  auto s = prepare_cached(*conn_, "select rowid from registry");
  if (!s) return infra::unexpected(std::move(s).error());
  for (;;) {
    auto row = step_row(*conn_, **s);
    if (!row) return infra::unexpected(std::move(row).error());
    if (!*row) break;
    auto id = col_i64(**s, 0);
    if (!id) return infra::unexpected(std::move(id).error());
    ids.push_back(*id);
  }
  return ids;
}

Status BlockFileRegistry::upgrade() {
  std::lock_guard l(mu_);
  auto ids = all_ids();
  if (!ids) return infra::unexpected(std::move(ids).error());
  for (int64_t id : *ids) {
    auto h = hcache::SqliteHCache::open_conn(make_hc_path(hc_dir_, id), rt_, false);
    if (!h) return infra::unexpected(std::move(h).error());
    if (auto r = (*h)->upgrade(); !r) return r;
  }
  return infra::Unit{};
}

Result<std::unique_ptr<hcache::SqliteHCache>> BlockFileRegistry::open_hc(const std::string& path, bool create) {
  auto open_file = [&](int64_t id, bool create_file) -> Result<std::unique_ptr<hcache::SqliteHCache>> {
    if (id <= 0) return infra::unexpected(cond_error(error::SqliteErr::Cond::IntegralOutOfRange, std::to_string(id)));
    std::string p = make_hc_path(hc_dir_, id);
    if (auto ec = create_private_dirs(fs::path(p).parent_path().string()))
      return infra::unexpected(error::Error(error::ErrorKind::io(ec, p)));
    return hcache::SqliteHCache::open(p, rt_, create_file);
  };
  int64_t id = 0;
  {
    // One lock across look-up, insert and the first open: two opens of a new path get
    // the same id, and the second never finds the row before its file exists.
    std::lock_guard l(mu_);
    auto s = prepare_cached(*conn_, "select rowid from registry where path=?");
    if (!s) return infra::unexpected(std::move(s).error());
    if (auto b = bind_check(*conn_, (*s)->BindBlob(1, path)); !b) return infra::unexpected(std::move(b).error());
    auto row = step_row(*conn_, **s);
    if (!row) return infra::unexpected(std::move(row).error());
    if (*row) {
      auto v = col_i64(**s, 0);
      if (!v) return infra::unexpected(std::move(v).error());
      id = *v;
    } else {
      auto ins = prepare_cached(*conn_, "insert into registry values(?);");
      if (!ins) return infra::unexpected(std::move(ins).error());
      if (auto b = bind_check(*conn_, (*ins)->BindBlob(1, path)); !b) return infra::unexpected(std::move(b).error());
      if (auto x = run(*conn_, **ins); !x) return infra::unexpected(std::move(x).error());
      return open_file(conn_->db.LastInsertRowid(), true);
    }
  }
  return open_file(id, create);
}

Status BlockFileRegistry::remove(std::vector<std::string> paths, bool delete_rows) {
  std::vector<int64_t> ids;
  {
    std::lock_guard l(mu_);
    auto s = prepare_cached(*conn_, "select rowid from registry where path in rarray(?);");
    if (!s) return infra::unexpected(std::move(s).error());
    if (auto b = bind_check(*conn_, (*s)->BindRarrayBlobs(1, std::move(paths))); !b) return b;
    for (;;) {
      auto row = step_row(*conn_, **s);
      if (!row) return infra::unexpected(std::move(row).error());
      if (!*row) break;
      auto id = col_i64(**s, 0);
      if (!id) return infra::unexpected(std::move(id).error());
      ids.push_back(*id);
    }
  }
  for (int64_t id : ids)
    if (auto r = remove_db_files(make_hc_path(hc_dir_, id)); !r) return r;
  if (!delete_rows || ids.empty()) return infra::Unit{};
  std::lock_guard l(mu_);
  auto d = prepare_cached(*conn_, "delete from registry where rowid in rarray(?);");
  if (!d) return infra::unexpected(std::move(d).error());
  if (auto b = bind_check(*conn_, (*d)->BindRarrayInts(1, std::move(ids))); !b) return b;
  return run(*conn_, **d);
}

Status BlockFileRegistry::cleanup() {
  std::lock_guard l(mu_);
  auto ids = all_ids();
  if (!ids) return infra::unexpected(std::move(ids).error());
  for (int64_t id : *ids)
    if (auto r = remove_db_files(make_hc_path(hc_dir_, id)); !r) return r;
  auto d = prepare_cached(*conn_, "delete from registry");
  if (!d) return infra::unexpected(std::move(d).error());
  return run(*conn_, **d);
}

Status BlockFileRegistry::checkpoint() {
  std::lock_guard l(mu_);
  return wal_checkpoint(*conn_, kTarget);
}

}  // namespace hc::sqlitehc::blockregistry
