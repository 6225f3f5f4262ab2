#include "restsdk/client_pool.h"

#include <string>

#include "restsdk/nw_refresh.h"

namespace restsdk::restclient {

infra::Expected<std::unique_ptr<ClientPool>, error::Error> ClientPool::build(qnconnector::client::Builder builder,
                                                                              const RestClientParams& params,
                                                                              std::string_view label) {
  if (builder.client_count == 0)
    return infra::unexpected(error::Error::unknown("the " + std::string(label) +
                                                   " client count is 0: a pool needs at least one client"));
  if (params.nw_filter) {
    auto refresh = std::make_shared<const nwrefresh_utils::NWRefreshInterfaces>(*params.nw_filter, builder);
    auto clients = refresh->get_client_pool_blocking(0);
    if (!clients) return infra::unexpected(std::move(clients).error());
    if (clients->empty()) return infra::unexpected(error::Error::nw_interface_unavailable());
    return std::unique_ptr<ClientPool>(new ClientPool(std::move(builder), std::move(*clients), std::move(refresh)));
  }
  auto clients = builder.build_multiple(std::nullopt);
  if (!clients) return infra::unexpected(error::Error::connector(std::move(clients).error()));
  return std::unique_ptr<ClientPool>(new ClientPool(std::move(builder), std::move(*clients), nullptr));
}

ClientPool::ClientPool(qnconnector::client::Builder b, std::vector<ClientPtr> clients,
                       std::shared_ptr<const nwrefresh_utils::NWRefreshInterfaces> refresh)
    : builder_(std::move(b)), list_(std::make_shared<nwrefresh_utils::ClientList>()), refresh_(std::move(refresh)) {
  list_->clients = std::move(clients);
}

ClientPool::ClientPtr ClientPool::select_client() const {
  std::lock_guard lk(list_->mu);
  const uint64_t n = next_client_.fetch_add(1, std::memory_order_relaxed);
  return list_->clients[n % list_->clients.size()];
}

qnconnector::client::HttpStats ClientPool::http_stats() const {
  std::lock_guard lk(list_->mu);
  qnconnector::client::HttpStats sum;
  for (const auto& c : list_->clients) {
    const auto s = c->http_stats();
    sum.free_slots += s.free_slots;
    sum.request_bytes += s.request_bytes;
    sum.response_bytes += s.response_bytes;
  }
  return sum;
}

size_t ClientPool::size() const {
  std::lock_guard lk(list_->mu);
  return list_->clients.size();
}

void ClientPool::report_error(const error::Error& err, std::string uniq_id, std::string_view label,
                              uint64_t seq_id) const {
  if (!refresh_) return;  // unbound: no interface to replace
  nwrefresh_utils::start_report_error_for_interface(refresh_, err, std::move(uniq_id), list_, std::string(label),
                                                    seq_id);
}

}  // namespace restsdk::restclient
