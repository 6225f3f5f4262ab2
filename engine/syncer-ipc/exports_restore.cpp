// Exported calls of a restore and of the cached reader. A restore hands out many
// objects, components and blocks; each comes back through exactly one call, so
// every export here is exact about what it takes over and what it releases.

#include <velmar.h>

#include <memory>
#include <set>

#include "c_records.h"
#include "export_guard.h"
#include "infra/logger.h"
#include "panic.h"
#include "queued_export.h"
#include "restore/restore_handlers.h"
#include "syncer/rst/restore.h"

namespace {

using namespace syncer_ipc;
using namespace syncer_ipc::exports;

std::vector<PathBytes> take_paths(Vec_PathBuf* v) {
  std::vector<PathBytes> out;
  out.reserve(v->v.size());
  for (auto& p : v->v) out.push_back(PathBytes{std::move(p)});
  delete v;
  return out;
}

RestoreContext object_ctx(ObjCtx* o) { return RestoreContext{RestoreContext::Kind::Object, o->ref, nullptr}; }
RestoreContext component_ctx(ComponentCtx* c) {
  return RestoreContext{RestoreContext::Kind::Component, nullptr, c->ref};
}

// A Buffer of capacity 0 owns nothing and goes on as an empty one.
std::shared_ptr<Buffer> take_block(Buffer b) {
  if (b.cap == 0) b = Buffer{nullptr, 0, 0, 1};
  return std::shared_ptr<Buffer>(new Buffer(b), [](Buffer* p) {
    csyncer::buffer_free(*p);
    delete p;
  });
}

// Only logged, so a type that is not UTF-8 never holds a block back.
std::string lossy(const char* p) {
  if (auto t = csyncer::text_arg(p)) return std::move(*t);
  std::string out;
  for (const char* c = p; *c; ++c) out += (static_cast<unsigned char>(*c) < 0x80) ? *c : '?';
  return out;
}

void free_block_info(BlockInfo* b) {
  csyncer::buffer_free(b->checksum);
  csyncer::buffer_free(b->path);
  csyncer::buffer_free(b->block_type);
  delete b;
}

}  // namespace

extern "C" {

RestoreParams* new_restore_params(const char* checkpoint_path, uint64_t checkpoint_after) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(checkpoint_path, "checkpoint_path");
  auto* p = new RestoreParams{};
  if (auto t = csyncer::builder_text(checkpoint_path, "checkpoint_path"))
    p->v.checkpoint_path = std::move(*t);
  else
    p->refusal.refuse("checkpoint_path");
  p->v.checkpoint_after = checkpoint_after;
  return p;
  VELMAR_EXPORT_CATCH
}

// An empty base id is stored as present.
void set_diff_base_snapshot_id(RestoreParams* ptr, const char* diff_base_snapshot_id) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  VELMAR_CHECK_NOT_NULL(diff_base_snapshot_id, "diff_base_snapshot_id");
  if (auto t = csyncer::builder_text(diff_base_snapshot_id, "diff_base_snapshot_id"))
    ptr->v.diff_base_snapshot_id = std::move(*t);
  else
    ptr->refusal.refuse("diff_base_snapshot_id");
  VELMAR_EXPORT_CATCH
}

#define VELMAR_RESTORE_SETTER(name, type, field)  \
  void name(RestoreParams* ptr, type value) {     \
    VELMAR_EXPORT_TRY                             \
    VELMAR_CHECK_NOT_NULL(ptr, "ptr");            \
    ptr->v.field = value;                         \
    VELMAR_EXPORT_CATCH                           \
  }
VELMAR_RESTORE_SETTER(set_exclude_quarantined, bool, exclude_quarantined)
VELMAR_RESTORE_SETTER(set_download_meta_worker_count, uint32_t, download_meta_worker_count)
VELMAR_RESTORE_SETTER(set_download_meta_max_size, uint32_t, download_meta_max_size)
VELMAR_RESTORE_SETTER(set_ordered_restore, bool, ordered_restore)
VELMAR_RESTORE_SETTER(set_checkpoint_after_container, uint64_t, checkpoint_after_container)
VELMAR_RESTORE_SETTER(set_restore_containers, bool, restore_containers)
#undef VELMAR_RESTORE_SETTER

void set_checkpoint_mode(RestoreParams* ptr, uint8_t mode) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.checkpoint_mode = syncer::rst::checkpoint_mode_from_c(mode);
  VELMAR_EXPORT_CATCH
}

// An empty list means no limit; duplicates collapse.
void set_restore_include_containers(RestoreParams* ptr, Vec_PathBuf* names_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  VELMAR_CHECK_NOT_NULL(names_ptr, "names_ptr");
  std::unique_ptr<Vec_PathBuf> names(names_ptr);
  if (names->v.empty())
    ptr->v.include_containers.reset();
  else
    ptr->v.include_containers = std::set<std::string>(names->v.begin(), names->v.end());
  VELMAR_EXPORT_CATCH
}

Vec_PathBuf* new_restore_path() {
  VELMAR_EXPORT_TRY
  return new Vec_PathBuf{};
  VELMAR_EXPORT_CATCH
}

void add_restore_path(Vec_PathBuf* vec_ptr, const char* p) {
  VELMAR_EXPORT_TRY
  vec_ptr->v.push_back(path(p).bytes);
  VELMAR_EXPORT_CATCH
}

void init_restore(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, RestoreParams* params_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(rd_ptr, "rd_ptr");
  Refused refused;
  refused.note(params_ptr->refusal);
  submit(reqid, disp_ptr, refused, cmd::InitRestore{rd_ptr->ref, RestoreParamsRef(params_ptr)});
  VELMAR_EXPORT_CATCH
}

void start_restore(uint64_t reqid, ::Dispatcher* disp_ptr, Restore* rst_ptr, Vec_PathBuf* paths,
                   Vec_String* include_attrs, Vec_String* exclude_attrs) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(rst_ptr, "rst_ptr");
  Refused refused;
  cmd::StartRestore c;
  c.rst = rst_ptr->ref;
  c.paths = take_paths(paths);
  c.include_attrs = take(include_attrs, refused);
  c.exclude_attrs = take(exclude_attrs, refused);
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

void restore_estimate(uint64_t reqid, ::Dispatcher* disp_ptr, Restore* rst_ptr, Vec_PathBuf* paths, Vec_u64* ed_keys) {
  VELMAR_EXPORT_TRY
  cmd::RestoreEstimate c;
  c.rst = rst_ptr->ref;
  c.paths = take_paths(paths);
  c.ed_keys = std::move(ed_keys->v);
  delete ed_keys;
  disp_ptr->d->submit({reqid, std::move(c)});
  VELMAR_EXPORT_CATCH
}

#define VELMAR_PULL(name, Handle, handle_name, make)                  \
  void name(uint64_t reqid, ::Dispatcher* disp_ptr, Handle* handle) { \
    VELMAR_EXPORT_TRY                                                 \
    VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");                      \
    VELMAR_CHECK_NOT_NULL(handle, handle_name);                       \
    disp_ptr->d->submit({reqid, make});                               \
    VELMAR_EXPORT_CATCH                                               \
  }
VELMAR_PULL(get_next_obj, ObjCtx, "obj_ptr", cmd::NextObject{handle->ref})
VELMAR_PULL(get_next_attr, ObjCtx, "obj_ptr", cmd::NextAttribute{object_ctx(handle)})
VELMAR_PULL(get_next_block, ObjCtx, "obj_ptr", cmd::NextBlock{object_ctx(handle)})
VELMAR_PULL(get_next_component, ObjCtx, "obj_ptr", cmd::NextComponent{handle->ref})
VELMAR_PULL(get_next_component_block, ComponentCtx, "comp_ptr", cmd::NextBlock{component_ctx(handle)})
VELMAR_PULL(get_next_component_attr, ComponentCtx, "comp_ptr", cmd::NextAttribute{component_ctx(handle)})
VELMAR_PULL(folder_init_done, ObjCtx, "obj_ptr", cmd::FolderInitDone{handle->ref})
VELMAR_PULL(get_restore_checkpoint_file_name, Restore, "rst_ptr", cmd::GetCheckpointFileName{handle->ref})
#undef VELMAR_PULL

void free_block_mem(uint64_t reqid, ::Dispatcher* disp_ptr, Buffer buf, uint64_t len, uint64_t offset,
                    const char* block_type, ObjCtx* obj_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(block_type, "block_type");
  VELMAR_CHECK_NOT_NULL(obj_ptr, "obj_ptr");
  disp_ptr->d->submit({reqid, cmd::FreeBlockMem{object_ctx(obj_ptr), take_block(buf), lossy(block_type), len, offset}});
  VELMAR_EXPORT_CATCH
}

void free_component_block_mem(uint64_t reqid, ::Dispatcher* disp_ptr, Buffer buf, uint64_t len, uint64_t offset,
                              const char* block_type, ComponentCtx* comp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(block_type, "block_type");
  VELMAR_CHECK_NOT_NULL(comp_ptr, "comp_ptr");
  disp_ptr->d->submit(
      {reqid, cmd::FreeBlockMem{component_ctx(comp_ptr), take_block(buf), lossy(block_type), len, offset}});
  VELMAR_EXPORT_CATCH
}

void checkpoint_block(uint64_t reqid, ::Dispatcher* disp_ptr, BlockInfo* binfo_ptr, ObjCtx* obj_ptr, bool write_error) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(binfo_ptr, "binfo_ptr");
  VELMAR_CHECK_NOT_NULL(obj_ptr, "obj_ptr");
  uint64_t len = binfo_ptr->len, offset = binfo_ptr->offset;
  free_block_info(binfo_ptr);
  disp_ptr->d->submit({reqid, cmd::CheckpointBlock{object_ctx(obj_ptr), len, offset, write_error}});
  VELMAR_EXPORT_CATCH
}

void checkpoint_component_block(uint64_t reqid, ::Dispatcher* disp_ptr, BlockInfo* binfo_ptr, ComponentCtx* comp_ptr,
                                bool write_error) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(binfo_ptr, "binfo_ptr");
  VELMAR_CHECK_NOT_NULL(comp_ptr, "comp_ptr");
  uint64_t len = binfo_ptr->len, offset = binfo_ptr->offset;
  free_block_info(binfo_ptr);
  disp_ptr->d->submit({reqid, cmd::CheckpointBlock{component_ctx(comp_ptr), len, offset, write_error}});
  VELMAR_EXPORT_CATCH
}

// The caller's share of the object goes to the command; no new one is taken.
void done_object(uint64_t reqid, ::Dispatcher* disp_ptr, ObjCtx* obj_ptr, ObjectInfo* oinfo_ptr, bool write_error) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(oinfo_ptr, "oinfo_ptr");
  VELMAR_CHECK_NOT_NULL(obj_ptr, "obj_ptr");
  ObjCtxRef obj = std::move(obj_ptr->ref);
  delete obj_ptr;
  csyncer::buffer_free(oinfo_ptr->path);
  csyncer::qn_obj_stat_free(oinfo_ptr->qn_obj_stat);
  csyncer::err_obj_free(oinfo_ptr->err_obj);
  delete oinfo_ptr;
  disp_ptr->d->submit({reqid, cmd::DoneObject{std::move(obj), write_error}});
  VELMAR_EXPORT_CATCH
}

void cleanup_checkpoint(uint64_t reqid, ::Dispatcher* disp_ptr, Restore* rst_ptr) {
  VELMAR_EXPORT_TRY
  disp_ptr->d->submit({reqid, cmd::CleanupCheckpoint{rst_ptr->ref}});
  VELMAR_EXPORT_CATCH
}

void close_restore(uint64_t reqid, ::Dispatcher* disp_ptr, Restore* rst_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(rst_ptr, "rst_ptr");
  RestoreRef rst = std::move(rst_ptr->ref);
  delete rst_ptr;
  disp_ptr->d->submit({reqid, cmd::CloseRestore{std::move(rst)}});
  VELMAR_EXPORT_CATCH
}

void abort_restore(Restore* ptr) {
  VELMAR_EXPORT_TRY
  if (ptr->ref) ptr->ref->abort();
  VELMAR_EXPORT_CATCH
}

void done_attribute(AttributesInfo* attr_info) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(attr_info, "attr_info");
  syncer_ipc::restore::free_attr_info(*attr_info);
  delete attr_info;
  VELMAR_EXPORT_CATCH
}

void free_component_handle(ComponentCtx* comp_ptr) {
  VELMAR_EXPORT_TRY
  delete comp_ptr;  // NULL is ignored
  VELMAR_EXPORT_CATCH
}

// ---------------------------------------------------------------------------
// Cached read
// ---------------------------------------------------------------------------

CacheParams* new_cache_params(uint64_t meta_ahead_count, uint64_t cache_entries, uint64_t read_ahead_count) {
  VELMAR_EXPORT_TRY
  auto* p = new CacheParams{};
  p->v.meta_ahead_count = meta_ahead_count;
  p->v.cache_entries = cache_entries;
  p->v.read_ahead_count = read_ahead_count;
  return p;
  VELMAR_EXPORT_CATCH
}

void init_cache(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, CacheParams* params_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(rd_ptr, "rd_ptr");
  disp_ptr->d->submit({reqid, cmd::InitCache{rd_ptr->ref, CacheParamsRef(params_ptr)}});
  VELMAR_EXPORT_CATCH
}

// The engine may write into the caller's buffer until this request answers.
void read_file(uint64_t reqid, ::Dispatcher* disp_ptr, CachedRead* cr_ptr, const char* path_ptr, uint64_t offset,
               uint64_t size, uint8_t* buf) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(cr_ptr, "cr_ptr");
  disp_ptr->d->submit({reqid, cmd::ReadFile{cr_ptr->ref, path(path_ptr), offset, size, buf}});
  VELMAR_EXPORT_CATCH
}

void multi_snapshots_read_file(uint64_t reqid, ::Dispatcher* disp_ptr, CachedRead* cr_ptr, const char* snap_id,
                               const char* path_ptr, uint64_t offset, uint64_t size, uint8_t* buf) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(cr_ptr, "cr_ptr");
  Refused refused;
  auto id = text(snap_id, "snap_id", refused);
  submit(reqid, disp_ptr, refused,
         cmd::MultiSnapshotsReadFile{cr_ptr->ref, std::move(id), path(path_ptr), offset, size, buf});
  VELMAR_EXPORT_CATCH
}

void cached_lookup(uint64_t reqid, ::Dispatcher* disp_ptr, CachedRead* cr_ptr, const char* path_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(cr_ptr, "cr_ptr");
  disp_ptr->d->submit({reqid, cmd::CachedLookup{cr_ptr->ref, path(path_ptr)}});
  VELMAR_EXPORT_CATCH
}

void cached_multi_snapshots_lookup(uint64_t reqid, ::Dispatcher* disp_ptr, CachedRead* cr_ptr, const char* path_ptr,
                                   const char* snap_id) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(cr_ptr, "cr_ptr");
  Refused refused;
  auto id = text(snap_id, "snap_id", refused);
  submit(reqid, disp_ptr, refused, cmd::CachedMultiSnapshotsLookup{cr_ptr->ref, path(path_ptr), std::move(id)});
  VELMAR_EXPORT_CATCH
}

void get_cached_read_stats(uint64_t reqid, ::Dispatcher* disp_ptr, CachedRead* cr_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(cr_ptr, "cr_ptr");
  disp_ptr->d->submit({reqid, cmd::GetCachedReadStats{cr_ptr->ref}});
  VELMAR_EXPORT_CATCH
}

void close_cached_read(uint64_t reqid, ::Dispatcher* disp_ptr, CachedRead* cr_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(cr_ptr, "cr_ptr");
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  CachedReadRef cr = std::move(cr_ptr->ref);
  delete cr_ptr;
  disp_ptr->d->submit({reqid, cmd::CloseCachedRead{std::move(cr)}});
  VELMAR_EXPORT_CATCH
}

void free_cached_read_stats(CachedReadStats* stats_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(stats_ptr, "stats_ptr");
  delete stats_ptr;
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
