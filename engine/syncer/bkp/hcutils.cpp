#include "syncer/bkp/hcutils.h"

#include <filesystem>

#include "hc/cloudsqlitehc/manager.h"
#include "hc/nonehc/nonehc.h"
#include "hc/skipblobhc/manager.h"
#include "hc/sqlitehc/manager.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/bkp/params.h"
#include "syncer/context/context.h"
#include "syncer/error.h"

namespace syncer::bkp::hcutils {

namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "syncer::bkp::hcutils";

bool is_cloud_db_name(const std::string& name) {
  // <64 lowercase hex digits>.db with its -wal / -shm companions
  std::string base = name;
  for (const char* suffix : {"-wal", "-shm"})
    if (base.size() > 4 && base.ends_with(suffix)) base.resize(base.size() - 4);
  if (base.size() != 67 || !base.ends_with(".db")) return false;
  for (size_t i = 0; i < 64; ++i) {
    char c = base[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

syncer::error::Error not_initialized() { return syncer::error::Error(syncer::error::ErrorKind::Tag::HCacheNotInitialized); }
}  // namespace

hc::Result<hc::SharedManager> create_hc_manager(const infra::runtime::SpannedRuntime& rt, const HCacheType& choice,
                                                uint32_t cset_id, std::optional<bool> skip_blob,
                                                std::shared_ptr<infra::runtime::CpuPool> cpu) {
  hc::Result<std::unique_ptr<hc::HCManager>> made = std::unique_ptr<hc::HCManager>();
  auto shared_rt = std::make_shared<const infra::runtime::SpannedRuntime>(rt);
  switch (choice.kind) {
    case HCacheType::Kind::SQLite: {
      std::string root = choice.cset_dir(cset_id);
      VLOG_INFO(kTarget)
          .field("op", "create_hc_manager")
          .field("hctype", "sqlite")
          .field("cset_id", cset_id)
          .field("hc_root_dir", choice.dir)
          .field("cset_hc_root", root);
      made = hc::sqlitehc::manager::SqliteHCManager::create(root, shared_rt);
      break;
    }
    case HCacheType::Kind::None: made = hc::nonehc::nomanager::NoHCManager::create(); break;
    case HCacheType::Kind::CloudSQLite:
      VLOG_INFO(kTarget)
          .field("op", "create_hcm")
          .field("hctype", "cloud_sqlite")
          .field("csetid", cset_id)
          .field("work_dir", choice.dir);
      made = hc::cloudsqlitehc::manager::CloudSQLiteHCManager::create(choice.dir, shared_rt, std::move(cpu));
      break;
  }
  if (!made) return infra::unexpected(std::move(made).error());
  hc::SharedManager m(std::move(*made));
  if (!skip_blob || !*skip_blob) return m;
  if (auto r = m->cleanup_blob_registry(); !r) {
    VLOG_WARN(kTarget)
        .message("Failed to cleanup blob registry, continuing anyway")
        .field("op", "create_hc_manager")
        .field("err", infra::logger::Display{r.error().to_string()});
  }
  VLOG_INFO(kTarget)
      .message("skip_blob_hcache=true, cleaned up blob registry, wrapping HCManager")
      .field("op", "create_hc_manager");
  return hc::SharedManager(std::make_shared<hc::skipblobhc::manager::SkipBlobHCManager>(std::move(m)));
}

hc::Result<hc::SharedManager> create_hc_manager(const infra::runtime::SpannedRuntime& rt, const HCacheType& choice,
                                                uint32_t cset_id, const syncer::context::Context& ctx) {
  std::shared_ptr<infra::runtime::CpuPool> cpu;
  if (choice.kind == HCacheType::Kind::CloudSQLite) {
    auto pool = ctx.cpu_pool();
    if (!pool) return infra::unexpected(hc::error::Error(hc::error::ErrorKind::unknown(pool.error().to_string())));
    cpu = std::move(*pool);
  }
  // Not a backup: the failure to read the parameters is dropped and the manager left unwrapped.
  std::optional<bool> skip_blob;
  if (auto bp = ctx.backup_params()) skip_blob = (*bp)->skip_blob_hcache;
  return create_hc_manager(rt, choice, cset_id, skip_blob, std::move(cpu));
}

infra::Expected<infra::Unit, syncer::error::Error> cleanup_hcache(const HCacheType& choice, uint32_t cset_id) {
  if (choice.kind == HCacheType::Kind::None) return infra::Unit{};
  std::string dir = choice.cset_dir(cset_id);
  auto fail_dir = [&](const std::string& what, const std::error_code& ec) {
    VLOG_ERROR(kTarget)
        .field("op", "cleanup_hcache")
        .field("status", "Failed to cleanup hcache")
        .field("cset_hc_root", what)
        .field("err", infra::logger::Display{ec.message()});
    return infra::unexpected(not_initialized());
  };
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail_dir(dir, ec);
  if (choice.kind == HCacheType::Kind::CloudSQLite) {
    // The cloud manager keeps its files directly in the work directory: a damaged
    // cloud cache must go too, or the rebuild opens it again.
    fs::directory_iterator it(choice.dir, ec), end;
    if (ec && ec != std::errc::no_such_file_or_directory) return fail_dir(choice.dir, ec);
    for (; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      bool ours = name == "prop.db" || name == "prop.db-journal" || name == "prop.db-wal" || name == "prop.db-shm" ||
                  is_cloud_db_name(name);
      if (!ours) continue;
      std::error_code rec;
      fs::remove(it->path(), rec);
      if (rec && rec != std::errc::no_such_file_or_directory) return fail_dir(it->path().string(), rec);
    }
  }
  std::string ck = get_map_ckpt_path(choice);
  if (ck.empty() || !fs::exists(ck, ec)) return infra::Unit{};
  VLOG_INFO(kTarget).field("op", "cleanup_hcache").field("status", "Deleting map checkpoint").field("ckpt_location", ck);
  if (!fs::remove(ck, ec) || ec) {
    VLOG_ERROR(kTarget)
        .field("op", "cleanup_hcache")
        .field("status", "Failed to cleanup map checkpoint")
        .field("ckpt_location", ck)
        .field("err", infra::logger::Display{ec.message()});
    return infra::unexpected(not_initialized());
  }
  return infra::Unit{};
}

std::string get_map_ckpt_path(const HCacheType& choice) { return choice.map_ckpt_path(); }

}  // namespace syncer::bkp::hcutils
