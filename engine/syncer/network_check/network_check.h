#pragma once
// A network check as the C interface reaches it, and its parameter record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/debugfmt.h"
#include "infra/expected.h"

#include <boost/asio/awaitable.hpp>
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

// "aws_s3", "azure_blob", "data_block_svc", "tarn_hold".
std::string_view to_str(TargetStoreType t);
std::string_view debug_name(TargetStoreType t);

struct TargetStoreUrl {
  std::string url;
  TargetStoreType store_type = TargetStoreType::AwsS3;

  static infra::Expected<TargetStoreUrl, error::Error> parse(std::string url, std::string_view store_type) {
    auto t = target_store_type_from_str(store_type);
    if (!t) return infra::unexpected(std::move(t).error());
    return TargetStoreUrl{std::move(url), *t};
  }
  std::string debug() const;
};

struct TargetStoreResult {
  std::string url;
  TargetStoreType store_type = TargetStoreType::AwsS3;
  std::optional<error::Error> error;
};

// The probe URL of a target: "https://" + host[:port] + path, scheme, user, path and
// query of the configured URL dropped. None when the URL has no host.
std::optional<std::string> probe_url(std::string_view url, std::string_view path);

// An object-store refusal with exactly the code "AccessDenied".
bool is_access_denied(const error::Error& e);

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

}  // namespace syncer::network_check

namespace infra::runtime {
class SpannedRuntime;
}
namespace syncer::context {
class Context;
}

namespace syncer::network_check {

// One opened check: its targets and an operation context of its own. Both checks read it
// only, so any number of them may run at once on shared copies.
class NetworkCheck {
 public:
  NetworkCheck(std::vector<TargetStoreUrl> targets, std::shared_ptr<context::Context> ctx)
      : targets_(std::move(targets)), ctx_(std::move(ctx)) {}
  virtual ~NetworkCheck() = default;

  static infra::Expected<std::shared_ptr<NetworkCheck>, error::Error> new_(const infra::runtime::SpannedRuntime& rt,
                                                                           const NetworkCheckParams& params);

  // The control service's ping: none when it answered 200.
  boost::asio::awaitable<std::optional<error::Error>> check_meta() const;
  // One result per target, in order; fails only when a probe has no retry policy.
  boost::asio::awaitable<infra::Expected<std::vector<TargetStoreResult>, error::Error>> check_data() const;
  boost::asio::awaitable<infra::Expected<std::optional<error::Error>, error::Error>> check_target(
      const TargetStoreUrl& target) const;

  const std::vector<TargetStoreUrl>& targets() const { return targets_; }
  const std::shared_ptr<context::Context>& context() const { return ctx_; }

 private:
  std::vector<TargetStoreUrl> targets_;
  std::shared_ptr<context::Context> ctx_;
};

}  // namespace syncer::network_check
