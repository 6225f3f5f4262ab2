#include "syncer/bkp/lib_upload.h"

#include <utility>

#include "infra/logger.h"
#include "qnspec/endpoints.h"
#include "syncer/context/context.h"
#include "syncer/context/qn_call.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/retry_loop.h"
#include "syncer/context/session.h"

namespace syncer::bkp::lib {

namespace {

constexpr const char* kTarget = "syncer::bkp::lib";
using error::Error;
namespace os = qnspec::objstart;
namespace ep = qnspec::endpoints;

// One data-service call of a batch through the retry loop; every error that leaves goes
// through the abort rule.
template <class Rsp, class Req>
boost::asio::awaitable<infra::Expected<Rsp, Error>> data_call(std::shared_ptr<context::Context> ctx,
                                                              std::string_view label, ep::DataCall call,
                                                              const Req& body, uint64_t map_id) {
  auto fail = [&](Error e) {
    retry::abort_on_api_error(ctx, e);
    return infra::unexpected(std::move(e));
  };
  const std::string api_label(label);
  auto policy = co_await ctx->get_qn_retry_info_with_api(api_label);
  if (!policy) co_return fail(std::move(policy).error());
  auto api = context::rest_qn_api(ctx->session().api());
  if (!api) co_return fail(std::move(api).error());
  const restsdk::api::QnApi* rest = *api;
  context::ServiceSide side{*rest};
  context::Context* raw = ctx.get();
  auto op = retry::run<Rsp>(
      ctx, api_label, retry::CallFamily::Service, *policy, side, [raw] { return raw->fatal_err(); },
      [rest, &body, call](const retry::Attempt& a) {
        return context::qn_post<Rsp>(*rest, *a.session, ep::data_url(rest->client().base_url(), call), body);
      },
      map_id);
  auto r = co_await std::move(op);
  if (!r) co_return fail(std::move(r).error());
  co_return std::move(*r);
}

}  // namespace

bool cache_sync_for(const context::Context& ctx, bool cloud_only) {
  return !cloud_only && ctx.kw_configured() && !ctx.kw_disconnected();
}

boost::asio::awaitable<infra::Expected<PutUrlMap, Error>> fetch_upload_info_batched(
    std::shared_ptr<context::Context> ctx, std::vector<os::UploadObj> objs, uint64_t map_id, bool cloud_only) {
  os::FetchUploadInfoReq req{cache_sync_for(*ctx, cloud_only), std::move(objs)};
  auto op = data_call<os::FetchUploadInfoRsp>(ctx, ep::labels::kFetchUploadInfo, ep::DataCall::FetchUploadInfo, req,
                                              map_id);
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return std::move(r->upload_info);
}

boost::asio::awaitable<infra::Expected<os::SharedPutUrl, Error>> fetch_upload_info(std::shared_ptr<context::Context> ctx,
                                                                                  std::string upload_id, uint64_t size,
                                                                                  uint64_t map_id, bool cloud_only) {
  VLOG_INFO(kTarget)
      .message("Starting REST call.")
      .field("op", "fetch_upload_info")
      .field("map_id", map_id)
      .field("upload_id", upload_id)
      .field("cache_sync", cache_sync_for(*ctx, cloud_only));
  std::vector<os::UploadObj> objs{os::UploadObj{upload_id, size}};
  auto op = fetch_upload_info_batched(ctx, std::move(objs), map_id, cloud_only);
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  auto it = r->find(upload_id);
  if (it == r->end() || !it->second) {
    Error e(error::ErrorKind(error::ErrorKind::Tag::QuennarResponseError, "Did not find uploadinfo in fetch_upload_info"));
    VLOG_ERROR(kTarget).message("Failed fetch upload info REST call done. Error: " + e.debug()).field("map_id", map_id);
    co_return infra::unexpected(std::move(e));
  }
  VLOG_DEBUG(kTarget).message("Fetch upload info REST call done.").field("map_id", map_id);
  co_return it->second;
}

boost::asio::awaitable<infra::Expected<os::FetchFallBackUploadInfoRsp, Error>> fetch_fall_back_upload_info(
    std::shared_ptr<context::Context> ctx, uint64_t map_id, std::vector<os::FallbackBlockInfo> infos) {
  VLOG_INFO(kTarget)
      .message("Starting REST call.")
      .field("op", "fetch_fall_back_upload_info")
      .field("map_id", map_id)
      .field("count", infos.size());
  os::FetchFallBackUploadInfoReq req{std::move(infos)};
  auto op = data_call<os::FetchFallBackUploadInfoRsp>(ctx, ep::labels::kFetchFallBackUploadInfo,
                                                      ep::DataCall::FetchFallBackUploadInfo, req, map_id);
  auto r = co_await std::move(op);
  if (r) {
    VLOG_DEBUG(kTarget).message("Fetch fallback upload info REST call done.").field("op", "fetch_fall_back_upload_info").field("map_id", map_id);
  }
  co_return r;
}

}  // namespace syncer::bkp::lib
