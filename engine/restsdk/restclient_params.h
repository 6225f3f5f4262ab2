#pragma once
// The settings a storage-service, object-storage or cache-server client is built with.
// The operation context fills the fields below; the REST client adds its own, with
// defaults the context leaves alone.

#include <cstdint>
#include <optional>
#include <vector>

#include "infra/rate_limiter.h"
#include "qnproxy/proxy.h"
#include "restsdk/nwrefresh_utils.h"

namespace restsdk::restclient {

struct RestClientParams {
  std::vector<qnproxy::Proxy> proxies;                                  // in order; None = direct
  std::optional<nwrefresh_utils::NetworkFilterParams> nw_filter;        // none = every interface
  infra::RateLimiter limiter;                                           // shared with every copy
  uint64_t connect_timeout = 0;                                         // ms, 0 = none
  uint64_t meta_timeout = 0;                                            // ms, 0 = none
  uint64_t data_timeout = 0;                                            // ms, 0 = none
  bool ssl_insecure = false;                                            // no certificate checks
  bool codec_json = false;                                              // JSON bodies, else MessagePack

  static RestClientParams default_() { return RestClientParams{}; }
};

}  // namespace restsdk::restclient
