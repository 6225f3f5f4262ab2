#pragma once
// The cache-server status record of an operation.

#include <cstdint>
#include <string>

#include "infra/debugfmt.h"

namespace infra::stats {

struct CacheStatus {
  bool kw_configured = false;
  bool kw_connected = false;
  int64_t kw_disconnect_error_code = 0;
  bool kw_fall_back_enabled = false;
  bool fall_back_to_cloud_occurred = false;

  std::string debug() const {
    return debugfmt::Record("CacheStatus")
        .field("kw_configured", kw_configured)
        .field("kw_connected", kw_connected)
        .field("kw_disconnect_error_code", kw_disconnect_error_code)
        .field("kw_fall_back_enabled", kw_fall_back_enabled)
        .field("fall_back_to_cloud_occurred", fall_back_to_cloud_occurred)
        .finish();
  }
};

}  // namespace infra::stats
