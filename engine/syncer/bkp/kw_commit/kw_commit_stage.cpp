#include "syncer/bkp/kw_commit/kw_commit_stage.h"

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
#include "syncer/bkp/params.h"
#include "syncer/stats.h"

namespace syncer::bkp::kw_commit::kw_commit_stage {

namespace {

constexpr const char* kTarget = "syncer::bkp::kw_commit::kw_commit_stage";
using error::Error;
using Kind = observe::SyncerStat::Kind;
using kw_commit_batch::KWCommitBatch;
using kw_commit_batch::KWCommitFeed;
using Receiver = infra::sync::mpsc::Receiver<KWCommitFeed>;

boost::asio::awaitable<void> commit_task(std::shared_ptr<context::Context> ctx, KWCommitBatch b, DataLimit::Permit permit) {
  auto call = KWCommitStage::kw_commit(ctx, b, std::move(permit));
  auto done = co_await std::move(call);
  if (!done) {
    Error e = std::move(done).error();
    VLOG_ERROR(kTarget)
        .message("Error encountered in KW commit stage. Setting batch error. Error Reason: " + e.debug())
        .field("bid", b.bid)
        .field("count", b.chunk_count);
    if (!ctx->kw_fall_back_to_cloud()) e.set_abort_hint();
    KWCommitBatch::set_error(std::move(b), e);
  } else {
    auto gone = std::move(b);  // every block is finished for its file
  }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_kw_commit_out_count, 1));
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> worker(std::shared_ptr<context::Context> ctx, Receiver rx,
                                                                   waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  auto bounds = ctx->get_batching_boundries();
  if (!bounds) co_return infra::unexpected(bounds.error());
  const uint64_t weight = std::min<uint64_t>(bounds->max_kw_commit_batch, kMaxBatchWeight);
  {
    auto bp = ctx->backup_params();
    DataLimit bytes(bp ? (*bp)->mem_limit * 1048576ull : 0);
    syncer::batch::RecvBatcher<KWCommitFeed> batcher("KWCommitStage", std::move(rx), weight, bounds->max_kw_commit_wait);
    while (auto got = co_await batcher.next_batch()) {
      if (got->items.empty()) continue;
      auto b = KWCommitBatch::new_(std::move(got->items), got->elapsed_ms, got->weight);
      ctx->update_stat(observe::SyncerStat::simple(Kind::kw_resync_commit_batch_count, 1));
      ctx->update_stat(observe::SyncerStat::simple(Kind::kw_resync_commit_chunk_count, b.chunk_count));
      ctx->update_stat(observe::SyncerStat::simple(Kind::kw_resync_commit_byte_size, b.byte_size));
      if (auto fatal = ctx->fatal_err()) {
        VLOG_ERROR(kTarget)
            .message("Encountered fatal error in context.  Setting batch error. Error Reason: " + fatal->debug())
            .field("bid", b.bid)
            .field("chunk_count", b.chunk_count);
        fatal->set_abort_hint();
        KWCommitBatch::set_error(std::move(b), *fatal);
        continue;
      }
      VLOG_DEBUG(kTarget).message("Begin handle request.").field("bid", b.bid).field("chunk_count", b.chunk_count);
      ctx->update_stat(observe::SyncerStat::simple(Kind::stage_kw_commit_in_count, 1));
      auto permit = co_await bytes.limited_acquire(b.byte_size);
      (void)ctx->runtime().spawn(commit_task(ctx, std::move(b), std::move(permit)));
    }
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  { auto g = std::move(guard); }
  co_return infra::Unit{};
}

boost::asio::awaitable<void> run_worker(std::shared_ptr<context::Context> ctx, Receiver rx,
                                        waitg::waitgroup::WaitGuard guard) {
  auto r = co_await worker(std::move(ctx), std::move(rx), std::move(guard));
  if (!r) {
    VLOG_ERROR(kTarget).message("Error while starting worker thread. Error Reason: " + r.error().debug());
  }
}

}  // namespace

KWCommitStage::Sender KWCommitStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard) {
  auto [tx, rx] = infra::sync::mpsc::channel<KWCommitFeed>(kQueueCapacity);
  const auto& rt = ctx->runtime();
  (void)rt.spawn(run_worker(std::move(ctx), std::move(rx), std::move(guard)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> KWCommitStage::start_stage(pipe::pipeline::StageStart a) {
  a.wiring.kw_commit = start(std::move(a.ctx), std::move(a.guard));
  return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> KWCommitStage::kw_commit(std::shared_ptr<context::Context> ctx,
                                                                                     const KWCommitBatch& b,
                                                                                     DataLimit::Permit permit) {
  auto held = std::move(permit);  // released on every way out
  auto req = b.kw_commit_req();
  VLOG_INFO(kTarget)
      .message("Starting REST call.")
      .field("bid", b.bid)
      .field("batch_time", b.batch_time)
      .field("batch_weightage", b.batch_weightage)
      .field("chunk_count", b.chunk_count);
  using Rsp = qnspec::kw_resync::CommitKWUploadResponse;
  const auto& body = req;
  auto op = context::run_qn_call<Rsp>(
      ctx, qnspec::endpoints::labels::kKwUploadCommit,
      [&body](const restsdk::api::QnApi& api, const qnspec::session::Session& session) {
        return context::qn_post<Rsp>(
            api, session, qnspec::endpoints::data_url(api.client().base_url(), qnspec::endpoints::DataCall::KwUploadCommit),
            body);
      });
  auto rsp = co_await std::move(op);
  if (!rsp) co_return infra::unexpected(std::move(rsp).error());
  co_return b.map_kw_commit_rsp(*rsp);
}

}  // namespace syncer::bkp::kw_commit::kw_commit_stage
