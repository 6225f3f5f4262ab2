#include "syncer/bkp/snapattr.h"

#include "infra/logger.h"
#include "qnspec/endpoints.h"
#include "syncer/bkp/params.h"
#include "syncer/context/qn_call.h"

namespace syncer::bkp::snapattr {

namespace {
constexpr const char* kTarget = "syncer::bkp::snapattr";
using error::Error;
using infra::Expected;
namespace labels = qnspec::endpoints::labels;

Error no_snapshot() { return Error::unknown("snapshot_id not set"); }
}  // namespace

boost::asio::awaitable<Expected<infra::Unit, Error>> set_snapshot_attr(
    std::shared_ptr<context::Context> ctx, std::vector<qnspec::snapshot::SnapshotAttr> attrs) {
  VLOG_INFO(kTarget).field("op", "set_snap_attr").field("count", attrs.size());
  auto bp = ctx->backup_params();
  if (!bp) co_return infra::unexpected(std::move(bp).error());
  const uint32_t storage_id = (*bp)->storage_id, cset_id = (*bp)->cset_id;
  auto snapshot_id = ctx->snapshot_id();
  if (!snapshot_id) co_return infra::unexpected(no_snapshot());
  std::string attrlist;
  for (const auto& a : attrs) {
    if (!attrlist.empty()) attrlist += ',';
    attrlist += a.name;
  }
  VLOG_INFO(kTarget).field("op", "set_snap_attr").field("attrlist", attrlist);
  const qnspec::snapshot::SetSnapshotAttrReq req{std::move(*snapshot_id), std::move(attrs), storage_id, cset_id};
  auto r = co_await context::run_qn_call<qnspec::snapshot::SetSnapshotAttrRsp>(
      ctx, labels::kSetSnapshotAttr, [&req](const restsdk::api::QnApi& api, const qnspec::session::Session& s) {
        return context::qn_post<qnspec::snapshot::SetSnapshotAttrRsp>(
            api, s,
            qnspec::endpoints::set_snapshot_attr_url(api.client().base_url(), req.storage_id, req.cset_id,
                                                     req.snapshot_id),
            req);
      });
  if (!r) co_return infra::unexpected(std::move(r).error());
  VLOG_INFO(kTarget).field("op", "set_snap_attr").field("attrlist", attrlist).field("status", "done");
  co_return infra::Unit{};
}

boost::asio::awaitable<Expected<qnspec::snapshot::GetSnapshotAttrQnRsp, Error>> get_snapshot_attr(
    std::shared_ptr<context::Context> ctx, std::vector<std::string> names, std::string page_token) {
  VLOG_INFO(kTarget).field("op", "get_snap_attr").field("count", names.size());
  auto bp = ctx->backup_params();
  if (!bp) co_return infra::unexpected(std::move(bp).error());
  auto snapshot_id = ctx->snapshot_id();
  if (!snapshot_id) co_return infra::unexpected(no_snapshot());
  const qnspec::snapshot::GetSnapshotAttrReq req{std::move(*snapshot_id), std::move(names), std::move(page_token),
                                                 (*bp)->storage_id, (*bp)->cset_id};
  co_return co_await context::run_qn_call<qnspec::snapshot::GetSnapshotAttrQnRsp>(
      ctx, labels::kGetSnapshotAttr, [&req](const restsdk::api::QnApi& api, const qnspec::session::Session& s) {
        return context::qn_get<qnspec::snapshot::GetSnapshotAttrQnRsp>(
            api, s,
            qnspec::endpoints::get_snapshot_attr_url(api.client().base_url(), req.storage_id, req.cset_id,
                                                     req.snapshot_id, req.attributes, req.page_token));
      });
}

}  // namespace syncer::bkp::snapattr
