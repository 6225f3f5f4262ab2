#include "restsdk/restclient.h"

#include "infra/logger.h"

namespace restsdk::restclient {

infra::Expected<std::unique_ptr<RestClient>, error::Error> RestClient::new_(std::string host, RestClientParams params) {
  VLOG_INFO("restsdk::restclient")
      .message("new rest client")
      .field("base_url", host)
      .field("connect_timeout", params.connect_timeout)
      .field("meta_timeout", params.meta_timeout);
  auto b = qnconnector::client::Client::builder();
  b.ssl_insecure = params.ssl_insecure;
  b.proxy(params.proxies);
  b.http1_only = false;
  b.limiter(params.limiter);
  b.connect_timeout = params.connect_timeout;
  b.request_timeout = params.meta_timeout;
  b.pool_idle_timeout = params.meta_pool_idle_timeout;
  b.pool_max_idle_per_host = static_cast<size_t>(params.meta_pool_max_idle_per_host);
  b.max_concurrent_requests = static_cast<size_t>(params.meta_max_concurrent_requests);
  b.client_count = params.meta_client_count;
  auto pool = ClientPool::build(std::move(b), params, "meta");
  if (!pool) return infra::unexpected(std::move(pool).error());
  return std::unique_ptr<RestClient>(new RestClient(std::move(host), std::move(*pool), params.codec));
}

void RestClient::report_error(const error::Error&, std::string, uint64_t) const {
  // Pools are unbound until the interface refresh exists; an unbound pool has nothing to replace.
}

}  // namespace restsdk::restclient
