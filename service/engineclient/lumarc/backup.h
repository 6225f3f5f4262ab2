// lumarc::Backup, the service's handle on one engine backup session, with the
// objects that hang on it: engine buffers, backup files, checksum objects and
// the map-rebuild stream.
//
//   auto b = lumarc::NewBackup(params);          // dispatcher, session, stats loop
//   auto snap = (*b)->Start();
//   auto f = (*b)->StartFile(path, stat, syncMethod);
//   auto buf = (*b)->AllocMem(size);              // fill (*buf)->Capacity(), then SetLen(n)
//   (*f)->Write(0, std::move(*buf));              // the buffer is the engine's now
//   (*f)->Commit(stat); (*f)->Close();
//   (*b)->CommitV3(...); (*b)->End(state); (*b)->Close();
//
// Every engine buffer goes back exactly once, on every path: handed to the
// engine, returned with free_mem, or (a buffer dropped unhanded) returned by
// its destructor. No engine call is made with the session's handle after
// Close released it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"
#include "lumarc-sys/lumarc_sys.h"
#include "lumarc-sys/params.h"
#include "lumarc/backup_op.h"
#include "lumarc/conflict_check.h"
#include "lumarc/dispatcher.h"
#include "lumarc/listing.h"
#include "lumarc/params.h"
#include "lumarc/proxy_loop.h"
#include "lumarc/stats.h"

namespace lumarc {

// What the session's objects share: the dispatcher and the engine handle.
// Engine calls with the handle hold `mu` shared; Close takes it once to
// release the handle, so no call reaches the engine with a released handle.
class backupCore {
 public:
  backupCore(std::unique_ptr<Dispatcher> d, lumarc_sys::Backup b) : disp(std::move(d)), sys_(std::move(b)) {}
  backupCore(const backupCore&) = delete;
  backupCore& operator=(const backupCore&) = delete;

  // Runs f(handle) unless the handle was released; then a client error.
  // f returns nothing or a kit::Error.
  template <class F>
  kit::Error engine(F&& f) {
    std::shared_lock l(mu_);
    if (!sys_) return sessionClosed();
    lumarc_sys::CountEngineCall();
    if constexpr (std::is_void_v<decltype(f(sys_))>) {
      f(sys_);
      return nullptr;
    } else {
      kit::Error e = f(sys_);
      if (!e || dynamic_cast<const LumarcError*>(e.Get())) return e;
      return FromLumarcSysErr(e);
    }
  }
  // Returns an alloc_mem buffer of this session (nothing once closed).
  void freeMem(const lumarc_sys::CBuffer& b);
  // Releases the engine handle (close_backup); later engine calls are refused.
  void closeHandle();
  static kit::Error sessionClosed();

  std::unique_ptr<Dispatcher> disp;
  std::atomic<bool> started{false};

 private:
  std::shared_mutex mu_;
  lumarc_sys::Backup sys_;
};

// An alloc_mem buffer. Dropped without being handed over, it goes back to
// its own session.
class Buffer : public BufferOp {
 public:
  Buffer(std::shared_ptr<backupCore> core, const lumarc_sys::CBuffer& b) : core_(std::move(core)), buf_(b) {}
  ~Buffer() override;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  kit::Error SetLen(uint64_t n) override;
  std::span<uint8_t> Slice() override { return buf_.Slice(); }
  std::span<uint8_t> Capacity() override;
  std::string GetString() override { return buf_.GetString(); }

  const backupCore* Owner() const { return core_.get(); }
  // The record, which the caller now hands over; the buffer no longer returns it.
  lumarc_sys::CBuffer Take();

 private:
  std::shared_ptr<backupCore> core_;
  lumarc_sys::Buffer buf_;
  bool owned_ = true;
};

// One open engine file.
class BackupFile : public BackupFileOp {
 public:
  struct State {
    std::shared_ptr<backupCore> core;
    lumarc_sys::BackupFile sys;
  };
  explicit BackupFile(std::shared_ptr<State> s) : s_(std::move(s)) {}

  void Close() override;
  kit::Error Commit(const FileStat& stat) override;
  kit::Error Write(uint64_t offset, BufferPtr buf) override;
  kit::Error WriteAttributes(const AttrMap& attrs) override;

 private:
  std::shared_ptr<State> s_;
};

// A running engine checksum. One caller at a time.
class ChecksumObj : public ChecksumOp {
 public:
  ChecksumObj(std::shared_ptr<backupCore> core, HashAlgo algo, lumarc_sys::ChecksumObjSys sys)
      : core_(std::move(core)), hashalgo_(algo), sys_(std::move(sys)) {}
  int Size() override;
  std::pair<std::string, kit::Error> Sum(std::string_view prefix) override;
  std::pair<uint64_t, kit::Error> Write(std::span<const uint8_t> p) override;

 private:
  std::shared_ptr<backupCore> core_;
  HashAlgo hashalgo_;
  lumarc_sys::ChecksumObjSys sys_;  // absent once Sum ran
};

// Seconds to the engine's milliseconds, saturating at the largest 32-bit value.
uint32_t retryDurationMS(uint32_t seconds);

class Backup : public BackupOp {
 public:
  ~Backup() override { Close(); }

  kit::Error Abort() override;
  kit::Result<BufferPtr> AllocMem(uint32_t size) override;
  kit::Error BackupBlobV2(BufferPtr buf, const std::string& path, const FileStat& stat, const AttrMap& attrs,
                          const std::map<HashAlgo, std::string>* cksums) override;
  void Close() override;
  kit::Result<CommitSnapInfo> CommitV3(int64_t customTimeStamp, int64_t utcOffset,
                                       const std::vector<std::string>& tags,
                                       const std::map<std::string, std::string>& eventAttrs) override;
  kit::Error CreateFolderV2(const std::string& path, const FileStat& stat, const AttrMap& attrs,
                            bool skipBatchWait) override;
  kit::Error Delete(const std::string& path, uint64_t prevSize, uint64_t prevDuSize, int64_t prevMtime,
                    const std::string& syncMethod, const AttrMap& attrs) override;
  kit::Error DeleteFolder(const std::string& path, uint64_t prevSize, uint64_t prevDuSize, int64_t prevMtime,
                          const AttrMap& attrs) override;
  kit::Error End(int8_t state) override;
  void FreeMem(BufferPtr buf) override;
  kit::Result<AttrInfoVec> GetCSetAttr(const std::vector<std::string>& attrList,
                                       const std::string& nextPageToken) override;
  std::shared_ptr<ConflictCheckOp> GetConflictCheckOp() override;
  NetworkAdapterInfo GetDataAdapterInfo() override;
  kit::Result<std::string> GetHCFileName(const std::string& path) override;
  std::shared_ptr<ListObjectsOp> GetListObjectsOp() override;
  kit::Result<uint64_t> GetMaxSmallAttrSize() override;
  NetworkAdapterInfo GetMetaAdapterInfo() override;
  kit::Result<std::unique_ptr<ChecksumOp>> GetNewChecksumOp(HashAlgo algo) override;
  BackupState GetState() override;
  BackupStats GetStats() override;
  kit::Result<std::string> GetSyncMethod(const std::string& path, const FileStat& stat,
                                         const std::string& prevSyncMethod, bool noBlob) override;
  kit::Result<InitMapResult> InitMap(const HCache& hc, const std::vector<std::string>& includeAttrs,
                                     bool forceDownload) override;
  void Pause() override;
  kit::Result<std::string> RebuildFileHC(const std::string& path) override;
  void RefreshBwlimit(uint64_t limit, DataRate unit) override;
  void Resume() override;
  kit::Error SetCSetAttr(const std::map<std::string, std::string>& attrMap) override;
  kit::Error SetDataRetryDuration(uint32_t seconds) override;
  kit::Error SetMetaRetryDuration(uint32_t seconds) override;
  kit::Error SetSnapshotAttrV2(const std::map<std::string, std::string>& attrs) override;
  kit::Result<StartSnapInfo> Start() override;
  kit::Result<std::unique_ptr<BackupFileOp>> StartFile(const std::string& path, const FileStat& stat,
                                                       const std::string& syncMethod) override;

  // The checker's counters; zeros with ChanLen 10 before the first checker.
  conflictchecker::Stats conflictCheckerStats();
  // Whether the proxy-token loop runs (both token providers were given).
  bool ProxyLoopRunning() const { return proxyLoop_ != nullptr; }
  Dispatcher& Disp() { return *core_->disp; }

 private:
  friend kit::Result<std::shared_ptr<Backup>> NewBackup(const BackupParams& p);
  Backup(std::shared_ptr<backupCore> core, uint64_t failedOpLimit, std::shared_ptr<::logger::Logger> log)
      : core_(std::move(core)), failedOpLimit_(failedOpLimit), log_(std::move(log)) {}
  void initAndStartStatsCollector();
  std::string collectStats();
  void shutdownConflictChecker();
  kit::Error endWith(const std::shared_ptr<LumarcRequest>& req, const char* op);

  std::shared_ptr<backupCore> core_;
  std::shared_ptr<conflictChecker> cc_;  // under ccMutex_
  uint64_t failedOpLimit_;
  std::mutex ccMutex_;
  std::unique_ptr<statsCollector> statsCollector_;
  std::shared_ptr<::logger::Logger> log_;
  std::unique_ptr<proxyLoopTask> proxyLoop_;
  kit::Once closeOnce_;
};

// Opens an engine backup session: engine log, dispatcher "backup", then the
// session with the filled parameters. A failure leaves nothing open.
kit::Result<std::shared_ptr<Backup>> NewBackup(const BackupParams& p);

// close_cached_read through a read session's dispatcher; the handle is consumed.
kit::Error CloseCachedRead(Dispatcher& d, lumarc_sys::CachedRead h);

}  // namespace lumarc
