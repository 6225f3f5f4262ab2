#include "syncer/bkp/kw_upload_info/kw_upload_info_stage.h"

#include <algorithm>
#include <string>
#include <utility>

#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnspec/endpoints.h"
#include "qnspec/sync_config.h"
#include "syncer/batch.h"
#include "syncer/context/context.h"
#include "syncer/context/qn_call.h"
#include "syncer/stats.h"

namespace syncer::bkp::kw_upload_info::kw_upload_info_stage {

namespace {

constexpr const char* kTarget = "syncer::bkp::kw_upload_info::kw_upload_info_stage";
using error::Error;
using Kind = observe::SyncerStat::Kind;
using kw_upload::kw_upload_batch::KWUploadBatch;
using kw_upload_info_batch::KWUploadInfoBatch;
using kw_upload_info_batch::KWUploadInfoFeed;
using Receiver = infra::sync::mpsc::Receiver<KWUploadInfoFeed>;
using NextSender = KWUploadInfoStage::NextSender;

void log_batch_error(const char* what, const Error& e, uint64_t bid, uint64_t chunks) {
  VLOG_ERROR(kTarget).message(std::string(what) + e.debug()).field("bid", bid).field("chunk_count", chunks);
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> worker(std::shared_ptr<context::Context> ctx, Receiver rx,
                                                                   NextSender next, waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  auto bounds = ctx->get_batching_boundries();
  if (!bounds) co_return infra::unexpected(bounds.error());
  const uint64_t weight = std::min<uint64_t>(bounds->max_kw_uploadinfo_batch, kMaxBatchWeight);
  {
    syncer::batch::RecvBatcher<KWUploadInfoFeed> batcher("KWUploadInfo", std::move(rx), weight,
                                                         bounds->max_kw_uploadinfo_wait);
    while (auto got = co_await batcher.next_batch()) {
      if (got->items.empty()) continue;
      auto b = KWUploadInfoBatch::new_(std::move(got->items), got->elapsed_ms, got->weight);
      ctx->update_stat(observe::SyncerStat::simple(Kind::kw_resync_upload_info_batch_count, 1));
      ctx->update_stat(observe::SyncerStat::simple(Kind::kw_resync_upload_info_chunk_count, b.chunk_count));
      ctx->update_stat(observe::SyncerStat::simple(Kind::kw_resync_upload_info_byte_size, b.byte_size));
      if (auto fatal = ctx->fatal_err()) {
        log_batch_error("Encountered fatal error in context. Setting batch error. Error Reason: ", *fatal, b.bid,
                        b.chunk_count);
        fatal->set_abort_hint();
        KWUploadInfoBatch::set_error(std::move(b), *fatal);
        continue;
      }
      VLOG_DEBUG(kTarget).message("Begin handle request.").field("bid", b.bid).field("chunk_count", b.chunk_count);
      ctx->update_stat(observe::SyncerStat::simple(Kind::stage_kw_upload_info_in_count, 1));
      (void)ctx->runtime().spawn(KWUploadInfoStage::handle_batch(ctx, std::move(b), next));
    }
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  { auto g = std::move(guard); }
  co_return infra::Unit{};
}

boost::asio::awaitable<void> run_worker(std::shared_ptr<context::Context> ctx, Receiver rx, NextSender next,
                                        waitg::waitgroup::WaitGuard guard) {
  auto r = co_await worker(std::move(ctx), std::move(rx), std::move(next), std::move(guard));
  if (!r) {
    VLOG_ERROR(kTarget).message("Error while starting worker thread. Error Reason: " + r.error().debug());
  }
}

}  // namespace

KWUploadInfoStage::Sender KWUploadInfoStage::start(std::shared_ptr<context::Context> ctx,
                                                   waitg::waitgroup::WaitGuard guard, NextSender next) {
  auto [tx, rx] = infra::sync::mpsc::channel<KWUploadInfoFeed>(kQueueCapacity);
  const auto& rt = ctx->runtime();
  (void)rt.spawn(run_worker(std::move(ctx), std::move(rx), std::move(next), std::move(guard)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> KWUploadInfoStage::start_stage(pipe::pipeline::StageStart a) {
  if (!a.wiring.kw_compression)
    return infra::unexpected(Error::unknown("KWUploadInfoStage needs the cache-server compression queue"));
  a.wiring.kw_resync = start(std::move(a.ctx), std::move(a.guard), *a.wiring.kw_compression);
  return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> KWUploadInfoStage::kw_upload_info(
    std::shared_ptr<context::Context> ctx, KWUploadInfoBatch& b) {
  auto req = b.kw_upload_info_req();
  if (req.block_ids.empty()) co_return infra::Unit{};
  VLOG_INFO(kTarget)
      .message("Starting REST call.")
      .field("bid", b.bid)
      .field("batch_time", b.batch_time)
      .field("batch_weightage", b.batch_weightage)
      .field("chunk_count", b.chunk_count);
  using Rsp = qnspec::kw_resync::KWUploadInfoResponse;
  const auto& body = req;
  auto op = context::run_qn_call<Rsp>(
      ctx, qnspec::endpoints::labels::kKwUploadInfo,
      [&body](const restsdk::api::QnApi& api, const qnspec::session::Session& session) {
        return context::qn_post<Rsp>(
            api, session, qnspec::endpoints::data_url(api.client().base_url(), qnspec::endpoints::DataCall::KwUploadInfo),
            body);
      });
  auto rsp = co_await std::move(op);
  if (!rsp) co_return infra::unexpected(std::move(rsp).error());
  auto applied = b.map_kw_upload_info_rsp(*ctx, std::move(*rsp));
  if (!applied) co_return infra::unexpected(std::move(applied).error());
  VLOG_DEBUG(kTarget).message("REST call done.").field("bid", b.bid);
  co_return infra::Unit{};
}

boost::asio::awaitable<void> KWUploadInfoStage::handle_batch(std::shared_ptr<context::Context> ctx,
                                                             KWUploadInfoBatch b, NextSender next) {
  const uint64_t bid = b.bid, chunks = b.chunk_count;
  const bool fallback = ctx->kw_fall_back_to_cloud();
  if (ctx->kw_disconnected() && !fallback) {
    Error e = ctx->kw_disconnected_error().value_or(Error(error::ErrorKind::Tag::QuillmereUnavailable));
    log_batch_error("Expecting kw to be connected for kw resync. Setting batch error. Error Reason: ", e, bid, chunks);
    e.set_abort_hint();
    KWUploadInfoBatch::set_error(std::move(b), e);
    co_return;
  }
  auto call = kw_upload_info(ctx, b);
  auto called = co_await std::move(call);
  if (!called) {
    Error e = std::move(called).error();
    log_batch_error("Error encountered in KW upload info stage. Setting batch error. Error Reason: ", e, bid, chunks);
    if (!fallback) e.set_abort_hint();
    KWUploadInfoBatch::set_error(std::move(b), e);
  } else if (auto split = b.split_by_upload_id(); !split) {
    Error e = std::move(split).error();
    log_batch_error("Error encountered while splitting KW upload info batch. Setting batch error. Error Reason: ", e,
                    bid, chunks);
    if (!fallback) e.set_abort_hint();
    KWUploadInfoBatch::set_error(std::move(b), e);
  } else {
    for (auto& ub : *split) {
      auto sent = co_await next.send(std::move(ub));
      if (sent) continue;
      KWUploadBatch back = std::move(sent.error().value);
      Error e = Error::channel_send(std::string("Unable to write to Batch channel from KWUploadInfoStage Stage of backup.\n") +
                                    std::string(36, ' ') + "Send Error Reason:" + std::string(pipe::pipeline::kChannelClosed));
      log_batch_error("Error in sending KW upload info batch to next stage. Setting batch error. Error Reason: ", e,
                      back.bid, back.blocks.size());
      if (!fallback) e.set_abort_hint();
      KWUploadBatch::set_error(std::move(back), e);
    }
  }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_kw_upload_info_out_count, 1));
}

}  // namespace syncer::bkp::kw_upload_info::kw_upload_info_stage
