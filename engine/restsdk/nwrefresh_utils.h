#pragma once
// The network-interface filter an operation is given: which interfaces (by name
// or Wi-Fi network name) may carry its connections. A plain record here; the
// REST client's interface refresh reads it.

#include <cstdint>
#include <string>
#include <vector>

#include "infra/debugfmt.h"

namespace restsdk::nwrefresh_utils {

struct NetworkFilterParams {
  std::vector<std::string> nwblacklist;
  std::vector<std::string> nwwhitelist;
  bool unlisted_is_whitelist = false;
  uint32_t ssid_detection_timeout = 0;

  std::string debug() const {
    return infra::debugfmt::Record("NetworkFilterParams")
        .field("nwblacklist", nwblacklist)
        .field("nwwhitelist", nwwhitelist)
        .field("unlisted_is_whitelist", unlisted_is_whitelist)
        .field("ssid_detection_timeout", ssid_detection_timeout)
        .finish();
  }
  bool operator==(const NetworkFilterParams&) const = default;
};

}  // namespace restsdk::nwrefresh_utils
