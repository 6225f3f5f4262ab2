// Handlers of the network-check commands: open a check, ping the control service, probe
// the data targets. Each check command runs on its own share of the check.

#include <utility>

#include "arg_objects.h"
#include "handlers.h"
#include "infra/runtime.h"
#include "syncer/network_check/network_check.h"

namespace syncer_ipc {

using syncer::error::Error;

boost::asio::awaitable<HandlerResult> handle(cmd::NewNetworkCheck c) {
  if (!c.params || !c.runtime) co_return infra::unexpected(Error::unknown("NewNetworkCheck without parameters"));
  auto nc = syncer::network_check::NetworkCheck::new_(*c.runtime, c.params->v);
  if (!nc) co_return infra::unexpected(std::move(nc).error());
  co_return IpcCmdRsp{rsp::NewNetworkCheck{NetworkCheckRef(std::move(*nc))}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::NetworkCheckMeta c) {
  if (!c.nc) co_return infra::unexpected(not_available(cmd::NetworkCheckMeta::kName));
  auto nc = std::move(c.nc);
  auto err = co_await nc->check_meta();
  co_return IpcCmdRsp{rsp::NetworkCheckMeta{std::move(err)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::NetworkCheckData c) {
  if (!c.nc) co_return infra::unexpected(not_available(cmd::NetworkCheckData::kName));
  auto nc = std::move(c.nc);
  auto r = co_await nc->check_data();
  if (!r) co_return infra::unexpected(std::move(r).error());
  rsp::NetworkCheckData out;
  out.targets.reserve(r->size());
  for (auto& t : *r)
    out.targets.push_back({std::move(t.url), std::string(syncer::network_check::to_str(t.store_type)), std::move(t.error)});
  co_return IpcCmdRsp{std::move(out)};
}

}  // namespace syncer_ipc
