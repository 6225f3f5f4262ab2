// Exported file, folder, container and checksum calls of a backup session. The
// queued ones have the shape of the session exports: check, take over, take a share
// of the handle, submit. The four writes run on the caller's thread and give their
// buffer or map to the engine whatever the result.

#include <velmar.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "arg_objects.h"
#include "c_records.h"
#include "dispatcher.h"
#include "export_guard.h"
#include "handlers.h"
#include "infra/logger.h"
#include "panic.h"
#include "syncer/bkp/backup.h"
#include "syncer/bkp/container.h"
#include "syncer/bkp/file.h"
#include "syncer/checksum.h"
#include "text_args.h"

namespace {

using namespace syncer_ipc;
using Kind = syncer::observe::SyncerStat::Kind;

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

// Takes the record apart: its attribute bytes become the stat's (an empty buffer
// counts as none) and its storage is released.
syncer::bkp::FileStat take(FileStatInput* s) {
  syncer::bkp::FileStat st;
  st.size = s->size;
  st.dusize = s->dusize;
  st.mtime = s->mtime;
  st.prev_size = s->prev_size;
  st.prev_dusize = s->prev_dusize;
  st.prev_mtime = s->prev_mtime;
  if (s->stat_attr.len != 0)
    st.stat_attr = infra::mem::Buffer::to_vec(csyncer::from_c(s->stat_attr));
  else
    csyncer::buffer_free(s->stat_attr);
  delete s;
  return st;
}

FileArgsRef file_args(FileStatInput* s, std::string sync_method) {
  return std::make_shared<const syncer::bkp::FileArgs>(take(s), std::move(sync_method));
}

// The final stat of a commit stays a C record inside the command; dropping the
// command releases its attribute bytes.
FileStatRef take_final_stat(FileStatInput* s) {
  return FileStatRef(s, [](FileStatInput* p) {
    csyncer::buffer_free(p->stat_attr);
    delete p;
  });
}

std::shared_ptr<Buffer> take_data(Buffer b) {
  return std::shared_ptr<Buffer>(new Buffer(b), [](Buffer* p) {
    csyncer::buffer_free(*p);
    delete p;
  });
}

AttrMapRef take(HashMap_String__AttrValue* m, Refused& refused) {
  refused.note(m->refusal);
  return AttrMapRef(m);
}

StringVecMapRef take(HashMap_String__Vec_u8* m, Refused& refused) {
  refused.note(m->refusal);
  return StringVecMapRef(m);
}

void count(const BackupRef& b, Kind k) {
  if (b) b->update_stat(syncer::observe::SyncerStat::simple(k, 1));
}
void count(const FileRef& f, Kind k) {
  if (f) f->update_stat(syncer::observe::SyncerStat::simple(k, 1));
}

std::string container_path(const ContainerRef& c) { return c ? c->path() : std::string(); }

template <class Cmd>
void submit(uint64_t reqid, ::Dispatcher* d, const Refused& refused, Cmd&& c) {
  if (refused.arg) {
    { Cmd dropped = std::move(c); }
    d->d->answer_error(reqid, csyncer::refusal_error(*refused.arg));
    return;
  }
  d->d->submit({reqid, std::forward<Cmd>(c)});
}

ErrInfo* result(const infra::Expected<infra::Unit, syncer::error::Error>& r) {
  return r ? nullptr : csyncer::types::new_err_info(r.error());
}

}  // namespace

extern "C" {

void free_mem(Backup* bkp_ptr, Buffer buf) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  if (bkp_ptr->ref)
    bkp_ptr->ref->free_mem(csyncer::from_c(buf));
  else
    csyncer::buffer_free(buf);
  VELMAR_EXPORT_CATCH
}

FileStatInput* new_file_stat(uint64_t dusize, int64_t mtime, uint64_t size, uint64_t prev_dusize, int64_t prev_mtime,
                             uint64_t prev_size, Buffer stat_attr) {
  VELMAR_EXPORT_TRY
  return new FileStatInput{size, dusize, mtime, stat_attr, prev_size, prev_dusize, prev_mtime};
  VELMAR_EXPORT_CATCH
}

SpecialChunk* new_special_block(uint64_t range_start, uint64_t size, const char* special_chunk_type) {
  VELMAR_EXPORT_TRY
  auto* c = new SpecialChunk{};
  c->v.start_offset = range_start;
  c->v.size = size;
  if (auto t = csyncer::builder_text(special_chunk_type, "special_chunk_type"))
    c->v.chunk_type = std::move(*t);
  else
    c->refusal.refuse("special_chunk_type");
  return c;
  VELMAR_EXPORT_CATCH
}

void start_file(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* path_ptr,
                FileStatInput* stat_ptr, const char* sync_method) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  VELMAR_CHECK_NOT_NULL(stat_ptr, "stat_ptr");
  VELMAR_CHECK_NOT_NULL(sync_method, "sync_method");
  count(bkp_ptr->ref, Kind::c_start_file);
  Refused refused;
  auto method = text(sync_method, "sync_method", refused);
  auto args = file_args(stat_ptr, std::move(method));
  submit(reqid, disp_ptr, refused, cmd::StartFile{bkp_ptr->ref, path(path_ptr), std::move(args)});
  VELMAR_EXPORT_CATCH
}

void commit_file(uint64_t reqid, ::Dispatcher* disp_ptr, BackupFile* file_ptr, FileStatInput* stat_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(file_ptr, "file_ptr");
  VELMAR_CHECK_NOT_NULL(stat_ptr, "stat_ptr");
  count(file_ptr->ref, Kind::c_commit_file);
  disp_ptr->d->submit({reqid, cmd::CommitFile{file_ptr->ref, take_final_stat(stat_ptr)}});
  VELMAR_EXPORT_CATCH
}

// The file handle is checked first, under the name the close has always used.
void close_backup_file(uint64_t reqid, ::Dispatcher* disp_ptr, BackupFile* file_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(file_ptr, "ptr");
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  FileRef file = std::move(file_ptr->ref);
  delete file_ptr;
  disp_ptr->d->submit({reqid, cmd::CloseFile{std::move(file)}});
  VELMAR_EXPORT_CATCH
}

void file_write_special(uint64_t reqid, ::Dispatcher* disp_ptr, BackupFile* file_ptr, SpecialChunk* chunk_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(file_ptr, "file_ptr");
  VELMAR_CHECK_NOT_NULL(chunk_ptr, "chunk_ptr");
  count(file_ptr->ref, Kind::c_file_write_special);
  Refused refused;
  refused.note(chunk_ptr->refusal);
  submit(reqid, disp_ptr, refused, cmd::WriteSpecial{file_ptr->ref, SpecialChunkRef(chunk_ptr)});
  VELMAR_EXPORT_CATCH
}

void backup_blob(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* path_ptr,
                 FileStatInput* stat_ptr, Buffer buf, HashMap_String__AttrValue* attr_map_ptr,
                 HashMap_String__Vec_u8* cksum_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  VELMAR_CHECK_NOT_NULL(stat_ptr, "stat_ptr");
  VELMAR_CHECK_NOT_NULL(attr_map_ptr, "attr_map_ptr");
  VELMAR_CHECK_NOT_NULL(cksum_map_ptr, "cksum_map_ptr");
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  count(bkp_ptr->ref, Kind::c_backup_blob);
  Refused refused;
  cmd::BackupBlob c;
  c.bkp = bkp_ptr->ref;
  c.path = path(path_ptr);
  c.file_args = file_args(stat_ptr, "FileBlob");
  c.data = take_data(buf);
  c.attrs = take(attr_map_ptr, refused);
  c.cksum_map = take(cksum_map_ptr, refused);
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

void create_folder(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* path_ptr,
                   FileStatInput* stat_ptr, HashMap_String__AttrValue* attr_map_ptr, bool skip_batch_wait) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  // Pointers the service never passes as NULL still stop cleanly instead of faulting.
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");
  VELMAR_CHECK_NOT_NULL(stat_ptr, "stat_ptr");
  VELMAR_CHECK_NOT_NULL(attr_map_ptr, "attr_map_ptr");
  count(bkp_ptr->ref, Kind::c_create_folder);
  Refused refused;
  cmd::CreateFolder c;
  c.bkp = bkp_ptr->ref;
  c.path = path(path_ptr);
  c.file_args = file_args(stat_ptr, "Folder");
  c.attrs = take(attr_map_ptr, refused);
  c.skip_batch_wait = skip_batch_wait;
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

// The link target is kept as the caller's raw bytes: a target that is not UTF-8 on
// disk is still a valid link.
void create_folder_with_symlink(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, const char* folder_path,
                                FileStatInput* folder_stat_ptr, HashMap_String__AttrValue* folder_attr_map_ptr,
                                const char* symlink_path, const char* target_path, FileStatInput* symlink_stat_ptr,
                                HashMap_String__AttrValue* symlink_attr_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  VELMAR_CHECK_NOT_NULL(folder_path, "folder_path");
  VELMAR_CHECK_NOT_NULL(folder_stat_ptr, "folder_stat_ptr");
  VELMAR_CHECK_NOT_NULL(folder_attr_map_ptr, "folder_attr_map_ptr");
  VELMAR_CHECK_NOT_NULL(symlink_path, "symlink_path");
  VELMAR_CHECK_NOT_NULL(target_path, "target_path");
  VELMAR_CHECK_NOT_NULL(symlink_stat_ptr, "symlink_stat_ptr");
  VELMAR_CHECK_NOT_NULL(symlink_attr_map_ptr, "symlink_attr_map_ptr");
  Refused refused;
  cmd::CreateFolderWithSymlink c;
  c.bkp = bkp_ptr->ref;
  c.folder_path = path(folder_path);
  c.symlink_path = path(symlink_path);
  c.target = path(target_path);
  c.folder_file_args = file_args(folder_stat_ptr, "Folder");
  c.symlink_file_args = file_args(symlink_stat_ptr, "Symlink");
  c.folder_attrs = take(folder_attr_map_ptr, refused);
  c.symlink_attrs = take(symlink_attr_map_ptr, refused);
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

ErrInfo* file_write(::Dispatcher* disp_ptr, BackupFile* file_ptr, uint64_t offset, Buffer buf, bool cloud_only) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(file_ptr, "file_ptr");
  if (!file_ptr->ref) {
    csyncer::buffer_free(buf);
    return csyncer::types::new_err_info(not_available("Write"));
  }
  count(file_ptr->ref, Kind::c_file_write);
  return result(file_ptr->ref->write(offset, csyncer::from_c(buf), cloud_only));
  VELMAR_EXPORT_CATCH
}

ErrInfo* file_write_attributes(::Dispatcher* disp_ptr, BackupFile* file_ptr, HashMap_String__AttrValue* attr_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(file_ptr, "file_ptr");
  std::unique_ptr<HashMap_String__AttrValue> attrs(attr_map_ptr);
  if (attrs && attrs->refusal.refused()) return csyncer::types::new_err_info(csyncer::refusal_error(*attrs->refusal.argument));
  if (!file_ptr->ref) return csyncer::types::new_err_info(not_available("Write"));
  count(file_ptr->ref, Kind::c_file_write_attributes);
  return result(file_ptr->ref->write_attributes(attrs ? std::move(attrs->v) : std::map<std::string, syncer::AttrValue>{}));
  VELMAR_EXPORT_CATCH
}

ContainerStat* new_container_stat() {
  VELMAR_EXPORT_TRY
  VLOG_DEBUG("csyncer").field("api", std::string("new_container_stat"));
  return new ContainerStat{};
  VELMAR_EXPORT_CATCH
}

void set_container_stat_filestat(ContainerStat* stat_ptr, FileStatInput* file_stat_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(stat_ptr, "stat_ptr");
  VELMAR_CHECK_NOT_NULL(file_stat_ptr, "file_stat_ptr");
  stat_ptr->v.stat = take(file_stat_ptr);
  VELMAR_EXPORT_CATCH
}

void add_container_stat_component(ContainerStat* stat_ptr, const char* component_id, FileStatInput* file_stat_ptr,
                                  const char* sync_method) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(stat_ptr, "stat_ptr");
  VELMAR_CHECK_NOT_NULL(file_stat_ptr, "file_stat_ptr");
  VELMAR_CHECK_NOT_NULL(sync_method, "sync_method");
  auto stat = take(file_stat_ptr);
  auto id = csyncer::builder_text(component_id, "component_id");
  auto method = csyncer::builder_text(sync_method, "sync_method");
  if (!id) stat_ptr->refusal.refuse("component_id");
  if (!method) stat_ptr->refusal.refuse("sync_method");
  stat_ptr->v.components.push_back({id ? std::move(*id) : std::string(), method ? std::move(*method) : std::string(),
                                    std::move(stat)});
  VELMAR_EXPORT_CATCH
}

void free_container_stat(ContainerStat* stat_ptr) {
  VELMAR_EXPORT_TRY
  delete stat_ptr;  // NULL is ignored
  VELMAR_EXPORT_CATCH
}

// The first argument stands where the queued exports have their request id; the
// write answers through its result instead.
ErrInfo* container_write_component_blob(uint64_t, ::Dispatcher* disp_ptr, BackupContainer* container_ptr,
                                        const char* component_id, FileStatInput* stat_ptr,
                                        HashMap_String__AttrValue* attr_map_ptr, Buffer buf,
                                        HashMap_String__Vec_u8* cksum_map_ptr, const char* sync_method) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(container_ptr, "container_ptr");
  VELMAR_CHECK_NOT_NULL(stat_ptr, "stat_ptr");
  VELMAR_CHECK_NOT_NULL(attr_map_ptr, "attr_map_ptr");
  VELMAR_CHECK_NOT_NULL(cksum_map_ptr, "cksum_map_ptr");
  VELMAR_CHECK_NOT_NULL(sync_method, "sync_method");
  Refused refused;
  auto stat = take(stat_ptr);
  auto attrs = take(attr_map_ptr, refused);
  auto cksums = take(cksum_map_ptr, refused);
  auto id = text(component_id, "component_id", refused);
  auto method = text(sync_method, "sync_method", refused);
  if (refused.arg) {
    csyncer::buffer_free(buf);
    return csyncer::types::new_err_info(csyncer::refusal_error(*refused.arg));
  }
  if (!container_ptr->ref) {
    csyncer::buffer_free(buf);
    return csyncer::types::new_err_info(not_available("ContainerWriteComponentBlob"));
  }
  return result(container_ptr->ref->write_component_blob(std::move(id), std::move(stat), std::move(attrs->v),
                                                          csyncer::from_c(buf), std::move(cksums->v),
                                                          std::move(method)));
  VELMAR_EXPORT_CATCH
}

ErrInfo* container_write_attributes(uint64_t, ::Dispatcher* disp_ptr, BackupContainer* container_ptr,
                                    HashMap_String__AttrValue* attr_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(container_ptr, "container_ptr");
  VELMAR_CHECK_NOT_NULL(attr_map_ptr, "attr_map_ptr");
  Refused refused;
  auto attrs = take(attr_map_ptr, refused);
  if (refused.arg) return csyncer::types::new_err_info(csyncer::refusal_error(*refused.arg));
  if (!container_ptr->ref) return csyncer::types::new_err_info(not_available("ContainerWriteAttributes"));
  return result(container_ptr->ref->write_attributes(std::move(attrs->v)));
  VELMAR_EXPORT_CATCH
}

void container_commit(uint64_t reqid, ::Dispatcher* disp_ptr, BackupContainer* container_ptr,
                      ContainerStat* stat_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(container_ptr, "container_ptr");
  VELMAR_CHECK_NOT_NULL(stat_ptr, "stat_ptr");
  Refused refused;
  refused.note(stat_ptr->refusal);
  ContainerStatRef stat(stat_ptr);
  uint64_t n = stat->v.components.size();
  submit(reqid, disp_ptr, refused,
         cmd::ContainerCommit{container_ptr->ref, PathBytes{container_path(container_ptr->ref)}, n, std::move(stat)});
  VELMAR_EXPORT_CATCH
}

void close_container(uint64_t reqid, ::Dispatcher* disp_ptr, BackupContainer* container_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(container_ptr, "container_ptr");
  disp_ptr->d->submit(
      {reqid, cmd::CloseContainer{container_ptr->ref, PathBytes{container_path(container_ptr->ref)}}});
  VELMAR_EXPORT_CATCH
}

ChecksumObj* get_new_checksum_obj(const char* hashalgo) {
  VELMAR_EXPORT_TRY
  VLOG_DEBUG("csyncer").field("api", std::string("get_new_checksum_obj"));
  auto name = csyncer::text_arg(hashalgo);
  auto obj = syncer::checksum::ChecksumObj::new_(name ? *name : std::string_view());
  if (!obj->algorithm()) {
    VLOG_ERROR("csyncer").message("Got Invalid Checksum Algorithm");
  }
  return new ChecksumObj{std::move(obj)};
  VELMAR_EXPORT_CATCH
}

// An object without an algorithm refuses its commands here, before any handler.
namespace {
bool refuse_unknown_algorithm(uint64_t reqid, ::Dispatcher* d, const ChecksumRef& c) {
  if (c && c->algorithm()) return false;
  d->d->answer_error(reqid, syncer::error::Error(syncer::error::ErrorKind(
                                syncer::error::ErrorKind::Tag::UnexpectedInput, "Invalid Checksum Algorithm")));
  return true;
}
}  // namespace

// The bytes are not copied: the caller keeps them alive until this request answers.
void update_checksum_buf(uint64_t reqid, ::Dispatcher* disp_ptr, Backup* bkp_ptr, ChecksumObj* chkobj, uint64_t size,
                         const uint8_t* buf_ptr) {
  VELMAR_EXPORT_TRY
  VLOG_DEBUG("csyncer").field("api", std::string("update_checksum_buf"));
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(chkobj, "chkobj");
  VELMAR_CHECK_NOT_NULL(buf_ptr, "buf_ptr");
  if (refuse_unknown_algorithm(reqid, disp_ptr, chkobj->ref)) return;
  disp_ptr->d->submit({reqid, cmd::UpdateCheksum{bkp_ptr->ref, chkobj->ref, buf_ptr, size}});
  VELMAR_EXPORT_CATCH
}

void finish_checksum_obj(uint64_t reqid, ::Dispatcher* disp_ptr, ChecksumObj* chkobj) {
  VELMAR_EXPORT_TRY
  VLOG_DEBUG("csyncer").field("api", std::string("finish_checksum_obj"));
  VELMAR_CHECK_NOT_NULL(chkobj, "chkobj");
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  ChecksumRef obj = std::move(chkobj->ref);
  delete chkobj;  // the command takes over the caller's cell
  if (refuse_unknown_algorithm(reqid, disp_ptr, obj)) return;
  disp_ptr->d->submit({reqid, cmd::FinishChecksum{std::move(obj)}});
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
