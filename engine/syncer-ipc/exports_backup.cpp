// Exported backup session commands: each checks its pointers, copies or takes
// over its arguments, takes its own share of the session handle and submits one
// command. A text or a handed-over object that is not valid UTF-8 is refused with
// 100035 after what the export consumed has been released.

#include <velmar.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "arg_objects.h"
#include "c_records.h"
#include "dispatcher.h"
#include "export_guard.h"
#include "panic.h"
#include "syncer/bkp/backup.h"
#include "text_args.h"

namespace {

using namespace syncer_ipc;

// The first argument that was refused, if any.
struct Refused {
  std::optional<std::string> arg;
  void note(const csyncer::Refusal& r) {
    if (!arg && r.argument) arg = r.argument;
  }
  void note_name(const char* name) {
    if (!arg) arg = name;
  }
};

std::string text(const char* p, const char* name, Refused& refused) {
  auto t = csyncer::text_arg(p);
  if (!t) {
    refused.note_name(name);
    return {};
  }
  return std::move(*t);
}

PathBytes path(const char* p) { return PathBytes{std::string(p, std::strlen(p))}; }

// Takes a list over and releases it.
Texts take(Vec_String* v, Refused& refused) {
  refused.note(v->refusal);
  Texts t = std::move(v->v);
  delete v;
  return t;
}

StringVecMapRef take(HashMap_String__Vec_u8* m, Refused& refused) {
  refused.note(m->refusal);
  return StringVecMapRef(m);
}

HCacheTypeRef take(HCacheType* h) { return HCacheTypeRef(h); }

// Counted exports add one to their own counter of the session's statistics.
void count(const BackupRef& b, syncer::observe::SyncerStat::Kind k) {
  if (b) b->update_stat(syncer::observe::SyncerStat::simple(k, 1));
}
using Kind = syncer::observe::SyncerStat::Kind;

template <class Cmd>
void submit(uint64_t reqid, ::Dispatcher* d, const Refused& refused, Cmd&& c) {
  if (refused.arg) {
    // Dropping the command releases what it took over.
    { Cmd dropped = std::move(c); }
    d->d->answer_error(reqid, csyncer::refusal_error(*refused.arg));
    return;
  }
  d->d->submit({reqid, std::forward<Cmd>(c)});
}

}  // namespace

extern "C" {

int64_t new_backup(uint64_t reqid, ::Dispatcher* disp_ptr, BackupParams* params_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(params_ptr, "params_ptr");
  Refused refused;
  refused.note(params_ptr->refusal);
  // The command works on its own copy; the caller may change or release the record.
  auto params = std::make_shared<const BackupParams>(BackupParams{params_ptr->v.clone(), {}});
  submit(reqid, disp_ptr, refused,
         cmd::NewBackup{std::make_shared<const infra::runtime::SpannedRuntime>(disp_ptr->d->runtime()),
                        std::move(params)});
  return 0;
  VELMAR_EXPORT_CATCH
}

#define VELMAR_BKP_CHECKS            \
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr"); \
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr")

void start_backup(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  disp_ptr->d->submit({reqid, cmd::StartBackup{bkp_ptr->ref}});
  VELMAR_EXPORT_CATCH
}

void commit_backup(int64_t custom_ts, int64_t utc_off, Vec_String* tags_ptr,
                   HashMap_String__Vec_u8* event_attr_map_ptr, uint64_t reqid, ::Dispatcher* disp_ptr,
                   Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(tags_ptr, "tags_ptr");
  VELMAR_CHECK_NOT_NULL(event_attr_map_ptr, "event_attr_map_ptr");
  Refused refused;
  auto tags = take(tags_ptr, refused);
  auto events = take(event_attr_map_ptr, refused);
  submit(reqid, disp_ptr, refused,
         cmd::CommitBackup{bkp_ptr->ref, custom_ts, utc_off, std::move(tags), std::move(events)});
  VELMAR_EXPORT_CATCH
}

void end_session(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, int8_t state) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  disp_ptr->d->submit({reqid, cmd::EndSession{bkp_ptr->ref, state}});
  VELMAR_EXPORT_CATCH
}

void abort_backup(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  disp_ptr->d->submit({reqid, cmd::BackupAbort{bkp_ptr->ref}});
  VELMAR_EXPORT_CATCH
}

void update_resync(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* stage) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(stage, "stage");
  Refused refused;
  auto s = text(stage, "stage", refused);
  submit(reqid, disp_ptr, refused, cmd::UpdateResync{bkp_ptr->ref, std::move(s)});
  VELMAR_EXPORT_CATCH
}

void get_access_token(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  disp_ptr->d->submit({reqid, cmd::GetAccessToken{bkp_ptr->ref}});
  VELMAR_EXPORT_CATCH
}

// Milliseconds, as the header gives them; the service converts.
void set_cloud_retry_duration(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, uint32_t duration) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  disp_ptr->d->submit({reqid, cmd::SetCloudRetryDuration{bkp_ptr->ref, duration}});
  VELMAR_EXPORT_CATCH
}

void set_qn_retry_duration(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, uint32_t duration) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  disp_ptr->d->submit({reqid, cmd::SetQNRetryDuration{bkp_ptr->ref, duration}});
  VELMAR_EXPORT_CATCH
}

void backup_fetch_qn_objects(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* snapshot_id,
                             const char* path_ptr, const char* cookie, bool resync, uint64_t limit,
                             Vec_String* include_attrs_ptr, bool recurse, bool fetch_uncommitted,
                             bool exclude_quarantined) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(snapshot_id, "snapshot_id");
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  VELMAR_CHECK_NOT_NULL(cookie, "cookie");
  VELMAR_CHECK_NOT_NULL(include_attrs_ptr, "include_attrs_ptr");
  Refused refused;
  cmd::BackupFetchQnObjects c;
  c.bkp = bkp_ptr->ref;
  c.snap_id = text(snapshot_id, "snapshot_id", refused);
  c.path = path(path_ptr);
  c.cookie = text(cookie, "cookie", refused);
  c.resync = resync;
  c.limit = limit;
  c.recurse = recurse;
  c.fetch_uncommitted = fetch_uncommitted;
  c.exclude_quarantined = exclude_quarantined;
  c.include_attrs = take(include_attrs_ptr, refused);
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

void backup_fetch_qn_objects_v2(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* snapshot_id,
                                const char* path_ptr, const char* cookie, bool resync, uint64_t limit,
                                Vec_String* include_attrs_ptr, bool recurse, bool fetch_uncommitted, bool fetch_bmap,
                                bool include_components) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(snapshot_id, "snapshot_id");
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  VELMAR_CHECK_NOT_NULL(cookie, "cookie");
  VELMAR_CHECK_NOT_NULL(include_attrs_ptr, "include_attrs_ptr");
  Refused refused;
  cmd::BackupFetchQnObjectsV2 c;
  c.bkp = bkp_ptr->ref;
  c.snap_id = text(snapshot_id, "snapshot_id", refused);
  c.path = path(path_ptr);
  c.cookie = text(cookie, "cookie", refused);
  c.resync = resync;
  c.limit = limit;
  c.recurse = recurse;
  c.fetch_uncommitted = fetch_uncommitted;
  c.fetch_bmap = fetch_bmap;
  c.include_components = include_components;
  c.include_attrs = take(include_attrs_ptr, refused);
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

void backup_fetch_qn_objects_with_attrs(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr,
                                        const char* snapshot_id, const char* path_ptr, const char* cookie,
                                        bool resync, uint64_t limit, Vec_String* include_attrs_ptr, bool recurse,
                                        bool fetch_uncommitted) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(snapshot_id, "snapshot_id");
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  VELMAR_CHECK_NOT_NULL(cookie, "cookie");
  VELMAR_CHECK_NOT_NULL(include_attrs_ptr, "include_attrs_ptr");
  Refused refused;
  cmd::BackupFetchQnObjectsWithAttrs c;
  c.bkp = bkp_ptr->ref;
  c.snap_id = text(snapshot_id, "snapshot_id", refused);
  c.path = path(path_ptr);
  c.cookie = text(cookie, "cookie", refused);
  c.resync = resync;
  c.limit = limit;
  c.recurse = recurse;
  c.fetch_uncommitted = fetch_uncommitted;
  c.include_attrs = take(include_attrs_ptr, refused);
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

void backup_multi_snapshots_lookup(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* snapshot_id,
                                   const char* path_ptr, Vec_String* include_attrs_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(snapshot_id, "snapshot_id");
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  VELMAR_CHECK_NOT_NULL(include_attrs_ptr, "include_attrs_ptr");
  Refused refused;
  cmd::BackupMultiSnapshotsLookup c;
  c.bkp = bkp_ptr->ref;
  c.snap_id = text(snapshot_id, "snapshot_id", refused);
  c.path = path(path_ptr);
  c.include_attrs = take(include_attrs_ptr, refused);
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

void get_cset_attr(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, Vec_String* attrlist_ptr,
                   const char* next_page_token) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(attrlist_ptr, "attrlist_ptr");
  VELMAR_CHECK_NOT_NULL(next_page_token, "next_page_token");
  Refused refused;
  auto names = take(attrlist_ptr, refused);
  auto token = text(next_page_token, "next_page_token", refused);
  submit(reqid, disp_ptr, refused, cmd::GetCSetAttr{bkp_ptr->ref, std::move(names), std::move(token)});
  VELMAR_EXPORT_CATCH
}

void get_snapshot_attr(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, Vec_String* attrlist_ptr,
                       const char* next_page_token) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(attrlist_ptr, "attrlist_ptr");
  VELMAR_CHECK_NOT_NULL(next_page_token, "next_page_token");
  Refused refused;
  auto names = take(attrlist_ptr, refused);
  auto token = text(next_page_token, "next_page_token", refused);
  submit(reqid, disp_ptr, refused, cmd::GetSnapshotAttr{bkp_ptr->ref, std::move(names), std::move(token)});
  VELMAR_EXPORT_CATCH
}

void set_cset_attr(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, HashMap_String__Vec_u8* attr_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(attr_map_ptr, "attr_map_ptr");
  Refused refused;
  auto attrs = take(attr_map_ptr, refused);
  submit(reqid, disp_ptr, refused, cmd::SetCSetAttr{bkp_ptr->ref, std::move(attrs)});
  VELMAR_EXPORT_CATCH
}

void set_snapshot_attr(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr,
                       HashMap_String__Vec_u8* attr_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(attr_map_ptr, "attr_map_ptr");
  Refused refused;
  auto attrs = take(attr_map_ptr, refused);
  submit(reqid, disp_ptr, refused, cmd::SetSnapshotAttr{bkp_ptr->ref, std::move(attrs)});
  VELMAR_EXPORT_CATCH
}

// The session handle is checked before the dispatcher here.
void init_hcache(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, HCacheType* hc_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(hc_ptr, "hc_ptr");
  disp_ptr->d->submit({reqid, cmd::InitHCache{bkp_ptr->ref, take(hc_ptr)}});
  VELMAR_EXPORT_CATCH
}

void init_map(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, HCacheType* hc_ptr,
              Vec_String* include_attrs_ptr, bool force_smap_download) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(hc_ptr, "hc_ptr");
  VELMAR_CHECK_NOT_NULL(include_attrs_ptr, "include_attrs_ptr");
  Refused refused;
  auto hc = take(hc_ptr);
  auto attrs = take(include_attrs_ptr, refused);
  submit(reqid, disp_ptr, refused, cmd::InitMap{bkp_ptr->ref, std::move(hc), std::move(attrs), force_smap_download});
  VELMAR_EXPORT_CATCH
}

void get_hcache_file_name(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* path_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  disp_ptr->d->submit({reqid, cmd::GetHCacheFileName{bkp_ptr->ref, path(path_ptr)}});
  VELMAR_EXPORT_CATCH
}

void rebuild_file_hc(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* path_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  disp_ptr->d->submit({reqid, cmd::RebuildFileHC{bkp_ptr->ref, path(path_ptr)}});
  VELMAR_EXPORT_CATCH
}

void get_next_list_obj(uint64_t reqid, ::Dispatcher* disp_ptr, ObjectReceiver* receiver_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(receiver_ptr, "receiver_ptr");
  disp_ptr->d->submit({reqid, cmd::NextListObject{receiver_ptr->ref}});
  VELMAR_EXPORT_CATCH
}

void alloc_mem(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, uint32_t mem_size) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  count(bkp_ptr->ref, Kind::c_alloc_mem);
  disp_ptr->d->submit({reqid, cmd::AllocMem{bkp_ptr->ref, mem_size}});
  VELMAR_EXPORT_CATCH
}

void start_container(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* path_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  disp_ptr->d->submit({reqid, cmd::StartContainer{bkp_ptr->ref, path(path_ptr)}});
  VELMAR_EXPORT_CATCH
}

// Commands queued before still hold their own share of the session.
void close_backup(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  delete bkp_ptr;
  VELMAR_EXPORT_CATCH
}

void free_start_snapshot_info(StartSnapInfo* sinfo_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(sinfo_ptr, "sinfo_ptr");
  csyncer::buffer_free(sinfo_ptr->snap_id);
  csyncer::buffer_free(sinfo_ptr->checksum_algo);
  csyncer::buffer_free(sinfo_ptr->resync_mode);
  csyncer::buffer_free(sinfo_ptr->resync_stage);
  delete sinfo_ptr;
  VELMAR_EXPORT_CATCH
}

void free_commit_snapshot_info(CommitSnapInfo* cinfo_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(cinfo_ptr, "cinfo_ptr");
  csyncer::buffer_free(cinfo_ptr->snap_id);
  csyncer::buffer_free(cinfo_ptr->name);
  delete cinfo_ptr;
  VELMAR_EXPORT_CATCH
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Folders, symlinks and deletes, and the plain data records.
// ---------------------------------------------------------------------------
namespace {

AttrMapRef take(HashMap_String__AttrValue* m, Refused& refused) {
  refused.note(m->refusal);
  return AttrMapRef(m);
}

}  // namespace

extern "C" {

void delete_file(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* path_ptr, uint64_t prev_size,
                 uint64_t prev_dusize, int64_t prev_mtime, const char* sync_method,
                 HashMap_String__AttrValue* attr_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  VELMAR_CHECK_NOT_NULL(sync_method, "sync_method");
  VELMAR_CHECK_NOT_NULL(attr_map_ptr, "attr_map_ptr");
  count(bkp_ptr->ref, Kind::c_delete_file);
  Refused refused;
  auto attrs = take(attr_map_ptr, refused);
  auto method = text(sync_method, "sync_method", refused);
  submit(reqid, disp_ptr, refused,
         cmd::Delete{bkp_ptr->ref, path(path_ptr), prev_size, prev_dusize, prev_mtime, std::move(method),
                     std::move(attrs)});
  VELMAR_EXPORT_CATCH
}

void delete_folder(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* path_ptr, uint64_t prev_size,
                   uint64_t prev_dusize, int64_t prev_mtime, HashMap_String__AttrValue* attr_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  VELMAR_CHECK_NOT_NULL(attr_map_ptr, "attr_map_ptr");
  count(bkp_ptr->ref, Kind::c_delete_folder);
  Refused refused;
  auto attrs = take(attr_map_ptr, refused);
  submit(reqid, disp_ptr, refused,
         cmd::DeleteFolder{bkp_ptr->ref, path(path_ptr), prev_size, prev_dusize, prev_mtime, std::move(attrs)});
  VELMAR_EXPORT_CATCH
}

void delete_symlink(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* symlink_path,
                    uint64_t prev_size, uint64_t prev_dusize, int64_t prev_mtime,
                    HashMap_String__AttrValue* attr_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(symlink_path, "symlink_path");
  VELMAR_CHECK_NOT_NULL(attr_map_ptr, "attr_map_ptr");
  Refused refused;
  auto attrs = take(attr_map_ptr, refused);
  submit(reqid, disp_ptr, refused,
         cmd::DeleteSymLink{bkp_ptr->ref, path(symlink_path), prev_size, prev_dusize, prev_mtime, std::move(attrs)});
  VELMAR_EXPORT_CATCH
}

void delete_folder_with_symlink(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* folder_path,
                                uint64_t folder_prev_size, uint64_t folder_prev_dusize, int64_t folder_prev_mtime,
                                HashMap_String__AttrValue* folder_attr_map_ptr, const char* symlink_path,
                                uint64_t symlink_prev_size, uint64_t symlink_prev_dusize, int64_t symlink_prev_mtime,
                                HashMap_String__AttrValue* symlink_attr_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_BKP_CHECKS;
  VELMAR_CHECK_NOT_NULL(folder_path, "folder_path");
  VELMAR_CHECK_NOT_NULL(folder_attr_map_ptr, "folder_attr_map_ptr");
  VELMAR_CHECK_NOT_NULL(symlink_path, "symlink_path");
  VELMAR_CHECK_NOT_NULL(symlink_attr_map_ptr, "symlink_attr_map_ptr");
  Refused refused;
  cmd::DeleteFolderWithSymlink c;
  c.bkp = bkp_ptr->ref;
  c.folder_path = path(folder_path);
  c.symlink_path = path(symlink_path);
  c.folder_attrs = take(folder_attr_map_ptr, refused);
  c.symlink_attrs = take(symlink_attr_map_ptr, refused);
  c.folder_prev_size = folder_prev_size;
  c.folder_prev_dusize = folder_prev_dusize;
  c.folder_prev_mtime = folder_prev_mtime;
  c.symlink_prev_size = symlink_prev_size;
  c.symlink_prev_dusize = symlink_prev_dusize;
  c.symlink_prev_mtime = symlink_prev_mtime;
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

Buffer alloc_buf(uint64_t len) {
  VELMAR_EXPORT_TRY
  return csyncer::to_c(infra::mem::Buffer::alloc(len));
  VELMAR_EXPORT_CATCH
}

void free_buffer(Buffer buf) {
  VELMAR_EXPORT_TRY
  csyncer::buffer_free(buf);
  VELMAR_EXPORT_CATCH
}

void free_container(BackupContainer* container_ptr) {
  VELMAR_EXPORT_TRY
  delete container_ptr;  // NULL is ignored
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
