#include "syncer/bkp/kw_upload/resync_fetch_upload_info.h"

#include <utility>

#include "infra/logger.h"
#include "qnspec/endpoints.h"
#include "syncer/context/context.h"
#include "syncer/context/qn_call.h"

namespace syncer::bkp::kw_upload::resync_fetch_upload_info {

namespace {
constexpr const char* kTarget = "syncer::bkp::kw_upload::resync_fetch_upload_info";
}

boost::asio::awaitable<infra::Expected<qnspec::objstart::SharedPutUrl, error::Error>> fetch_upload_info(
    std::shared_ptr<context::Context> ctx, std::string upload_id, uint64_t size, uint64_t map_id, bool cloud_only) {
  qnspec::objstart::FetchUploadInfoReq req;
  req.cache_sync = !cloud_only && ctx->kw_configured() && !ctx->kw_disconnected();
  req.upload_objs.push_back(qnspec::objstart::UploadObj{upload_id, size});
  VLOG_DEBUG(kTarget).message("Fetching upload info.").field("map_id", map_id).field("cache_sync", req.cache_sync);
  using Rsp = qnspec::objstart::FetchUploadInfoRsp;
  const auto& body = req;
  auto op = context::run_qn_call<Rsp>(
      ctx, qnspec::endpoints::labels::kFetchUploadInfo,
      [&body](const restsdk::api::QnApi& api, const qnspec::session::Session& session) {
        return context::qn_post<Rsp>(
            api, session,
            qnspec::endpoints::data_url(api.client().base_url(), qnspec::endpoints::DataCall::FetchUploadInfo), body);
      });
  auto rsp = co_await std::move(op);
  if (!rsp) co_return infra::unexpected(std::move(rsp).error());
  auto it = rsp->upload_info.find(upload_id);
  if (it == rsp->upload_info.end() || !it->second) {
    co_return infra::unexpected(error::Error(error::ErrorKind(error::ErrorKind::Tag::QuennarResponseError,
                                                              "upload info not found for upload id " + upload_id)));
  }
  co_return it->second;
}

}  // namespace syncer::bkp::kw_upload::resync_fetch_upload_info
