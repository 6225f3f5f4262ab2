#pragma once
// The parameters of a network check, as the C builder and setters fill them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qnspec/sync_config.h"
#include "restsdk/nwrefresh_utils.h"
#include "syncer/proxy.h"

namespace syncer::network_check {

struct NetworkCheckParams {
  static NetworkCheckParams new_(std::string quennar_host, uint64_t job_id) {
    NetworkCheckParams p;
    p.quennar_host = std::move(quennar_host);
    p.job_id = job_id;
    return p;
  }
  // Appended unchecked; the data probes parse them.
  void add_target_store_url(std::string url, std::string store_type) {
    target_store_urls.emplace_back(std::move(url), std::move(store_type));
  }
  void set_nwfilter_params(std::vector<std::string> blacklist, std::vector<std::string> whitelist,
                           bool unlisted_is_whitelist, uint32_t ssid_detection_timeout) {
    nwfilter_params = restsdk::nwrefresh_utils::NetworkFilterParams{std::move(blacklist), std::move(whitelist),
                                                                    unlisted_is_whitelist, ssid_detection_timeout};
  }
  NetworkCheckParams clone() const { return *this; }
  // User names and passwords print as SecretString.
  std::string debug() const;

  std::string quennar_host;
  std::vector<std::pair<std::string, std::string>> target_store_urls;  // (URL, store type)
  uint64_t job_id = 0;
  Proxy proxy;
  bool ssl_insecure = false;
  bool kw_ssl_insecure = false;
  uint64_t connect_timeout = 0;  // ms
  uint64_t meta_timeout = 0;     // ms
  uint64_t data_timeout = 0;     // ms
  qnspec::cset::RetryInfo retry_info;
  std::optional<restsdk::nwrefresh_utils::NetworkFilterParams> nwfilter_params;
};

}  // namespace syncer::network_check
