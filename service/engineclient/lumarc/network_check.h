// lumarc::NetworkCheck: asks the engine whether the metadata endpoint and
// each data target store can be reached with the configured proxies,
// time-outs and interface filter. No statistics loop.
#pragma once

#include <memory>
#include <mutex>

#include "kit/result.h"
#include "kit/sync.h"
#include "lumarc-sys/lumarc_sys.h"
#include "lumarc/dispatcher.h"
#include "lumarc/params.h"
#include "lumarc/proxy_loop.h"
#include "lumarc/read_op.h"

namespace lumarc {

class NetworkCheck : public NetworkCheckOp {
 public:
  ~NetworkCheck() override { Close(); }
  kit::Result<std::vector<TargetStoreConnectivityResult>> CheckDataConnectivity() override;
  kit::Result<ConnectivityResult> CheckMetaConnectivity() override;
  void Close() override;
  bool ProxyLoopRunning() const { return proxyLoop_ != nullptr; }

 private:
  friend kit::Result<std::shared_ptr<NetworkCheck>> NewNetworkCheck(const NetworkCheckParams& p);
  NetworkCheck(std::unique_ptr<Dispatcher> d, lumarc_sys::NetworkCheck sys) : disp_(std::move(d)), sys_(std::move(sys)) {}

  std::unique_ptr<Dispatcher> disp_;
  std::mutex mu_;  // guards sys_ against Close
  lumarc_sys::NetworkCheck sys_;
  std::unique_ptr<proxyLoopTask> proxyLoop_;
  kit::Once closeOnce_;
};

// Engine log, dispatcher (1, 50, 100, "network_check"), then the engine's
// check. A failure leaves nothing open.
kit::Result<std::shared_ptr<NetworkCheck>> NewNetworkCheck(const NetworkCheckParams& p);

}  // namespace lumarc
