#include "syncer/network_check/params.h"

#include "infra/debugfmt.h"

namespace syncer::network_check {

using infra::debugfmt::Raw;

std::string NetworkCheckParams::debug() const {
  std::string urls = "[";
  for (size_t i = 0; i < target_store_urls.size(); ++i) {
    if (i) urls += ", ";
    urls += "(" + infra::debugfmt::debug(target_store_urls[i].first) + ", " +
            infra::debugfmt::debug(target_store_urls[i].second) + ")";
  }
  urls += "]";
  auto nw = nwfilter_params ? Raw{"Some(" + nwfilter_params->debug() + ")"} : Raw{"None"};
  return infra::debugfmt::Record("NetworkCheckParams")
      .field("quennar_host", quennar_host)
      .field("target_store_urls", Raw{urls})
      .field("job_id", job_id)
      .field("proxy", Raw{proxy.debug()})
      .field("ssl_insecure", ssl_insecure)
      .field("kw_ssl_insecure", kw_ssl_insecure)
      .field("connect_timeout", connect_timeout)
      .field("meta_timeout", meta_timeout)
      .field("data_timeout", data_timeout)
      .field("retry_info", Raw{retry_info.debug()})
      .field("nwfilter_params", nw)
      .finish();
}

}  // namespace syncer::network_check
