#include "hc/sqlitehc/manager.h"

#include <filesystem>

#include "hc/files.h"
#include "infra/logger.h"

namespace hc::sqlitehc::manager {

namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "hc::sqlitehc::manager";

template <class T>
Result<T> fail(error::Error e) {
  return infra::unexpected(std::move(e));
}
}  // namespace

Status SqliteHCManager::create_root_dir(const std::string& path) {
  if (auto ec = create_private_dirs(path)) return fail<infra::Unit>(error::ErrorKind::io(ec, path));
  return infra::Unit{};
}

Result<std::unique_ptr<HCManager>> SqliteHCManager::create(const std::string& root, RuntimeRef rt) {
  VLOG_INFO(kTarget).message("creating sqlite hcache manager");
  VLOG_INFO(kTarget).message("initializing sqlite hcache manager").field("root_dir", root);
  if (auto r = create_root_dir(root); !r) return fail<std::unique_ptr<HCManager>>(std::move(r).error());
  fs::path rp(root);
  std::string prop = (rp / "prop.db").string(), sfr = (rp / "sfr.db").string(), bfr = (rp / "bfr.db").string();
  bool present = true;
  for (const auto& p : {prop, sfr, bfr}) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec || !fs::exists(p, ec)) present = false;
  }
  bool create = !present;
  if (create) {
    VLOG_DEBUG(kTarget).message("None of hcache db's found");
    std::error_code ec;
    fs::remove_all(rp, ec);
    if (ec) {
      VLOG_ERROR(kTarget).message("Failed to cleanup hcache");
      return fail<std::unique_ptr<HCManager>>(error::ErrorKind::io(ec, root));
    }
    if (auto r = create_root_dir(root); !r) return fail<std::unique_ptr<HCManager>>(std::move(r).error());
  }
  auto s = std::make_shared<Stores>();
  auto pdb = properties::PropDB::open(prop, create);
  if (!pdb) return fail<std::unique_ptr<HCManager>>(std::move(pdb).error());
  s->prop = std::move(*pdb);
  if (create) restrict_db_file(prop);
  VLOG_INFO(kTarget).message("properties db opened");
  auto sreg = blobregistry::BlobFileRegistry::open(sfr, create);
  if (!sreg) return fail<std::unique_ptr<HCManager>>(std::move(sreg).error());
  s->sfr = std::move(*sreg);
  VLOG_INFO(kTarget).message("small file registry db opened");
  std::string hc_dir = (rp / "hc").string();
  if (auto r = create_root_dir(hc_dir); !r) return fail<std::unique_ptr<HCManager>>(std::move(r).error());
  auto breg = blockregistry::BlockFileRegistry::create(bfr, hc_dir, rt, create);
  if (!breg) return fail<std::unique_ptr<HCManager>>(std::move(breg).error());
  s->bfr = std::move(*breg);
  VLOG_INFO(kTarget).message("big file registry db opened");
  std::unique_ptr<SqliteHCManager> m(new SqliteHCManager(root, s, rt));
  auto up = s->prop->upgrade_required();
  if (!up) return fail<std::unique_ptr<HCManager>>(std::move(up).error());
  if (*up) {
    VLOG_INFO(kTarget).message("hc upgrade Started");
    if (auto r = s->bfr->upgrade(); !r) return fail<std::unique_ptr<HCManager>>(std::move(r).error());
    VLOG_INFO(kTarget).message("block_file/bmaps upgraded successfully");
    if (auto r = s->sfr->upgrade(); !r) return fail<std::unique_ptr<HCManager>>(std::move(r).error());
    VLOG_INFO(kTarget).message("blob_file registry upgraded successfully");
    if (auto r = s->prop->set_int_value("version", 2); !r) return fail<std::unique_ptr<HCManager>>(std::move(r).error());
    VLOG_INFO(kTarget).message("hc upgraded successfully");
  }
  auto gen = s->prop->generation();
  if (!gen) return fail<std::unique_ptr<HCManager>>(std::move(gen).error());
  VLOG_INFO(kTarget).message("sqlite manager created").field("generation", *gen);
  return std::unique_ptr<HCManager>(std::move(m));
}

Async<std::unique_ptr<HCache>> SqliteHCManager::open_with(std::string path, bool create) {
  auto h = rt_->spawn_blocking([s = s_, path = std::move(path), create]() -> Result<std::unique_ptr<HCache>> {
    auto c = s->bfr->open_hc(path, create);
    if (!c) return infra::unexpected(std::move(c).error());
    return std::unique_ptr<HCache>(std::move(*c));
  });
  auto r = co_await join_blocking(std::move(h));
  co_return r;
}

Async<std::unique_ptr<HCache>> SqliteHCManager::open(std::string path) {
  auto r = co_await open_with(std::move(path), false);
  co_return r;
}
Async<std::unique_ptr<HCache>> SqliteHCManager::create(std::string path) {
  auto r = co_await open_with(std::move(path), true);
  co_return r;
}

Async<BlobCheckAnswer> SqliteHCManager::check(std::vector<FileEntry> entries) {
  auto h = rt_->spawn_blocking([s = s_, e = std::move(entries)]() mutable { return s->sfr->check(std::move(e)); });
  auto r = co_await join_blocking(std::move(h));
  co_return r;
}

Result<uint64_t> SqliteHCManager::version() {
  auto v = s_->prop->int_value("version");
  if (!v) return fail<uint64_t>(std::move(v).error());
  return v->value_or(0);
}
Result<uint64_t> SqliteHCManager::generation() {
  auto v = s_->prop->int_value("gen");
  if (!v) return fail<uint64_t>(std::move(v).error());
  return v->value_or(0);
}
Status SqliteHCManager::set_version(uint64_t v) { return s_->prop->set_int_value("version", v); }
Status SqliteHCManager::set_generation(uint64_t g) { return s_->prop->set_int_value("gen", g); }

Async<infra::Unit> SqliteHCManager::remove_hcache(std::vector<std::string> paths) {
  auto h = rt_->spawn_blocking([s = s_, p = std::move(paths)]() mutable { return s->bfr->remove(std::move(p), true); });
  auto r = co_await join_blocking(std::move(h));
  co_return r;
}
Async<infra::Unit> SqliteHCManager::remove_blob(std::vector<std::string> paths) {
  auto h = rt_->spawn_blocking([s = s_, p = std::move(paths)]() mutable { return s->sfr->remove(std::move(p)); });
  auto r = co_await join_blocking(std::move(h));
  co_return r;
}
Async<infra::Unit> SqliteHCManager::add_blob(std::vector<FileEntry> entries, bool replace) {
  auto h = rt_->spawn_blocking([s = s_, e = std::move(entries), replace] { return s->sfr->add(e, replace); });
  auto r = co_await join_blocking(std::move(h));
  co_return r;
}

Status SqliteHCManager::cleanup() {
  if (auto r = s_->sfr->cleanup(); !r) return r;
  return s_->bfr->cleanup();
}

Status SqliteHCManager::commit() {
  auto a = s_->bfr->checkpoint();
  auto b = s_->sfr->checkpoint();
  if (a && b) return infra::Unit{};
  // A log that cannot be folded in: drop the whole cache; the next create starts empty.
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (ec) return fail<infra::Unit>(error::ErrorKind::io(ec, root_));
  return infra::Unit{};
}

Status SqliteHCManager::cleanup_blob_registry() {
  VLOG_INFO(kTarget).message("Cleaning up all blob entries from sfr.db").field("op", "cleanup_blob_registry");
  return s_->sfr->cleanup();
}

}  // namespace hc::sqlitehc::manager
