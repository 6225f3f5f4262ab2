#pragma once
// A network check as the C interface reaches it, and its parameter record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/debugfmt.h"
#include "infra/expected.h"
#include "qnspec/sync_config.h"
#include "restsdk/nwrefresh_utils.h"
#include "syncer/error.h"
#include "syncer/proxy.h"

namespace syncer::network_check {

enum class TargetStoreType : uint8_t { AwsS3 = 0, AzureBlob = 1, DataBlockSvc = 2, Tarnhold = 3 };

// The exact text form; case and blanks count. Anything else is 100035.
inline infra::Expected<TargetStoreType, error::Error> target_store_type_from_str(std::string_view s) {
  if (s == "aws_s3") return TargetStoreType::AwsS3;
  if (s == "azure_blob") return TargetStoreType::AzureBlob;
  if (s == "data_block_svc") return TargetStoreType::DataBlockSvc;
  if (s == "tarn_hold") return TargetStoreType::Tarnhold;
  return infra::unexpected(error::Error(
      error::ErrorKind(error::ErrorKind::Tag::UnexpectedInput, "unknown target store type: " + std::string(s))));
}

struct TargetStoreUrl {
  std::string url;
  TargetStoreType store_type = TargetStoreType::AwsS3;
};

struct NetworkCheckParams {
  static NetworkCheckParams new_(std::string quennar_host, uint64_t job_id) {
    NetworkCheckParams p;
    p.quennar_host = std::move(quennar_host);
    p.job_id = job_id;
    return p;
  }
  NetworkCheckParams clone() const { return *this; }

  std::string quennar_host;
  std::vector<TargetStoreUrl> target_store_urls;
  uint64_t job_id = 0;
  Proxy proxy;
  bool ssl_insecure = false;
  bool kw_ssl_insecure = false;
  uint64_t connect_timeout = 0;
  uint64_t meta_timeout = 0;
  uint64_t data_timeout = 0;
  qnspec::cset::RetryInfo retry_info;
  std::optional<restsdk::nwrefresh_utils::NetworkFilterParams> nwfilter_params;

  std::string debug() const {
    return infra::debugfmt::Record("NetworkCheckParams")
        .field("quennar_host", quennar_host)
        .field("target_store_urls", uint64_t{target_store_urls.size()})
        .field("job_id", job_id)
        .field("proxy", infra::debugfmt::Raw{proxy.debug()})
        .field("ssl_insecure", ssl_insecure)
        .field("kw_ssl_insecure", kw_ssl_insecure)
        .field("connect_timeout", connect_timeout)
        .field("meta_timeout", meta_timeout)
        .field("data_timeout", data_timeout)
        .field("retry_info", infra::debugfmt::Raw{retry_info.debug()})
        .field("nwfilter_params", nwfilter_params.has_value())
        .finish();
  }
};

class NetworkCheck {
 public:
  virtual ~NetworkCheck() = default;
};

}  // namespace syncer::network_check
