#include "syncer/bkp/cset_attr.h"

#include "infra/logger.h"
#include "qnspec/endpoints.h"
#include "syncer/bkp/params.h"
#include "syncer/context/qn_call.h"
#include "syncer/rd/read_lib.h"

namespace syncer::bkp::cset_attr {

namespace {
constexpr const char* kTarget = "syncer::bkp::cset_attr";
using error::Error;
using infra::Expected;
namespace labels = qnspec::endpoints::labels;
}  // namespace

boost::asio::awaitable<Expected<infra::Unit, Error>> set_cset_attr(std::shared_ptr<context::Context> ctx,
                                                                   std::vector<qnspec::cset::SetCsetAttrData> attrs) {
  const size_t count = attrs.size();
  VLOG_INFO(kTarget).field("op", "set_cset_attr").field("count", count);
  auto bp = ctx->backup_params();
  if (!bp) co_return infra::unexpected(std::move(bp).error());
  const uint32_t storage_id = (*bp)->storage_id, cset_id = (*bp)->cset_id;
  const qnspec::cset::SetCsetAttrReq req{std::move(attrs)};
  auto r = co_await context::run_qn_call<qnspec::cset::SetCsetAttrRsp>(
      ctx, labels::kSetCsetAttr,
      [&req, storage_id, cset_id](const restsdk::api::QnApi& api, const qnspec::session::Session& s) {
        return context::qn_post<qnspec::cset::SetCsetAttrRsp>(
            api, s, qnspec::endpoints::set_cset_attr_url(api.client().base_url(), storage_id, cset_id), req);
      });
  if (!r) co_return infra::unexpected(std::move(r).error());
  VLOG_INFO(kTarget).field("op", "set_cset_attr").field("count", count).field("status", "done");
  co_return infra::Unit{};
}

boost::asio::awaitable<Expected<qnspec::cset::GetCsetAttrRsp, Error>> get_cset_attr(
    std::shared_ptr<context::Context> ctx, std::vector<std::string> names, std::string page_token) {
  const size_t count = names.size();
  VLOG_INFO(kTarget).field("op", "get_cset_attr").field("count", count);
  auto bp = ctx->backup_params();
  if (!bp) co_return infra::unexpected(std::move(bp).error());
  const uint32_t storage_id = (*bp)->storage_id, cset_id = (*bp)->cset_id;
  const qnspec::cset::GetCsetAttrReq req{std::move(names), std::move(page_token)};

  // An expired download URL is answered by reading the page again: the service hands out
  // fresh URLs with it. A bounded number of times, so a service that keeps handing out dead
  // URLs cannot hold the operation forever.
  for (int restarts = 0;; ++restarts) {
    auto page = co_await context::run_qn_call<qnspec::cset::GetCsetAttrRsp>(
        ctx, labels::kGetCsetAttr,
        [&req, storage_id, cset_id](const restsdk::api::QnApi& api, const qnspec::session::Session& s) {
          return context::qn_get<qnspec::cset::GetCsetAttrRsp>(
              api, s,
              qnspec::endpoints::get_cset_attr_url(api.client().base_url(), storage_id, cset_id, req.attributes,
                                                   req.page_token));
        });
    if (!page) co_return infra::unexpected(std::move(page).error());
    VLOG_INFO(kTarget).field("op", "get_cset_attr").field("status", "done").field("count", count);

    auto filled = co_await rd::read_lib::fetch_large_cset_attrs(ctx, std::move(*page));
    if (filled) co_return std::move(*filled);
    Error e = std::move(filled).error();
    VLOG_ERROR(kTarget)
        .message("Error while fetching large cset attrs, err: " + e.debug())
        .field("op", "get_cset_attr");
    if (e.tag() != Error::Tag::S3DownloadUrlExpired || restarts >= kMaxExpiredUrlRestarts)
      co_return infra::unexpected(std::move(e));
  }
}

}  // namespace syncer::bkp::cset_attr
