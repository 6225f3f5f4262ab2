#pragma once
// The settings a storage-service, object-storage or cache-server client is built with.
// The operation context fills the shared fields and the three time-outs; the meta group
// (service calls) and the data group (pre-signed URL traffic) keep their defaults in
// every operation.

#include <cstdint>
#include <optional>
#include <vector>

#include "definitions/defs.h"
#include "infra/rate_limiter.h"
#include "qnproxy/proxy.h"
#include "restsdk/nwrefresh_utils.h"

namespace restsdk::restclient {

struct RestClientParams {
  std::vector<qnproxy::Proxy> proxies;                                  // in order; None = direct
  std::optional<nwrefresh_utils::NetworkFilterParams> nw_filter;        // none = every interface
  infra::RateLimiter limiter;                                           // shared with every copy
  uint64_t connect_timeout = 0;                                         // ms, 0 = none
  uint64_t meta_timeout = 0;                                            // ms, 0 = none; service calls
  uint64_t meta_client_count = 1;                                       // clients of the REST pool
  uint64_t meta_pool_idle_timeout = 90000;                              // ms
  uint64_t meta_pool_max_idle_per_host = 230;
  uint64_t meta_max_concurrent_requests = 230;                          // request slots per client
  uint64_t data_timeout = 0;                                            // ms, 0 = none; transfers
  uint64_t data_client_count = 1;                                       // clients of the object-storage pool
  uint64_t data_pool_idle_timeout = 20000;                              // ms
  uint64_t data_pool_max_idle_per_host = 500;
  uint64_t data_max_concurrent_requests = 500;
  bool ssl_insecure = false;                                            // no certificate checks
  defs::lumarc::Codec codec = defs::lumarc::Codec::Msgpack;             // body codec of service calls

  static RestClientParams default_() { return RestClientParams{}; }
};

}  // namespace restsdk::restclient
