#include "lumarc-sys/lumarc_sys.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace lumarc_sys {

kit::Error FromErrcode(int64_t rc) {
  if (rc == 0) return nullptr;
  return kit::Make<LumarcErr>(rc, "Lumarc error: " + std::to_string(rc), true);
}

kit::Error FromErrinfo(const ErrInfo* info) {
  if (info == nullptr || info->code == 0) return nullptr;
  std::string msg;
  // A broken message buffer must not be read; the code still tells the failure.
  if (BufferOK(info->msg)) msg = GetString(info->msg);
  else msg = "Lumarc error: " + std::to_string(info->code);
  return kit::Make<LumarcErr>(info->code, std::move(msg), info->abort_hint);
}

kit::Error TakeErrinfo(ErrInfo* info) {
  kit::Error err = FromErrinfo(info);
  if (info != nullptr) free_err_info(info);
  return err;
}

kit::Error GetParamError(std::string msg, int64_t code) {
  return kit::Make<LumarcErr>(code, std::move(msg), true);
}

// ---------------------------------------------------------------------------

CText::~CText() { std::free(p_); }

CText& CText::operator=(CText&& o) noexcept {
  if (this != &o) {
    std::free(p_);
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

kit::Result<CText> CText::Make(std::string_view s, std::string_view what, bool abortHint) {
  if (s.find('\0') != std::string_view::npos)
    return kit::Make<LumarcErr>(kClientErrcode, std::string(what) + " holds a zero byte", abortHint);
  CText t;
  t.p_ = static_cast<char*>(std::malloc(s.size() + 1));
  if (t.p_ == nullptr) return GetParamError("out of memory copying " + std::string(what), kClientErrcode);
  if (!s.empty()) std::memcpy(t.p_, s.data(), s.size());
  t.p_[s.size()] = '\0';
  return t;
}

namespace {

kit::Result<std::vector<CText>> texts(const std::vector<std::string>& in, std::string_view what) {
  std::vector<CText> out;
  out.reserve(in.size());
  for (const auto& s : in) {
    auto t = CText::Make(s, what, false);
    if (!t.ok()) return t.error();
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

bool BufferOK(const CBuffer& b) {
  return b.len == 0 || (b.ptr != nullptr && b.len <= b.cap && b.len <= kMaxView);
}

std::span<uint8_t> Slice(const CBuffer& b) {
  if (b.len == 0 || b.ptr == nullptr) return {};
  return {b.ptr, static_cast<size_t>(std::min(b.len, kMaxView))};
}

std::string GetString(const CBuffer& b) {
  auto s = Slice(b);
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

std::vector<uint8_t> SliceCopy(const CBuffer& b) {
  auto s = Slice(b);
  return {s.begin(), s.end()};
}

kit::Error Buffer::SetLen(uint64_t n) {
  if (n > b_.cap)
    return GetParamError("buffer length " + std::to_string(n) + " exceeds its capacity " + std::to_string(b_.cap),
                         kClientErrcode);
  b_.len = n;
  return nullptr;
}

kit::Result<CBuffer> GetBuffer(std::span<const uint8_t> bytes) {
  CBuffer b = alloc_buf(bytes.size());
  if (b.len != bytes.size() || (b.len != 0 && (b.ptr == nullptr || b.len > b.cap))) {
    uint64_t got = b.len;
    free_buffer(b);
    return GetParamError("engine buffer of " + std::to_string(got) + " bytes for " + std::to_string(bytes.size()),
                         kClientErrcode);
  }
  if (!bytes.empty()) std::memcpy(b.ptr, bytes.data(), bytes.size());
  return b;
}

kit::Result<CBuffer> GetBuffer(std::string_view bytes) {
  return GetBuffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

kit::Result<Vec_String*> NewStrVec(const std::vector<std::string>& in) {
  auto t = texts(in, "list text");
  if (!t.ok()) return t.error();
  Vec_String* v = new_str_vec();
  for (const auto& c : *t) add_str_to_vec(v, c.get());
  return v;
}

kit::Result<Vec_PathBuf*> NewPathBufVec(const std::vector<std::string>& paths) {
  auto t = texts(paths, "path");
  if (!t.ok()) return t.error();
  Vec_PathBuf* v = new_path_buf_vec();
  for (const auto& c : *t) add_path_buf_to_vec(v, c.get());
  return v;
}

kit::Result<Vec_PathBuf*> NewRestorePath(const std::vector<std::string>& paths) {
  auto t = texts(paths, "path");
  if (!t.ok()) return t.error();
  Vec_PathBuf* v = new_restore_path();
  for (const auto& c : *t) add_restore_path(v, c.get());
  return v;
}

Vec_u64* NewU64Vec(const std::vector<uint64_t>& numbers) {
  Vec_u64* v = new_u64_vec();
  for (uint64_t n : numbers) add_u64_element_to_vec(v, n);
  return v;
}

kit::Result<HashMap_String__Vec_u8*> NewStringVecMap(const std::map<std::string, std::string>& entries) {
  std::vector<CText> names;
  std::vector<CBuffer> values;
  auto undo = [&values] {
    for (const auto& b : values) free_buffer(b);
  };
  for (const auto& [k, v] : entries) {
    auto n = CText::Make(k, "attribute name", false);
    if (!n.ok()) {
      undo();
      return n.error();
    }
    auto b = GetBuffer(v);
    if (!b.ok()) {
      undo();
      return b.error();
    }
    names.push_back(std::move(*n));
    values.push_back(*b);
  }
  HashMap_String__Vec_u8* m = new_string_vec_map();
  for (size_t i = 0; i < names.size(); ++i) add_vec_in_string_vec_map(m, names[i].get(), values[i]);
  return m;
}

HashMap_String__AttrValue* NewAttributeMap() { return new_attribute_map(); }

kit::Error AddAttributeInMap(HashMap_String__AttrValue* map, std::string_view attrId, std::string_view attrBuf,
                             std::string_view encrypt) {
  auto id = CText::Make(attrId, "attribute id", false);
  if (!id.ok()) return id.error();
  auto enc = CText::Make(encrypt, "encryption marker", false);
  if (!enc.ok()) return enc.error();
  auto b = GetBuffer(attrBuf);
  if (!b.ok()) return b.error();
  add_attribute_in_map(map, id->get(), *b, enc->get());
  return nullptr;
}

kit::Result<FileStatInput*> NewFileStats(uint64_t duSize, int64_t mtime, uint64_t size, uint64_t prevDusize,
                                         int64_t prevMtime, uint64_t prevSize, std::string_view statAttr) {
  auto b = GetBuffer(statAttr);
  if (!b.ok()) return b.error();
  return new_file_stat(duSize, mtime, size, prevDusize, prevMtime, prevSize, *b);
}

// ---------------------------------------------------------------------------

kit::Error CheckValue(const CValue& v) {
  bool ok = BufferOK(v.buf) && ObjVecOK(v.qn_obj_vec_ptr.elements) && BufferOK(v.qn_obj_vec_ptr.cookie) &&
            ObjVecOK(v.paginated_attr_vec.elements) && BufferOK(v.paginated_attr_vec.next_page_token) &&
            BufferOK(v.qn_obj_ptr.path) && ObjVecOK(v.qn_obj_ptr.attrs) && ObjVecOK(v.qn_obj_ptr.components) &&
            ObjVecOK(v.est_ptr.file_distribution) && ObjVecOK(v.target_store_results.items);
  if (ok) {
    for (const auto& e : SliceVec<const QnObj>(v.qn_obj_vec_ptr.elements))
      ok = ok && BufferOK(e.path) && ObjVecOK(e.attrs) && ObjVecOK(e.components);
    for (const auto& a : SliceVec<const Attr>(v.paginated_attr_vec.elements))
      ok = ok && BufferOK(a.name) && BufferOK(a.value);
  }
  if (ok) return nullptr;
  return GetParamError("malformed engine answer for request " + std::to_string(v.reqid), kClientErrcode);
}

void ReleaseValue(const CValue& v) {
  if (v.buf.ptr != nullptr || v.buf.cap != 0) free_buffer(v.buf);
  if (v.err_ptr) free_err_info(v.err_ptr);
  if (v.start_snap_ptr) free_start_snapshot_info(v.start_snap_ptr);
  if (v.commit_snap_ptr) free_commit_snapshot_info(v.commit_snap_ptr);
  if (v.qn_obj_vec_ptr.elements.ptr || v.qn_obj_vec_ptr.cookie.ptr) free_qn_objects(v.qn_obj_vec_ptr);
  if (v.paginated_attr_vec.elements.ptr || v.paginated_attr_vec.next_page_token.ptr)
    backup_free_paginated_attr_vec(v.paginated_attr_vec);
  if (v.est_ptr.file_distribution.ptr) free_rst_est_stat_obj(v.est_ptr);
  if (v.attrinfo_ptr) done_attribute(v.attrinfo_ptr);
  if (v.connectivity_ptr) free_connectivity_info(v.connectivity_ptr);
  if (v.target_store_results.items.ptr) free_target_store_results(v.target_store_results);
  if (v.backup_ptr) close_backup(v.backup_ptr);
  if (v.read_ptr) close_read(v.read_ptr);
  if (v.network_check_ptr) close_network_check(v.network_check_ptr);
}

// ---------------------------------------------------------------------------

kit::Result<Dispatcher> NewDispatcher(uint32_t ioThreads, uint32_t blockingThreads, uint32_t cap, uint64_t jobid,
                                      std::string_view operation) {
  auto op = CText::Make(operation, "operation", true);
  if (!op.ok()) return op.error();
  ::Dispatcher* cell = nullptr;
  int64_t rc = new_dispatcher(ioThreads, blockingThreads, cap, &cell, jobid, op->get());
  if (rc != 0) return FromErrcode(rc);
  return Dispatcher(cell);
}

namespace {
std::atomic<int64_t> engineCalls{0};
}  // namespace

void CountEngineCall() { engineCalls.fetch_add(1, std::memory_order_relaxed); }
int64_t EngineCalls() { return engineCalls.load(std::memory_order_relaxed); }

std::pair<Value, kit::Error> Dispatcher::Response() const {
  CountEngineCall();
  Value v;
  int64_t rc = get_response(p_, &v.Raw());
  if (rc != 0) {
    kit::Error err = TakeErrinfo(v.Raw().err_ptr);
    v.Raw().err_ptr = nullptr;
    return {v, err ? err : FromErrcode(rc)};
  }
  return {v, CheckValue(v.Raw())};
}

void Dispatcher::Shutdown() const { shutdown_dispatcher(p_); }

void Dispatcher::Close() {
  if (p_ == nullptr) return;
  close_dispatcher(release());
}

uint64_t Dispatcher::IpcChannelLen() const {
  if (p_ == nullptr) return 0;
  uint64_t n = 0;
  if (ipc_channel_len(p_, &n) != 0) return 0;
  return n;
}

// ---------------------------------------------------------------------------

void Backup::Start(uint64_t reqid, const Dispatcher& d) const { start_backup(reqid, d.get(), p_); }

void Backup::End(uint64_t reqid, const Dispatcher& d, int8_t state) const { end_session(reqid, d.get(), p_, state); }

void Backup::AllocMem(uint64_t reqid, const Dispatcher& d, uint32_t size) const { alloc_mem(reqid, d.get(), p_, size); }

kit::Error Backup::StartFile(uint64_t reqid, const Dispatcher& d, std::string_view path, const FileStat& stat,
                             std::string_view syncMethod) const {
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  auto sm = CText::Make(syncMethod, "sync method", false);
  if (!sm.ok()) return sm.error();
  auto st = NewFileStats(stat.DuSize, stat.Mtime, stat.Size, stat.PrevDusize, stat.PrevMtime, stat.PrevSize,
                         stat.StatAttr);
  if (!st.ok()) return st.error();
  start_file(reqid, d.get(), p_, p->get(), *st, sm->get());
  return nullptr;
}

void Backup::FreeMem(const CBuffer& buf) const { free_mem(p_, buf); }
void Backup::FreeBuffer(const CBuffer& buf) const { free_buffer(buf); }
void Backup::FreeStartSnapShotInfo(::StartSnapInfo* s) const { free_start_snapshot_info(s); }

void Backup::Close() {
  if (p_ == nullptr) return;
  close_backup(release());
}

kit::Error BackupFile::Write(const Dispatcher& d, uint64_t off, const CBuffer& buf, bool cloudOnly) const {
  return TakeErrinfo(file_write(d.get(), p_, off, buf, cloudOnly));
}

void BackupFile::Close(uint64_t reqid, const Dispatcher& d) { close_backup_file(reqid, d.get(), release()); }

// ---------------------------------------------------------------------------
// Arguments of one call. Lists, maps and stat records have no release call,
// so every text and engine buffer of a call is made first; the engine objects
// are built only once nothing more can be refused.

namespace {

// Engine buffers made for one call; given back unless the call took them.
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (!handed_)
      for (const auto& b : bufs_) free_buffer(b);
  }
  kit::Result<CBuffer> Buf(std::string_view bytes) {
    auto b = GetBuffer(bytes);
    if (b.ok()) bufs_.push_back(*b);
    return b;
  }
  void Handed() { handed_ = true; }

 private:
  std::vector<CBuffer> bufs_;
  bool handed_ = false;
};

struct AttrPiece {
  CText id;
  CBuffer value;
  CText encrypt;
};

kit::Result<std::vector<AttrPiece>> prepAttrs(const AttrMap& attrs, Pending& pend) {
  std::vector<AttrPiece> out;
  for (const auto& [k, v] : attrs) {
    auto id = CText::Make(k, "attribute id", false);
    if (!id.ok()) return id.error();
    auto enc = CText::Make(v.Encrypt, "encryption marker", false);
    if (!enc.ok()) return enc.error();
    auto b = pend.Buf(v.AttrBuf);
    if (!b.ok()) return b.error();
    out.push_back({std::move(*id), *b, std::move(*enc)});
  }
  return out;
}

HashMap_String__AttrValue* buildAttrs(const std::vector<AttrPiece>& pieces) {
  HashMap_String__AttrValue* m = new_attribute_map();
  for (const auto& a : pieces) add_attribute_in_map(m, a.id.get(), a.value, a.encrypt.get());
  return m;
}

struct BytesPiece {
  CText name;
  CBuffer value;
};

kit::Result<std::vector<BytesPiece>> prepBytes(const BytesMap& entries, Pending& pend) {
  std::vector<BytesPiece> out;
  for (const auto& [k, v] : entries) {
    auto n = CText::Make(k, "attribute name", false);
    if (!n.ok()) return n.error();
    auto b = pend.Buf(v);
    if (!b.ok()) return b.error();
    out.push_back({std::move(*n), *b});
  }
  return out;
}

HashMap_String__Vec_u8* buildBytes(const std::vector<BytesPiece>& pieces) {
  HashMap_String__Vec_u8* m = new_string_vec_map();
  for (const auto& e : pieces) add_vec_in_string_vec_map(m, e.name.get(), e.value);
  return m;
}

Vec_String* buildStrVec(const std::vector<CText>& t) {
  Vec_String* v = new_str_vec();
  for (const auto& c : t) add_str_to_vec(v, c.get());
  return v;
}

FileStatInput* buildStat(const FileStat& st, CBuffer attr) {
  return new_file_stat(st.DuSize, st.Mtime, st.Size, st.PrevDusize, st.PrevMtime, st.PrevSize, attr);
}

}  // namespace

kit::Result<HashMap_String__AttrValue*> NewAttributeMapFrom(const AttrMap& attrs) {
  Pending pend;
  auto pieces = prepAttrs(attrs, pend);
  if (!pieces.ok()) return pieces.error();
  pend.Handed();
  return buildAttrs(*pieces);
}

// ---------------------------------------------------------------------------
// Backup session

kit::Error Backup::CommitV3(int64_t customTimeStamp, int64_t utcOffset, const std::vector<std::string>& tags,
                            const BytesMap& eventAttributes, uint64_t reqid, const Dispatcher& d) const {
  Pending pend;
  auto t = texts(tags, "tag");
  if (!t.ok()) return t.error();
  auto ev = prepBytes(eventAttributes, pend);
  if (!ev.ok()) return ev.error();
  pend.Handed();
  commit_backup(customTimeStamp, utcOffset, buildStrVec(*t), buildBytes(*ev), reqid, d.get(), p_);
  return nullptr;
}

void Backup::AbortBackup(uint64_t reqid, const Dispatcher& d) const { abort_backup(reqid, d.get(), p_); }

kit::Error Backup::BackupBlob(uint64_t reqid, const Dispatcher& d, std::string_view path, const FileStat& stat,
                              std::string_view content, const AttrMap& attrs, const BytesMap& cksums) const {
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  Pending pend;
  auto a = prepAttrs(attrs, pend);
  if (!a.ok()) return a.error();
  auto c = prepBytes(cksums, pend);
  if (!c.ok()) return c.error();
  auto sa = pend.Buf(stat.StatAttr);
  if (!sa.ok()) return sa.error();
  auto body = pend.Buf(content);
  if (!body.ok()) return body.error();
  pend.Handed();
  backup_blob(reqid, d.get(), p_, p->get(), buildStat(stat, *sa), *body, buildAttrs(*a), buildBytes(*c));
  return nullptr;
}

kit::Error Backup::BackupBlobBuffer(uint64_t reqid, const Dispatcher& d, std::string_view path, const FileStat& stat,
                                    const CBuffer& buf, const AttrMap& attrs, const BytesMap& cksums) const {
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  Pending pend;
  auto a = prepAttrs(attrs, pend);
  if (!a.ok()) return a.error();
  auto c = prepBytes(cksums, pend);
  if (!c.ok()) return c.error();
  auto sa = pend.Buf(stat.StatAttr);
  if (!sa.ok()) return sa.error();
  pend.Handed();
  backup_blob(reqid, d.get(), p_, p->get(), buildStat(stat, *sa), buf, buildAttrs(*a), buildBytes(*c));
  return nullptr;
}

kit::Error Backup::CreateFolder(uint64_t reqid, const Dispatcher& d, std::string_view path, const FileStat& stat,
                                const AttrMap& attrs, bool skipBatchWait) const {
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  Pending pend;
  auto a = prepAttrs(attrs, pend);
  if (!a.ok()) return a.error();
  auto sa = pend.Buf(stat.StatAttr);
  if (!sa.ok()) return sa.error();
  pend.Handed();
  create_folder(reqid, d.get(), p_, p->get(), buildStat(stat, *sa), buildAttrs(*a), skipBatchWait);
  return nullptr;
}

kit::Error Backup::Delete(uint64_t reqid, const Dispatcher& d, std::string_view path, uint64_t prevSize,
                          uint64_t prevDuSize, int64_t prevMtime, std::string_view syncMethod,
                          const AttrMap& attrs) const {
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  auto sm = CText::Make(syncMethod, "sync method", false);
  if (!sm.ok()) return sm.error();
  Pending pend;
  auto a = prepAttrs(attrs, pend);
  if (!a.ok()) return a.error();
  pend.Handed();
  delete_file(reqid, d.get(), p_, p->get(), prevSize, prevDuSize, prevMtime, sm->get(), buildAttrs(*a));
  return nullptr;
}

kit::Error Backup::DeleteFolder(uint64_t reqid, const Dispatcher& d, std::string_view path, uint64_t prevSize,
                                uint64_t prevDuSize, int64_t prevMtime, const AttrMap& attrs) const {
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  Pending pend;
  auto a = prepAttrs(attrs, pend);
  if (!a.ok()) return a.error();
  pend.Handed();
  delete_folder(reqid, d.get(), p_, p->get(), prevSize, prevDuSize, prevMtime, buildAttrs(*a));
  return nullptr;
}

kit::Error Backup::GetCSetAttr(uint64_t reqid, const Dispatcher& d, const std::vector<std::string>& attrlist,
                               std::string_view nextPageToken) const {
  auto t = texts(attrlist, "attribute id");
  if (!t.ok()) return t.error();
  auto tok = CText::Make(nextPageToken, "page token", false);
  if (!tok.ok()) return tok.error();
  get_cset_attr(reqid, d.get(), p_, buildStrVec(*t), tok->get());
  return nullptr;
}

kit::Error Backup::SetCSetAttr(uint64_t reqid, const Dispatcher& d, const BytesMap& attrmap) const {
  Pending pend;
  auto m = prepBytes(attrmap, pend);
  if (!m.ok()) return m.error();
  pend.Handed();
  set_cset_attr(reqid, d.get(), p_, buildBytes(*m));
  return nullptr;
}

kit::Error Backup::SetSnapshotAttr(uint64_t reqid, const Dispatcher& d, const BytesMap& attrs) const {
  Pending pend;
  auto m = prepBytes(attrs, pend);
  if (!m.ok()) return m.error();
  pend.Handed();
  set_snapshot_attr(reqid, d.get(), p_, buildBytes(*m));
  return nullptr;
}

void Backup::SetMetaRetryDuration(uint64_t reqid, const Dispatcher& d, uint32_t duration) const {
  set_qn_retry_duration(reqid, d.get(), p_, duration);
}

void Backup::SetDataRetryDuration(uint64_t reqid, const Dispatcher& d, uint32_t duration) const {
  set_cloud_retry_duration(reqid, d.get(), p_, duration);
}

kit::Error Backup::InitMap(uint64_t reqid, const Dispatcher& d, ::HCacheType* hc,
                           const std::vector<std::string>& includeAttrs, bool forceSMAPDownload) const {
  auto t = texts(includeAttrs, "attribute id");
  if (!t.ok()) return t.error();
  init_map(reqid, d.get(), p_, hc, buildStrVec(*t), forceSMAPDownload);
  return nullptr;
}

kit::Error Backup::GetHCFileName(uint64_t reqid, const Dispatcher& d, std::string_view path) const {
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  get_hcache_file_name(reqid, d.get(), p_, p->get());
  return nullptr;
}

kit::Error Backup::RebuildFileHC(uint64_t reqid, const Dispatcher& d, std::string_view path) const {
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  rebuild_file_hc(reqid, d.get(), p_, p->get());
  return nullptr;
}

namespace {

struct ListArgs {
  CText snap, path, cookie;
  std::vector<CText> attrs;
};

kit::Result<ListArgs> listArgs(std::string_view snapshotID, std::string_view path, std::string_view cookie,
                               const std::vector<std::string>& includeAttrs) {
  ListArgs a;
  auto s = CText::Make(snapshotID, "snapshot id", false);
  if (!s.ok()) return s.error();
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  auto c = CText::Make(cookie, "cookie", false);
  if (!c.ok()) return c.error();
  auto t = texts(includeAttrs, "attribute id");
  if (!t.ok()) return t.error();
  a.snap = std::move(*s);
  a.path = std::move(*p);
  a.cookie = std::move(*c);
  a.attrs = std::move(*t);
  return a;
}

}  // namespace

kit::Error Backup::ListObjectsWithAttr(uint64_t reqid, const Dispatcher& d, std::string_view snapshotID,
                                       std::string_view path, std::string_view cookie, bool mapRebuild, int64_t limit,
                                       const std::vector<std::string>& includeAttrs, bool recurse,
                                       bool fetchUncommittedObjs) const {
  auto a = listArgs(snapshotID, path, cookie, includeAttrs);
  if (!a.ok()) return a.error();
  backup_fetch_qn_objects_with_attrs(reqid, d.get(), p_, a->snap.get(), a->path.get(), a->cookie.get(), mapRebuild,
                                     static_cast<uint64_t>(limit), buildStrVec(a->attrs), recurse,
                                     fetchUncommittedObjs);
  return nullptr;
}

void Backup::Pause() const { backup_pause(p_); }
void Backup::Resume() const { backup_resume(p_); }
void Backup::RefreshBwlimit(uint64_t bwlimit) const { refresh_bwlimit(p_, bwlimit); }

kit::Result<std::string> Backup::GetSyncMethod(std::string_view path, const FileStat& stat,
                                               std::string_view prevSyncMethod, bool noBlob) const {
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  auto prev = CText::Make(prevSyncMethod, "sync method", false);
  if (!prev.ok()) return prev.error();
  Pending pend;
  auto sa = pend.Buf(stat.StatAttr);
  if (!sa.ok()) return sa.error();
  pend.Handed();
  CBuffer b = get_sync_method(p_, p->get(), buildStat(stat, *sa), prev->get(), noBlob);
  kit::Result<std::string> out = BufferOK(b) ? kit::Result<std::string>(GetString(b))
                                             : kit::Result<std::string>(GetParamError(
                                                   "malformed sync method from the engine", kClientErrcode));
  if (b.ptr != nullptr || b.cap != 0) free_buffer(b);
  return out;
}

::BackupStats* Backup::GetStats() const { return get_backup_stats(p_); }
void Backup::FreeBkpStatsPtr(::BackupStats* s) const { free_backup_stats(s); }
::NWInterfaceInfo* Backup::GetMetaAdapterInfo() const { return get_meta_network_interface(p_); }
::NWInterfaceInfo* Backup::GetDataAdapterInfo() const { return get_data_network_interface(p_); }
void Backup::FreeNetworkAdapterInfo(::NWInterfaceInfo* i) const { free_nw_interface_info(i); }

kit::Result<std::vector<std::string>> Backup::GetInUseNWInterfaceStats() const {
  ObjVec_Buffer* list = get_inuse_interfaces_stats(p_);
  if (list == nullptr) return std::vector<std::string>{};
  kit::Result<std::vector<std::string>> out = std::vector<std::string>{};
  bool ok = ObjVecOK(*list);
  if (ok)
    for (const auto& b : SliceVec<const CBuffer>(*list)) ok = ok && BufferOK(b);
  if (ok) {
    for (const auto& b : SliceVec<const CBuffer>(*list)) out->push_back(GetString(b));
  } else {
    out = GetParamError("malformed interface list from the engine", kClientErrcode);
  }
  free_inuse_interfaces_stats(list);
  return out;
}

kit::Result<std::map<std::string, uint64_t>> Backup::GetProbeDedupedSyncMethodMap() const {
  ObjVec_CProbeDedupedSyncMethodEntry* list = backup_get_probe_deduped_sync_method_map(p_);
  if (list == nullptr) return std::map<std::string, uint64_t>{};
  kit::Result<std::map<std::string, uint64_t>> out = std::map<std::string, uint64_t>{};
  bool ok = ObjVecOK(*list);
  if (ok)
    for (const auto& e : SliceVec<const CProbeDedupedSyncMethodEntry>(*list)) ok = ok && BufferOK(e.sync_method);
  if (ok) {
    for (const auto& e : SliceVec<const CProbeDedupedSyncMethodEntry>(*list))
      (*out)[GetString(e.sync_method)] = e.size;
  } else {
    out = GetParamError("malformed sync method map from the engine", kClientErrcode);
  }
  free_probe_deduped_sync_method_map(list);
  return out;
}

uint64_t Backup::GetMaxSmallAttrSize() const { return get_max_small_attr_size(p_); }
::BackupState* Backup::GetState() const { return get_backup_state(p_); }
void FreeBackupStatePtr(::BackupState* s) { free_backup_state(s); }

kit::Result<ChecksumObjSys> Backup::GetNewChecksumObjSys(std::string_view hashalgo) const {
  auto h = CText::Make(hashalgo, "hash algorithm", true);
  if (!h.ok()) return h.error();
  return ChecksumObjSys(get_new_checksum_obj(h->get()));
}

void Backup::FreeCommitSnapShotInfo(::CommitSnapInfo* c) const { free_commit_snapshot_info(c); }

NWInterface ReadNWInterface(const ::NWInterfaceInfo* i) {
  NWInterface out;
  if (i == nullptr) return out;
  auto text = [](const CBuffer& b) { return BufferOK(b) ? GetString(b) : std::string(); };
  out.Name = text(i->name);
  out.IP = text(i->ip);
  out.Description = text(i->description);
  out.ConnectedWifiSSID = text(i->connected_wifi_name);
  out.FriendlyName = text(i->friendly_name);
  out.IsIPv6 = i->is_ipv6;
  out.IsWireless = i->is_wireless;
  return out;
}

kit::Error ChecksumObjSys::UpdateChecksumBufferSys(uint64_t reqid, const Dispatcher& d, const ::Backup* bkp,
                                                   std::span<const uint8_t> buffer) const {
  if (buffer.empty()) return GetParamError("no bytes to checksum", kClientErrcode);
  update_checksum_buf(reqid, d.get(), const_cast<::Backup*>(bkp), p_, buffer.size(), buffer.data());
  return nullptr;
}

void ChecksumObjSys::FinishCheckSumSys(uint64_t reqid, const Dispatcher& d) {
  finish_checksum_obj(reqid, d.get(), release());
}

kit::Error BackupFile::WriteAttributes(const Dispatcher& d, const AttrMap& attrs) const {
  auto m = NewAttributeMapFrom(attrs);
  if (!m.ok()) return m.error();
  return TakeErrinfo(file_write_attributes(d.get(), p_, *m));
}

kit::Error BackupFile::Commit(uint64_t reqid, const Dispatcher& d, const FileStat& stat) const {
  auto st = NewFileStats(stat.DuSize, stat.Mtime, stat.Size, stat.PrevDusize, stat.PrevMtime, stat.PrevSize,
                         stat.StatAttr);
  if (!st.ok()) return st.error();
  commit_file(reqid, d.get(), p_, *st);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Read session, restore and cached read

kit::Error Read::Lookup(uint64_t reqid, const Dispatcher& d, std::string_view path,
                        const std::vector<std::string>& includeAttrs) const {
  auto p = CText::Make(path, "path", false);
  if (!p.ok()) return p.error();
  auto t = texts(includeAttrs, "attribute id");
  if (!t.ok()) return t.error();
  lookup(reqid, d.get(), p_, p->get(), buildStrVec(*t));
  return nullptr;
}

kit::Error Read::ListObjectsWithAttr(uint64_t reqid, const Dispatcher& d, std::string_view snapshotID,
                                     std::string_view path, std::string_view cookie, bool mapRebuild, int64_t limit,
                                     const std::vector<std::string>& includeAttrs, bool recurse,
                                     bool /*fetchUncommittedObjs*/) const {
  auto a = listArgs(snapshotID, path, cookie, includeAttrs);
  if (!a.ok()) return a.error();
  read_fetch_qn_objects_with_attrs(reqid, d.get(), p_, a->snap.get(), a->path.get(), a->cookie.get(), mapRebuild,
                                   static_cast<uint64_t>(limit), buildStrVec(a->attrs), recurse);
  return nullptr;
}

void Read::InitRestore(uint64_t reqid, const Dispatcher& d, ::RestoreParams* params) const {
  init_restore(reqid, d.get(), p_, params);
}

void Read::InitCache(uint64_t reqid, const Dispatcher& d, ::CacheParams* params) const {
  init_cache(reqid, d.get(), p_, params);
}

void Read::End(uint64_t reqid, const Dispatcher& d, int8_t state) const {
  end_read_session(reqid, d.get(), p_, static_cast<uint32_t>(static_cast<int32_t>(state)));
}

void Read::Done() const { done_read(p_); }
::ReadStats* Read::GetStats() const { return get_read_stats(p_); }
void Read::FreeReadStatsPtr(::ReadStats* s) const { free_read_stats(s); }
void Read::DoneObject(const ::QnObj& obj) const { free_qn_object(obj, false); }

void Read::Close() {
  if (p_ == nullptr) return;
  close_read(release());
}

kit::Error Restore::Start(uint64_t reqid, const Dispatcher& d, const std::vector<std::string>& paths,
                          const std::vector<std::string>& includeAttrs,
                          const std::vector<std::string>& excludeAttrs) const {
  auto p = texts(paths, "path");
  if (!p.ok()) return p.error();
  auto in = texts(includeAttrs, "attribute id");
  if (!in.ok()) return in.error();
  auto ex = texts(excludeAttrs, "attribute id");
  if (!ex.ok()) return ex.error();
  Vec_PathBuf* pv = new_restore_path();
  for (const auto& c : *p) add_restore_path(pv, c.get());
  start_restore(reqid, d.get(), p_, pv, buildStrVec(*in), buildStrVec(*ex));
  return nullptr;
}

kit::Error Restore::Estimate(uint64_t reqid, const Dispatcher& d, const std::vector<std::string>& paths,
                             const std::vector<uint64_t>& estimateDistributionKeys) const {
  auto pv = NewRestorePath(paths);
  if (!pv.ok()) return pv.error();
  restore_estimate(reqid, d.get(), p_, *pv, NewU64Vec(estimateDistributionKeys));
  return nullptr;
}

void Restore::GetCheckpointFileName(uint64_t reqid, const Dispatcher& d) const {
  get_restore_checkpoint_file_name(reqid, d.get(), p_);
}

void Restore::Abort() const { abort_restore(p_); }
void Restore::FreeBuffer(const CBuffer& buf) const { free_buffer(buf); }
void Restore::Close(uint64_t reqid, const Dispatcher& d) { close_restore(reqid, d.get(), release()); }

void Object::NextObject(uint64_t reqid, const Dispatcher& d) const { get_next_obj(reqid, d.get(), p_); }
void Object::NextBlock(uint64_t reqid, const Dispatcher& d) const { get_next_block(reqid, d.get(), p_); }
void Object::NextAttribute(uint64_t reqid, const Dispatcher& d) const { get_next_attr(reqid, d.get(), p_); }
void Object::FolderInitDone(uint64_t reqid, const Dispatcher& d) const { folder_init_done(reqid, d.get(), p_); }

kit::Error Object::FreeBlockMem(uint64_t reqid, const Dispatcher& d, const CBuffer& buf,
                                const ::BlockInfo* binfo) const {
  // The buffer goes back whatever the kind text says: the engine needs it.
  std::string kind = BufferOK(binfo->block_type) ? GetString(binfo->block_type) : std::string();
  auto k = CText::Make(kind, "block kind", true);
  if (!k.ok()) k = CText::Make("", "block kind", true);
  free_block_mem(reqid, d.get(), buf, binfo->len, binfo->offset, k->get(), p_);
  return nullptr;
}

void Object::UpdateBlockCkpt(uint64_t reqid, const Dispatcher& d, bool writeError, ::BlockInfo* binfo) const {
  checkpoint_block(reqid, d.get(), binfo, p_, writeError);
}

void Object::DoneAttribute(::AttributesInfo* attrInfo) const { done_attribute(attrInfo); }

void Object::DoneObject(uint64_t reqid, const Dispatcher& d, ::ObjectInfo* oinfo, bool writeError) {
  done_object(reqid, d.get(), release(), oinfo, writeError);
}

void CachedRead::Close(uint64_t reqid, const Dispatcher& d) { close_cached_read(reqid, d.get(), release()); }

void QnObjReceiver::NextObject(uint64_t reqid, const Dispatcher& d) const { get_next_list_obj(reqid, d.get(), p_); }

void QnObjReceiver::Close() {
  if (p_ == nullptr) return;
  free_object_receiver(release());
}

// ---------------------------------------------------------------------------
// Network check and proxy tokens

void NetworkCheck::CheckMeta(uint64_t reqid, const Dispatcher& d) const { network_check_meta(reqid, d.get(), p_); }
void NetworkCheck::CheckData(uint64_t reqid, const Dispatcher& d) const { network_check_data(reqid, d.get(), p_); }
void NetworkCheck::FreeConnectivityInfo(::ConnectivityInfo* c) const { free_connectivity_info(c); }
void NetworkCheck::FreeTargetStoreResults(const ::TargetStoreConnectivityInfoVec& r) const {
  free_target_store_results(r);
}

void NetworkCheck::Close() {
  if (p_ == nullptr) return;
  close_network_check(release());
}

void GetProxyAuthToken(uint64_t reqid, const Dispatcher& d, ::ProxyAuthHandler* h) { get_auth_token(reqid, d.get(), h); }

kit::Error SetProxyAuthToken(uint64_t reqid, const Dispatcher& d, ::ProxyAuthHandler* h, ::CProxyAuthToken* cproxy,
                             std::string_view responseToken, std::string_view gssapiToken, std::string_view cookie) {
  // A refused token still answers the challenge, with empty tokens, so the
  // engine's exchange is never left waiting on a record it handed out.
  kit::Error refused;
  auto text = [&refused](std::string_view v, const char* what) {
    auto t = CText::Make(v, what, true);
    if (t.ok()) return std::move(*t);
    if (!refused) refused = t.error();
    return std::move(*CText::Make("", what, true));
  };
  CText c = text(cookie, "proxy cookie");
  CText r = text(responseToken, "proxy response token");
  CText g = text(gssapiToken, "proxy GSSAPI token");
  if (refused) {
    c = std::move(*CText::Make("", "proxy cookie", true));
    r = std::move(*CText::Make("", "proxy response token", true));
    g = std::move(*CText::Make("", "proxy GSSAPI token", true));
  }
  set_auth_token(reqid, d.get(), h, cproxy, c.get(), r.get(), g.get());
  return refused;
}

// ---------------------------------------------------------------------------

kit::Error TextsOK(std::initializer_list<std::string_view> texts, std::string_view what, bool abortHint) {
  for (auto t : texts)
    if (t.find('\0') != std::string_view::npos)
      return kit::Make<LumarcErr>(kClientErrcode, std::string(what) + " holds a zero byte", abortHint);
  return nullptr;
}

RollingType GetDailyRolling() { return RollingType(get_daily_rolling()); }

kit::Result<RollingType> GetSizeRolling(uint32_t size, uint32_t maxFiles) {
  if (size == 0) return GetParamError("log rotation size must be above 0 MiB", kClientErrcode);
  return RollingType(get_size_rolling(size, maxFiles));
}

kit::Result<LoggerType> GetFileLogger(std::string_view logBasePath, std::string_view logFolderName,
                                      std::string_view logFileName, RollingType rollingType) {
  auto base = CText::Make(logBasePath, "log base path", true);
  if (!base.ok()) return base.error();
  auto folder = CText::Make(logFolderName, "log folder name", true);
  if (!folder.ok()) return folder.error();
  auto file = CText::Make(logFileName, "log file name", true);
  if (!file.ok()) return file.error();
  return LoggerType(get_file_logger(base->get(), folder->get(), file->get(), rollingType.Take()));
}

LoggerType GetStdoutLogger() { return LoggerType(get_stdout_logger()); }

kit::Error InitLogger(std::string_view filter, bool useLocalTimeStamp, LoggerType loggerType) {
  auto f = CText::Make(filter, "log filter", true);
  if (!f.ok()) return f.error();
  return TakeErrinfo(init_logger(f->get(), useLocalTimeStamp, loggerType.Take()));
}

kit::Error ListObjectsRefused(std::string_view which) {
  return GetParamError(std::string(which) + " is not supported: use ListObjectsWithAttr", kClientErrcode);
}

}  // namespace lumarc_sys
