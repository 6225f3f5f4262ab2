#include "syncer/context/clients.h"

#include <mutex>

#include "infra/debugfmt.h"

namespace syncer::context {

namespace {
std::mutex g_factory_mu;
std::shared_ptr<ClientFactory> g_factory;
}  // namespace

std::string HttpClientStats::debug() const {
  return infra::debugfmt::Record("HttpClientStats")
      .field("available_permits", available_permits)
      .field("req_bytes", req_bytes)
      .field("rsp_bytes", rsp_bytes)
      .finish();
}

std::shared_ptr<ClientFactory> default_client_factory() {
  std::lock_guard lk(g_factory_mu);
  return g_factory;
}

void set_default_client_factory(std::shared_ptr<ClientFactory> f) {
  std::lock_guard lk(g_factory_mu);
  g_factory = std::move(f);
}

}  // namespace syncer::context
