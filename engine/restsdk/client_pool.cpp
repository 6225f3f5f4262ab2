#include "restsdk/client_pool.h"

#include <string>

namespace restsdk::restclient {

infra::Expected<std::unique_ptr<ClientPool>, error::Error> ClientPool::build(qnconnector::client::Builder builder,
                                                                              const RestClientParams& params,
                                                                              std::string_view label) {
  if (builder.client_count == 0)
    return infra::unexpected(error::Error::unknown("the " + std::string(label) +
                                                   " client count is 0: a pool needs at least one client"));
  if (params.nw_filter)
    return infra::unexpected(error::Error::unknown(
        "a network-interface filter needs the interface refresh, which this build does not have"));
  auto clients = builder.build_multiple(std::nullopt);
  if (!clients) return infra::unexpected(error::Error::connector(std::move(clients).error()));
  return std::unique_ptr<ClientPool>(new ClientPool(std::move(builder), std::move(*clients)));
}

ClientPool::ClientPtr ClientPool::select_client() const {
  std::lock_guard lk(mu_);
  const uint64_t n = next_client_.fetch_add(1, std::memory_order_relaxed);
  return clients_[n % clients_.size()];
}

qnconnector::client::HttpStats ClientPool::http_stats() const {
  std::lock_guard lk(mu_);
  qnconnector::client::HttpStats sum;
  for (const auto& c : clients_) {
    const auto s = c->http_stats();
    sum.free_slots += s.free_slots;
    sum.request_bytes += s.request_bytes;
    sum.response_bytes += s.response_bytes;
  }
  return sum;
}

size_t ClientPool::size() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

}  // namespace restsdk::restclient
