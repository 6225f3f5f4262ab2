// The network check: one ping of the control service and one probe per data target.

#include "syncer/network_check/network_check.h"

#include <utility>

#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnspec/endpoints.h"
#include "qnspec/host.h"
#include "restsdk/generic.h"
#include "syncer/context/clients.h"
#include "syncer/context/context.h"
#include "syncer/context/qn_call.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/retry_loop.h"
#include "syncer/context/task_params.h"
#include "syncer/map_id.h"
#include "syncer/retry.h"

namespace syncer::network_check {

namespace {

constexpr std::string_view kTarget = "syncer::network_check";
using error::Error;
using error::ErrorKind;

Error unexpected_input(std::string text) { return Error(ErrorKind(ErrorKind::Tag::UnexpectedInput, std::move(text))); }

}  // namespace

std::string_view to_str(TargetStoreType t) {
  switch (t) {
    case TargetStoreType::AwsS3: return "aws_s3";
    case TargetStoreType::AzureBlob: return "azure_blob";
    case TargetStoreType::DataBlockSvc: return "data_block_svc";
    case TargetStoreType::Tarnhold: return "tarn_hold";
  }
  return "unknown";
}

std::string_view debug_name(TargetStoreType t) {
  switch (t) {
    case TargetStoreType::AwsS3: return "AwsS3";
    case TargetStoreType::AzureBlob: return "AzureBlob";
    case TargetStoreType::DataBlockSvc: return "DataBlockSvc";
    case TargetStoreType::Tarnhold: return "Tarnhold";
  }
  return "Unknown";
}

std::string TargetStoreUrl::debug() const {
  return infra::debugfmt::Record("TargetStoreUrl")
      .field("url", url)
      .field("store_type", infra::debugfmt::Raw{std::string(debug_name(store_type))})
      .finish();
}

std::optional<std::string> probe_url(std::string_view url, std::string_view path) {
  auto host = qnspec::get_host_port(url);
  if (!host || host->empty()) return std::nullopt;
  return "https://" + *host + std::string(path);
}

bool is_access_denied(const Error& e) {
  if (e.kind().tag() != ErrorKind::Tag::RestClient) return false;
  const auto* f = e.kind().inner_value().get<retry::RestFacts>();
  return f && f->s3_code && *f->s3_code == "AccessDenied";
}

infra::Expected<std::shared_ptr<NetworkCheck>, Error> NetworkCheck::new_(const infra::runtime::SpannedRuntime& rt,
                                                                         const NetworkCheckParams& params) {
  // The proxies' debug form shows user names and passwords as "<Secret>".
  VLOG_INFO(kTarget).field("op", "network_check_new").field("params", params.debug());
  std::vector<TargetStoreUrl> targets = params.target_store_urls;
  // As every other engine operation: the REST clients unless a test put others in place.
  auto factory = context::default_client_factory();
  if (!factory) factory = std::make_shared<context::RestClientFactory>();
  auto ctx = context::ContextBuilder::new_(context::TaskParams{params.clone()})
                 .with_client_factory(std::move(factory))
                 .build_with_runtime(rt);
  if (!ctx) return infra::unexpected(std::move(ctx).error());
  return std::make_shared<NetworkCheck>(std::move(targets), std::move(*ctx));
}

boost::asio::awaitable<std::optional<Error>> NetworkCheck::check_meta() const {
  const std::string url = qnspec::endpoints::ping_url(ctx_->params().host());
  // Any status ends the loop: only transport failures are retried.
  auto attempt = [&url](const restsdk::api::QnApi& api, const qnspec::session::Session&) {
    return restsdk::restclient::generic::ping(*api.client().select_client(), url);
  };
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto op = context::run_qn_call<uint16_t>(ctx_, qnspec::endpoints::labels::kPingControl, attempt);
  auto r = co_await std::move(op);
  std::optional<Error> out;
  if (!r) out = std::move(r).error();
  else if (*r != 200) out = context::from_rest_error(restsdk::error::Error::http_protocol(*r));
  {
    infra::logger::Event ev(out ? infra::logger::Level::Error : infra::logger::Level::Info, kTarget);
    ev.field("op", "network_check_meta").field("url", url);
    if (out) ev.field("error", out->debug());
  }
  co_return out;
}

boost::asio::awaitable<infra::Expected<std::vector<TargetStoreResult>, Error>> NetworkCheck::check_data() const {
  {
    std::string list = "[";
    for (size_t i = 0; i < targets_.size(); ++i) list += (i ? ", " : "") + targets_[i].debug();
    list += "]";
    VLOG_INFO(kTarget).field("op", "network_check_data").field("targets", list);
  }
  std::vector<TargetStoreResult> out;
  out.reserve(targets_.size());
  for (const auto& t : targets_) {
    auto op = check_target(t);
    auto r = co_await std::move(op);
    if (!r) co_return infra::unexpected(std::move(r).error());
    out.push_back({t.url, t.store_type, std::move(*r)});
  }
  co_return out;
}

boost::asio::awaitable<infra::Expected<std::optional<Error>, Error>> NetworkCheck::check_target(
    const TargetStoreUrl& target) const {
  const uint64_t map_id = get_map_id();
  const bool s3 = target.store_type == TargetStoreType::AwsS3;
  auto url = probe_url(target.url, s3 ? "/" : "/datablock/v1/ping");
  if (!url) {
    Error e = unexpected_input("invalid target store url: " + target.url);
    VLOG_ERROR(kTarget)
        .field("op", "network_check_data")
        .field("map_id", map_id)
        .field("store_type", debug_name(target.store_type))
        .field("url", target.url)
        .field("error", e.debug());
    co_return std::optional<Error>(std::move(e));
  }

  std::optional<Error> result;
  if (target.store_type == TargetStoreType::AzureBlob || target.store_type == TargetStoreType::Tarnhold) {
    result = unexpected_input("network check data connectivity is not implemented for " +
                              std::string(to_str(target.store_type)));
  } else {
    auto policy_op = ctx_->get_cloud_retry_info();
    auto policy = co_await std::move(policy_op);
    if (!policy) co_return infra::unexpected(std::move(policy).error());
    auto api = context::rest_data_api(ctx_->session().s3_api());
    if (!api) co_return infra::unexpected(std::move(api).error());
    const restsdk::api::DataApi* rest = *api;
    context::DataSide side{*rest};
    context::Context* raw = ctx_.get();
    auto fatal = [raw] { return raw->fatal_err(); };
    if (s3) {
      qnspec::objstart::PutUrl put;
      put.url = qnspec::SecretString(*url);
      put.url_type = "Cloud";
      auto op = retry::run<std::string>(
          ctx_, std::string(qnspec::endpoints::labels::kDataPut), retry::CallFamily::DataUrl, *policy, side, fatal,
          [rest, &put](const retry::Attempt&) { return rest->put(put, qnconnector::client::Body()); }, map_id);
      auto r = co_await std::move(op);
      if (r) result = unexpected_input("store accepted an unauthenticated empty put; expected AccessDenied");
      else if (!is_access_denied(r.error())) result = std::move(r).error();
    } else {
      qnspec::restore_spec::DownloadInfo info;
      info.url = qnspec::SecretString(*url);
      info.url_type = "Cloud";
      auto op = retry::run<qnconnector::client::Body>(
          ctx_, std::string(qnspec::endpoints::labels::kDataGet), retry::CallFamily::DataUrl, *policy, side, fatal,
          [rest, &info](const retry::Attempt&) { return rest->get(info); }, map_id);
      auto r = co_await std::move(op);
      if (!r) result = std::move(r).error();
    }
  }
  {
    infra::logger::Event ev(infra::logger::Level::Info, kTarget);
    ev.field("op", "network_check_data")
        .field("map_id", map_id)
        .field("store_type", debug_name(target.store_type))
        .field("url", target.url);
    if (result) ev.field("error", result->debug());
  }
  co_return result;
}

}  // namespace syncer::network_check
