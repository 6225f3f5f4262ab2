#include "hc/cloudsqlitehc/manager.h"

#include <filesystem>

#include <openssl/crypto.h>

#include "hc/files.h"
#include "hc/nonehc/nonehc.h"
#include "hc/sqlitehc/hcache.h"
#include "infra/logger.h"

namespace hc::cloudsqlitehc::manager {

namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "hc::cloudsqlitehc::manager";
template <class T>
Result<T> fail(error::Error e) {
  return infra::unexpected(std::move(e));
}
}  // namespace

Result<std::unique_ptr<HCManager>> CloudSQLiteHCManager::create(const std::string& work_dir, RuntimeRef rt,
                                                                std::shared_ptr<infra::runtime::CpuPool> cpu) {
  VLOG_INFO(kTarget).message("creating cloud sqlite hcache manager");
  // The names are hashed on CPU-pool threads. Initialise the library here, so that its one-time
  // set-up (and the error state it leaves with the initialising thread) does not land on a pool
  // thread that may end while the process goes on.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  if (auto ec = create_private_dirs(work_dir)) return fail<std::unique_ptr<HCManager>>(error::ErrorKind::io(ec, work_dir));
  std::string prop = (fs::path(work_dir) / "prop.db").string();
  std::error_code ec;
  bool exists = fs::exists(prop, ec) && !ec;
  auto db = sqlitehc::properties::PropDB::open(prop, !exists);
  if (!db) return fail<std::unique_ptr<HCManager>>(std::move(db).error());
  if (!exists) restrict_db_file(prop);
  std::shared_ptr<sqlitehc::properties::PropDB> p(std::move(*db));
  std::unique_ptr<CloudSQLiteHCManager> m(new CloudSQLiteHCManager(work_dir, std::move(rt), p, std::move(cpu)));
  auto v = p->int_value("version");
  if (!v) return fail<std::unique_ptr<HCManager>>(std::move(v).error());
  if (*v == std::optional<uint64_t>(1)) {
    VLOG_INFO(kTarget).message("cloud sqlite hc propdb upgrade started");
    if (auto r = p->set_int_value("version", 2); !r) return fail<std::unique_ptr<HCManager>>(std::move(r).error());
    VLOG_INFO(kTarget).message("cloud sqlite hc propdb upgraded successfully");
  }
  auto g = p->generation();
  if (!g) return fail<std::unique_ptr<HCManager>>(std::move(g).error());
  VLOG_INFO(kTarget).message("cloud sqlite hcache manager created").field("generation", *g);
  return std::unique_ptr<HCManager>(std::move(m));
}

Async<std::unique_ptr<HCache>> CloudSQLiteHCManager::open(std::string path) {
  auto rx = cpu_->spawn([p = std::move(path)] { return get_hc_file_name(p); });
  auto name = co_await rx.recv();
  if (!name) co_return fail<std::unique_ptr<HCache>>(error::ErrorKind::task_join("file-name task failed"));
  std::string file = (fs::path(dir_) / *name).string();
  auto h = rt_->spawn_blocking([file, rt = rt_]() -> Result<std::unique_ptr<HCache>> {
    auto c = sqlitehc::hcache::SqliteHCache::open(file, rt, true);
    if (!c) return infra::unexpected(std::move(c).error());
    return std::unique_ptr<HCache>(std::move(*c));
  });
  auto r = co_await join_blocking(std::move(h));
  co_return r;
}

Async<BlobCheckAnswer> CloudSQLiteHCManager::check(std::vector<FileEntry> entries) {
  co_return nonehc::all_missed(std::move(entries));
}

Result<uint64_t> CloudSQLiteHCManager::version() {
  auto v = prop_->int_value("version");
  if (!v) return fail<uint64_t>(std::move(v).error());
  return v->value_or(0);
}
Result<uint64_t> CloudSQLiteHCManager::generation() {
  auto v = prop_->int_value("gen");
  if (!v) return fail<uint64_t>(std::move(v).error());
  return v->value_or(0);
}

}  // namespace hc::cloudsqlitehc::manager
