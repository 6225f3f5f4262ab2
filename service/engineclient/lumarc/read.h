// lumarc::Read, the service's handle on one engine read of a snapshot, and
// what hangs on it: the restore operation and its tree objects, the cached
// read and the listing.
//
//   auto r = lumarc::NewRead(params);               // dispatcher "restore", session, loops
//   auto rs = (*r)->InitRestore(restoreParams);
//   auto root = (*rs)->Start({paths, {"*"}, {}});
//   // walk: NextAttribute / FolderInitDone / NextObject / NextBlock ... Done
//   (*rs)->Close(); (*r)->End(state); (*r)->Close();
//
// Every engine object the walk hands out goes back exactly once: objects by
// Done, block buffers by FreeMem, block records by CleanupAndCheckpoint,
// attribute records inside NextAttribute. What was given back is cleared, so
// a later use is refused with 400 and never reaches the engine.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"
#include "kit/sync.h"
#include "lumarc-sys/lumarc_sys.h"
#include "lumarc/dispatcher.h"
#include "lumarc/listing.h"
#include "lumarc/params.h"
#include "lumarc/proxy_loop.h"
#include "lumarc/read_op.h"
#include "lumarc/stats.h"

namespace lumarc {

// The dispatcher and the engine read handle, shared by the session and all it
// hands out. Calls with the handle hold `mu` shared; Close takes it once.
class readCore {
 public:
  readCore(std::unique_ptr<Dispatcher> d, lumarc_sys::Read r, std::shared_ptr<::logger::Logger> log)
      : disp(std::move(d)), log(std::move(log)), sys_(std::move(r)) {}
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
  // close_read; later calls with the handle are refused.
  void closeHandle();
  static kit::Error sessionClosed();

  std::unique_ptr<Dispatcher> disp;
  std::shared_ptr<::logger::Logger> log;

 private:
  std::shared_mutex mu_;
  lumarc_sys::Read sys_;
};

class Read : public ReadOp {
 public:
  ~Read() override { Close(); }
  void Close() override;
  void Done() override;
  kit::Error End(int8_t state) override;
  std::shared_ptr<ListObjectsOp> GetListObjectsOp() override;
  ReadStats GetStats() override;
  kit::Result<std::unique_ptr<CachedReadOp>> InitCache(const CacheParams& p) override;
  kit::Result<std::unique_ptr<RestoreOp>> InitRestore(const RestoreParams& p) override;
  kit::Result<QnObjInfo> Lookup(const std::string& path, const std::vector<std::string>& includeAttrs) override;

  Dispatcher& Disp() { return *core_->disp; }
  // Whether the proxy-token loop runs.
  bool ProxyLoopRunning() const { return proxyLoop_ != nullptr; }

 private:
  friend kit::Result<std::shared_ptr<Read>> NewRead(const ReadParams& p);
  explicit Read(std::shared_ptr<readCore> core) : core_(std::move(core)) {}

  std::shared_ptr<readCore> core_;
  std::unique_ptr<statsCollector> statsCollector_;
  std::unique_ptr<proxyLoopTask> proxyLoop_;
  kit::Once closeOnce_;
};

// Opens a read session: engine log, dispatcher "restore", then the engine
// read. A failure leaves nothing open.
kit::Result<std::shared_ptr<Read>> NewRead(const ReadParams& p);

}  // namespace lumarc
