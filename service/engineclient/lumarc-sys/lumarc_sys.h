// The only code of the service that calls libvelmar's C functions: texts,
// lists and maps turned into the C arguments, the engine's objects in
// move-only handles, its records in wrappers that copy or view their fields,
// and its error records and return codes turned into one error value.
//
// Ownership follows the engine's rules: lists, maps and file stats built here
// are taken over by the export they are handed to; records an answer points to
// stay engine memory until their release call; error records are copied and
// then released.
#pragma once

#include <velmar.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"

namespace lumarc_sys {

using CBuffer = ::Buffer;
using CValue = ::Value;

// Code of errors the binding raises itself.
inline constexpr int64_t kClientErrcode = 400;
// The longest buffer or list the binding hands out a view of.
inline constexpr uint64_t kMaxView = uint64_t{1} << 30;

// ---------------------------------------------------------------------------
// Errors

class LumarcErr : public kit::ErrorValue {
 public:
  LumarcErr(int64_t code, std::string msg, bool abortHint)
      : Errcode(code), Errmsg(std::move(msg)), AbortHint(abortHint) {}
  std::string Text() const override { return Errmsg; }
  const std::string& Error() const { return Errmsg; }

  int64_t Errcode;
  std::string Errmsg;
  bool AbortHint;
};

// 0: no error; otherwise "Lumarc error: <rc>" with the abort hint set.
kit::Error FromErrcode(int64_t rc);
// Copies an engine error record; null or code 0 is no error. The record is
// neither changed nor released.
kit::Error FromErrinfo(const ErrInfo* info);
// FromErrinfo, then the record goes back to the engine.
kit::Error TakeErrinfo(ErrInfo* info);
kit::Error GetParamError(std::string msg, int64_t code);

// ---------------------------------------------------------------------------
// Texts

// A zero-terminated copy on the C heap for one call, freed on every way out.
class CText {
 public:
  CText() = default;
  ~CText();
  CText(CText&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  CText& operator=(CText&& o) noexcept;
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;

  // A text holding a zero byte would reach the engine cut short, so it is
  // refused with code 400. `abortHint` says whether that failure ends the job
  // (session texts) or only the item (paths, sync methods, attribute names).
  // `what` names the argument in the error; the text itself is never quoted.
  static kit::Result<CText> Make(std::string_view s, std::string_view what, bool abortHint);
  const char* get() const { return p_; }

 private:
  char* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Buffers and lists

// A buffer or list record as it may be handed out: a non-zero length needs a
// pointer, fits its capacity and stays within kMaxView.
bool BufferOK(const CBuffer& b);
template <class V>
bool ObjVecOK(const V& v) {
  return v.len == 0 || (v.ptr != nullptr && v.len <= v.cap && v.len <= kMaxView);
}

// The length bytes at the pointer, without a copy; empty for length 0.
// REQUIRES: BufferOK(b) (records are checked once on arrival).
std::span<uint8_t> Slice(const CBuffer& b);
std::string GetString(const CBuffer& b);
std::vector<uint8_t> SliceCopy(const CBuffer& b);

// View of an engine list of `T`s; empty for length 0.
template <class T, class V>
std::span<T> SliceVec(const V& v) {
  if (v.len == 0) return {};
  return {reinterpret_cast<T*>(v.ptr), static_cast<size_t>(v.len)};
}

// The C Buffer record with its operations.
class Buffer {
 public:
  Buffer() : b_{nullptr, 0, 0, 1} {}
  explicit Buffer(const CBuffer& b) : b_(b) {}
  std::span<uint8_t> Slice() const { return lumarc_sys::Slice(b_); }
  std::string GetString() const { return lumarc_sys::GetString(b_); }
  // Refused above the capacity; the length is then kept.
  kit::Error SetLen(uint64_t n);
  uint64_t Len() const { return b_.len; }
  uint64_t Cap() const { return b_.cap; }
  const CBuffer& Raw() const { return b_; }

 private:
  CBuffer b_;
};

// An engine buffer holding a copy of `bytes` (alloc_buf). An answer of another
// length than asked is freed and refused, so a short copy never goes out.
kit::Result<CBuffer> GetBuffer(std::span<const uint8_t> bytes);
kit::Result<CBuffer> GetBuffer(std::string_view bytes);

// Builders: every text is checked and copied before the engine object is
// made, so a refused text leaves nothing behind. The result is taken over by
// the export it is handed to. Texts of these lists are per-item texts.
kit::Result<Vec_String*> NewStrVec(const std::vector<std::string>& texts);
kit::Result<Vec_PathBuf*> NewPathBufVec(const std::vector<std::string>& paths);
kit::Result<Vec_PathBuf*> NewRestorePath(const std::vector<std::string>& paths);
Vec_u64* NewU64Vec(const std::vector<uint64_t>& numbers);
kit::Result<HashMap_String__Vec_u8*> NewStringVecMap(const std::map<std::string, std::string>& entries);
HashMap_String__AttrValue* NewAttributeMap();
kit::Error AddAttributeInMap(HashMap_String__AttrValue* map, std::string_view attrId, std::string_view attrBuf,
                             std::string_view encrypt);
kit::Result<FileStatInput*> NewFileStats(uint64_t duSize, int64_t mtime, uint64_t size, uint64_t prevDusize,
                                         int64_t prevMtime, uint64_t prevSize, std::string_view statAttr);

// A file stat as the service holds it; built into an engine record only once
// every text of the call was accepted.
struct FileStat {
  uint64_t DuSize = 0;
  int64_t Mtime = 0;
  uint64_t Size = 0;
  uint64_t PrevDusize = 0;
  int64_t PrevMtime = 0;
  uint64_t PrevSize = 0;
  std::string StatAttr;
};

// ---------------------------------------------------------------------------
// Response record

class Value {
 public:
  Value() : v_{} {}
  explicit Value(const CValue& v) : v_(v) {}
  uint64_t Reqid() const { return v_.reqid; }
  lumarc_sys::Buffer Buffer() const { return lumarc_sys::Buffer(v_.buf); }
  ::Backup* Backup() const { return v_.backup_ptr; }
  ::BackupFile* BackupFile() const { return v_.file_ptr; }
  ::Read* Read() const { return v_.read_ptr; }
  ::Restore* Restore() const { return v_.restore_ptr; }
  ::CachedRead* CachedRead() const { return v_.cached_read_ptr; }
  ::NetworkCheck* NetworkCheck() const { return v_.network_check_ptr; }
  ::ErrInfo* ErrInfo() const { return v_.err_ptr; }
  ::StartSnapInfo* StartSnapInfo() const { return v_.start_snap_ptr; }
  ::CommitSnapInfo* CommitSnapInfo() const { return v_.commit_snap_ptr; }
  const ::EstimateStatsObj& EstimateStats() const { return v_.est_ptr; }
  ::ObjCtx* Object() const { return v_.obj_ptr; }
  ::BlockInfo* BlockInfo() const { return v_.binfo_ptr; }
  ::ObjectInfo* ObjectInfo() const { return v_.oinfo_ptr; }
  const ::QnObjVec& QnObjVec() const { return v_.qn_obj_vec_ptr; }
  const ::QnObj& QnObj() const { return v_.qn_obj_ptr; }
  const ::PaginatedAttrVec& PaginatedAttrVec() const { return v_.paginated_attr_vec; }
  ::AttributesInfo* AttributesInfo() const { return v_.attrinfo_ptr; }
  ::ObjectReceiver* QnObjReceiver() const { return v_.object_receiver_ptr; }
  ::CProxyAuthToken* ProxyAuthToken() const { return v_.proxy_auth_token; }
  ::ConnectivityInfo* ConnectivityInfo() const { return v_.connectivity_ptr; }
  const ::TargetStoreConnectivityInfoVec& TargetStoreResults() const { return v_.target_store_results; }
  uint64_t UpdatedCksumBufLen() const { return v_.updated_cksumbuf_len; }
  bool DropMap() const { return v_.drop_map; }
  bool IsDispatcherShutdown() const { return v_.dispatcher_shutdown; }
  const CValue& Raw() const { return v_; }
  CValue& Raw() { return v_; }

 private:
  CValue v_;
};

// Checks every buffer and list the record carries; code 400 when one could
// not be viewed safely.
kit::Error CheckValue(const CValue& v);
// Gives back every engine record an unwanted answer carries that needs no
// session handle to release (texts, snapshot records, listings, error record).
void ReleaseValue(const CValue& v);

// ---------------------------------------------------------------------------
// Handles

// One engine object by pointer; moved, never copied.
template <class T>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T* p) : p_(p) {}
  Handle(Handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    p_ = std::exchange(o.p_, nullptr);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 protected:
  T* release() { return std::exchange(p_, nullptr); }
  T* p_ = nullptr;
};

class Dispatcher : public Handle<::Dispatcher> {
 public:
  using Handle::Handle;
  // Blocks until the engine has an answer. The record is checked on arrival:
  // a broken one comes with an error of code 400 and still has to be given
  // back by its release call.
  std::pair<Value, kit::Error> Response() const;
  void Shutdown() const;
  // Releases the engine dispatcher and clears the handle.
  void Close();
  // Answers waiting in the engine's queue; 0 without a handle or on failure.
  uint64_t IpcChannelLen() const;
};

kit::Result<Dispatcher> NewDispatcher(uint32_t ioThreads, uint32_t blockingThreads, uint32_t cap, uint64_t jobid,
                                      std::string_view operation);

// Calls made into the engine so far (one relaxed counter for the process):
// the session operations, the requests' submits and the answers read.
void CountEngineCall();
int64_t EngineCalls();

// Listing by the old exports is not offered.
kit::Error ListObjectsRefused(std::string_view which);

// Listing over either session kind. Only ListObjectsWithAttr reaches the
// engine; the older two listings are refused with a clear error.
class ListObjectsSysOp {
 public:
  virtual ~ListObjectsSysOp() = default;
  kit::Error ListObjects(uint64_t, const Dispatcher&, std::string_view, std::string_view, std::string_view, bool,
                         int64_t, const std::vector<std::string>&, bool, bool) const {
    return ListObjectsRefused("ListObjects");
  }
  kit::Error ListObjectsV2(uint64_t, const Dispatcher&, std::string_view, std::string_view, std::string_view, bool,
                           int64_t, const std::vector<std::string>&, bool, bool) const {
    return ListObjectsRefused("ListObjectsV2");
  }
  virtual kit::Error ListObjectsWithAttr(uint64_t reqid, const Dispatcher& d, std::string_view snapshotID,
                                         std::string_view path, std::string_view cookie, bool mapRebuild,
                                         int64_t limit, const std::vector<std::string>& includeAttrs, bool recurse,
                                         bool fetchUncommittedObjs) const = 0;
};

// One attribute value as the service holds it.
struct AttrValue {
  std::string AttrBuf;
  std::string Encrypt;
};
using AttrMap = std::map<std::string, AttrValue>;
using BytesMap = std::map<std::string, std::string>;

// An attribute map holding `attrs`; every text and buffer is made before the
// map, so a refusal leaves nothing behind. Taken over by the export it goes to.
kit::Result<HashMap_String__AttrValue*> NewAttributeMapFrom(const AttrMap& attrs);

// A running checksum; consumed by FinishCheckSumSys.
class ChecksumObjSys : public Handle<::ChecksumObj> {
 public:
  using Handle::Handle;
  // The engine reads `buffer` after the call returned: the caller keeps it
  // alive and unchanged until the answer for `reqid` arrived. An empty span is
  // refused, since the engine would read from a null address.
  kit::Error UpdateChecksumBufferSys(uint64_t reqid, const Dispatcher& d, const ::Backup* bkp,
                                     std::span<const uint8_t> buffer) const;
  void FinishCheckSumSys(uint64_t reqid, const Dispatcher& d);
};

struct NWInterface {
  std::string Name, IP, Description, ConnectedWifiSSID, FriendlyName;
  bool IsIPv6 = false;
  bool IsWireless = false;
};

class Backup : public Handle<::Backup>, public ListObjectsSysOp {
 public:
  using Handle::Handle;
  void Start(uint64_t reqid, const Dispatcher& d) const;
  kit::Error CommitV3(int64_t customTimeStamp, int64_t utcOffset, const std::vector<std::string>& tags,
                      const BytesMap& eventAttributes, uint64_t reqid, const Dispatcher& d) const;
  void End(uint64_t reqid, const Dispatcher& d, int8_t state) const;
  void AbortBackup(uint64_t reqid, const Dispatcher& d) const;
  void AllocMem(uint64_t reqid, const Dispatcher& d, uint32_t size) const;
  kit::Error StartFile(uint64_t reqid, const Dispatcher& d, std::string_view path, const FileStat& stat,
                       std::string_view syncMethod) const;
  kit::Error BackupBlob(uint64_t reqid, const Dispatcher& d, std::string_view path, const FileStat& stat,
                        std::string_view content, const AttrMap& attrs, const BytesMap& cksums) const;
  // backup_blob with an alloc_mem buffer, which the engine takes over. On a
  // refusal (an error) nothing was called and the buffer is still the caller's.
  kit::Error BackupBlobBuffer(uint64_t reqid, const Dispatcher& d, std::string_view path, const FileStat& stat,
                              const CBuffer& buf, const AttrMap& attrs, const BytesMap& cksums) const;
  kit::Error CreateFolder(uint64_t reqid, const Dispatcher& d, std::string_view path, const FileStat& stat,
                          const AttrMap& attrs, bool skipBatchWait) const;
  kit::Error Delete(uint64_t reqid, const Dispatcher& d, std::string_view path, uint64_t prevSize,
                    uint64_t prevDuSize, int64_t prevMtime, std::string_view syncMethod, const AttrMap& attrs) const;
  kit::Error DeleteFolder(uint64_t reqid, const Dispatcher& d, std::string_view path, uint64_t prevSize,
                          uint64_t prevDuSize, int64_t prevMtime, const AttrMap& attrs) const;
  kit::Error GetCSetAttr(uint64_t reqid, const Dispatcher& d, const std::vector<std::string>& attrlist,
                         std::string_view nextPageToken) const;
  kit::Error SetCSetAttr(uint64_t reqid, const Dispatcher& d, const BytesMap& attrmap) const;
  kit::Error SetSnapshotAttr(uint64_t reqid, const Dispatcher& d, const BytesMap& attrs) const;
  void SetMetaRetryDuration(uint64_t reqid, const Dispatcher& d, uint32_t duration) const;
  void SetDataRetryDuration(uint64_t reqid, const Dispatcher& d, uint32_t duration) const;
  // `hc` is taken over by init_map. The engine has no release call for it, so
  // callers check the attribute ids (TextsOK) before building it.
  kit::Error InitMap(uint64_t reqid, const Dispatcher& d, ::HCacheType* hc, const std::vector<std::string>& includeAttrs,
                     bool forceSMAPDownload) const;
  kit::Error GetHCFileName(uint64_t reqid, const Dispatcher& d, std::string_view path) const;
  kit::Error RebuildFileHC(uint64_t reqid, const Dispatcher& d, std::string_view path) const;
  kit::Error ListObjectsWithAttr(uint64_t reqid, const Dispatcher& d, std::string_view snapshotID,
                                 std::string_view path, std::string_view cookie, bool mapRebuild, int64_t limit,
                                 const std::vector<std::string>& includeAttrs, bool recurse,
                                 bool fetchUncommittedObjs) const override;

  void Pause() const;
  void Resume() const;
  void RefreshBwlimit(uint64_t bwlimit) const;
  // The chosen sync method, copied; the engine buffer goes back at once.
  kit::Result<std::string> GetSyncMethod(std::string_view path, const FileStat& stat,
                                         std::string_view prevSyncMethod, bool noBlob) const;
  ::BackupStats* GetStats() const;
  void FreeBkpStatsPtr(::BackupStats* s) const;
  ::NWInterfaceInfo* GetMetaAdapterInfo() const;
  ::NWInterfaceInfo* GetDataAdapterInfo() const;
  void FreeNetworkAdapterInfo(::NWInterfaceInfo* i) const;
  // Interface names in use, in the engine's order; the list goes back first.
  kit::Result<std::vector<std::string>> GetInUseNWInterfaceStats() const;
  // Sync method to deduplicated size; a name seen twice keeps its last size.
  kit::Result<std::map<std::string, uint64_t>> GetProbeDedupedSyncMethodMap() const;
  uint64_t GetMaxSmallAttrSize() const;
  ::BackupState* GetState() const;
  kit::Result<ChecksumObjSys> GetNewChecksumObjSys(std::string_view hashalgo) const;

  void FreeMem(const CBuffer& buf) const;
  void FreeBuffer(const CBuffer& buf) const;
  void FreeStartSnapShotInfo(::StartSnapInfo* s) const;
  void FreeCommitSnapShotInfo(::CommitSnapInfo* c) const;
  void Close();
};

// The interface record as texts; the record stays the caller's to give back.
NWInterface ReadNWInterface(const ::NWInterfaceInfo* i);
void FreeBackupStatePtr(::BackupState* s);

class BackupFile : public Handle<::BackupFile> {
 public:
  using Handle::Handle;
  // The buffer goes to the engine whatever the answer.
  kit::Error Write(const Dispatcher& d, uint64_t off, const CBuffer& buf, bool cloudOnly) const;
  kit::Error WriteAttributes(const Dispatcher& d, const AttrMap& attrs) const;
  kit::Error Commit(uint64_t reqid, const Dispatcher& d, const FileStat& stat) const;
  // Consumes the handle.
  void Close(uint64_t reqid, const Dispatcher& d);
};

// ---------------------------------------------------------------------------
// Engine log

// Rotation choice of a file sink; taken over by GetFileLogger. The engine has
// no release call for it, so one is made only right before its sink.
class RollingType : public Handle<::RollingType> {
 public:
  using Handle::Handle;
  ::RollingType* Take() { return release(); }
};
// A log sink; taken over by InitLogger.
class LoggerType : public Handle<::LoggerType> {
 public:
  using Handle::Handle;
  ::LoggerType* Take() { return release(); }
};

RollingType GetDailyRolling();
// Size in MiB. A size of 0 would stop the engine's process, so it is refused.
kit::Result<RollingType> GetSizeRolling(uint32_t size, uint32_t maxFiles);
// A refused text leaves `rollingType` unused, and the engine cannot take it
// back: callers check the texts with TextsOK before building the rolling.
kit::Result<LoggerType> GetFileLogger(std::string_view logBasePath, std::string_view logFolderName,
                                      std::string_view logFileName, RollingType rollingType);
LoggerType GetStdoutLogger();
// Starts or updates the process-wide engine log; the sink is consumed.
kit::Error InitLogger(std::string_view filter, bool useLocalTimeStamp, LoggerType loggerType);

// The first refusal CText::Make would give for any of `texts`.
kit::Error TextsOK(std::initializer_list<std::string_view> texts, std::string_view what, bool abortHint);

// ---------------------------------------------------------------------------
// Read session, restore and cached read

class Read : public Handle<::Read>, public ListObjectsSysOp {
 public:
  using Handle::Handle;
  kit::Error Lookup(uint64_t reqid, const Dispatcher& d, std::string_view path,
                    const std::vector<std::string>& includeAttrs) const;
  // The read export has no fetch-uncommitted argument: the flag is dropped.
  kit::Error ListObjectsWithAttr(uint64_t reqid, const Dispatcher& d, std::string_view snapshotID,
                                 std::string_view path, std::string_view cookie, bool mapRebuild, int64_t limit,
                                 const std::vector<std::string>& includeAttrs, bool recurse,
                                 bool fetchUncommittedObjs) const override;
  // The parameter objects are taken over.
  void InitRestore(uint64_t reqid, const Dispatcher& d, ::RestoreParams* params) const;
  void InitCache(uint64_t reqid, const Dispatcher& d, ::CacheParams* params) const;
  void End(uint64_t reqid, const Dispatcher& d, int8_t state) const;
  void Done() const;
  ::ReadStats* GetStats() const;
  void FreeReadStatsPtr(::ReadStats* s) const;
  // Gives back one listed object record, with no write error.
  void DoneObject(const ::QnObj& obj) const;
  // Clears the handle too, so a second close cannot reach the engine.
  void Close();
};

class Restore : public Handle<::Restore> {
 public:
  using Handle::Handle;
  kit::Error Start(uint64_t reqid, const Dispatcher& d, const std::vector<std::string>& paths,
                   const std::vector<std::string>& includeAttrs, const std::vector<std::string>& excludeAttrs) const;
  kit::Error Estimate(uint64_t reqid, const Dispatcher& d, const std::vector<std::string>& paths,
                      const std::vector<uint64_t>& estimateDistributionKeys) const;
  void GetCheckpointFileName(uint64_t reqid, const Dispatcher& d) const;
  void Abort() const;
  void FreeBuffer(const CBuffer& buf) const;
  // Consumes the handle.
  void Close(uint64_t reqid, const Dispatcher& d);
};

// One object of the restore tree.
class Object : public Handle<::ObjCtx> {
 public:
  using Handle::Handle;
  void NextObject(uint64_t reqid, const Dispatcher& d) const;
  void NextBlock(uint64_t reqid, const Dispatcher& d) const;
  void NextAttribute(uint64_t reqid, const Dispatcher& d) const;
  void FolderInitDone(uint64_t reqid, const Dispatcher& d) const;
  // Hands the block's buffer back; `binfo` stays the caller's for UpdateBlockCkpt.
  kit::Error FreeBlockMem(uint64_t reqid, const Dispatcher& d, const CBuffer& buf, const ::BlockInfo* binfo) const;
  // `binfo` is consumed.
  void UpdateBlockCkpt(uint64_t reqid, const Dispatcher& d, bool writeError, ::BlockInfo* binfo) const;
  void DoneAttribute(::AttributesInfo* attrInfo) const;
  // Consumes the handle and `oinfo`.
  void DoneObject(uint64_t reqid, const Dispatcher& d, ::ObjectInfo* oinfo, bool writeError);
};

class CachedRead : public Handle<::CachedRead> {
 public:
  using Handle::Handle;
  // Consumes the handle.
  void Close(uint64_t reqid, const Dispatcher& d);
};

// Stream of listed objects of a map rebuild.
class QnObjReceiver : public Handle<::ObjectReceiver> {
 public:
  using Handle::Handle;
  void NextObject(uint64_t reqid, const Dispatcher& d) const;
  // The engine offers a release call; the stream handle goes back once read.
  void Close();
};

// ---------------------------------------------------------------------------
// Network check

class NetworkCheck : public Handle<::NetworkCheck> {
 public:
  using Handle::Handle;
  void CheckMeta(uint64_t reqid, const Dispatcher& d) const;
  void CheckData(uint64_t reqid, const Dispatcher& d) const;
  void FreeConnectivityInfo(::ConnectivityInfo* c) const;
  void FreeTargetStoreResults(const ::TargetStoreConnectivityInfoVec& r) const;
  void Close();
};

// Proxy tokens: asked for through a parameter object's exchange point.
void GetProxyAuthToken(uint64_t reqid, const Dispatcher& d, ::ProxyAuthHandler* h);
// `cproxy` is consumed; the tokens are secrets and never appear in an error.
kit::Error SetProxyAuthToken(uint64_t reqid, const Dispatcher& d, ::ProxyAuthHandler* h, ::CProxyAuthToken* cproxy,
                             std::string_view responseToken, std::string_view gssapiToken, std::string_view cookie);


}  // namespace lumarc_sys
