#include "syncer/expunge/expungecommit.h"

#include <utility>

#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnspec/endpoints.h"
#include "syncer/batch.h"
#include "syncer/context/context.h"
#include "syncer/context/qn_call.h"
#include "syncer/expunge/expungebatch.h"
#include "syncer/stats.h"

namespace syncer::expunge::expungecommit {

namespace {

constexpr std::string_view kTarget = "syncer::expunge::expungecommit";
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
using expunge::ExpungeContext;
using expungebatch::ExpungeBatch;
using expungebatch::put_path;
using Kind = observe::SyncerStat::Kind;

boost::asio::awaitable<void> handle_batch_ec_rsp(std::shared_ptr<context::Context> ctx, ExpungeBatch b) {
  const auto reqs = b.get_batch_ec_req();
  VLOG_INFO(kTarget)
      .message("Starting expunge commit REST call.")
      .field("bid", b.bid())
      .field("batch_time", b.batch_time())
      .field("expunge_commit_batch_count", uint64_t{reqs.size()});
  qnspec::expunge::BatchExpungeCommitRequest body{reqs};
  auto call = ExpungeCommitStage::expunge_commit(ctx, std::move(body));
  auto got = co_await std::move(call);
  if (!got) {
    b.handle_error(expungebatch::kCommitStage, got.error());
  } else {
    for (const auto& r : got->paths) {
      auto handle = b.get_expunge_context(r.path, r.snapshot_id);
      if (!handle) {
        infra::logger::Event ev(infra::logger::Level::Error, kTarget);
        ev.message("Oneshot channel not found.");
        put_path(ev, r.path).field("snapshot_id", r.snapshot_id);
        continue;
      }
      expunge::ExpungeResult answer = infra::Unit{};
      if (!r.success)
        answer = infra::unexpected(
            Error(ErrorKind(Tag::QuennarResponseError, "Error recvd in QN call for expungeDeleteCommits.")));
      ExpungeContext::send_result_back(std::move(*handle), r.path, r.snapshot_id, std::move(answer));
    }
    if (b.pending() > 0) {
      VLOG_ERROR(kTarget).message("Unhandled items in ExpungeBatch.").field("bid", b.bid());
      b.handle_error(expungebatch::kCommitStage, Error::unknown("Unhandled items in ExpungeBatch"));
    }
  }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_expunge_commit_out_count, 1));
}

// `guard` keeps the pipeline's stage count up while the worker runs.
boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx,
                                    [[maybe_unused]] waitg::waitgroup::WaitGuard guard,
                                    infra::sync::mpsc::Receiver<ExpungeCommitFeed> rx) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  auto bounds = ctx->get_batching_boundries();
  if (!bounds) {
    VLOG_ERROR(kTarget).message("Error while starting worker thread. Error Reason: " + bounds.error().debug());
    co_return;
  }
  batch::RecvBatcher<ExpungeCommitFeed> batcher("expunge commit", std::move(rx), bounds->max_exp_del_commit_batch,
                                                bounds->max_exp_del_commit_wait);
  for (;;) {
    auto next_op = batcher.next_batch();
    auto next = co_await std::move(next_op);
    if (!next) break;
    if (next->items.empty()) continue;
    ExpungeBatch b(next->elapsed_ms);
    for (auto& item : next->items) b.add_ec_req(std::move(item.req), std::move(item.ctx));
    VLOG_DEBUG(kTarget)
        .message("Begin handle request.")
        .field("bid", b.bid())
        .field("expunge_commit_batch_count", uint64_t{b.ec_len()});
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_expunge_commit_in_count, 1));
    ctx->runtime().spawn(handle_batch_ec_rsp(ctx, std::move(b)));
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
}

}  // namespace

void ExpungeCommitStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                               infra::sync::mpsc::Receiver<ExpungeCommitFeed> rx) {
  const auto& rt = ctx->runtime();
  rt.spawn(worker(ctx, std::move(guard), std::move(rx)));
}

boost::asio::awaitable<infra::Expected<qnspec::expunge::BatchExpungeCommitResponse, Error>>
ExpungeCommitStage::expunge_commit(std::shared_ptr<context::Context> ctx,
                                   qnspec::expunge::BatchExpungeCommitRequest req) {
  const auto& body = req;
  auto attempt = [&body](const restsdk::api::QnApi& api, const qnspec::session::Session& session) {
    return api.expunge_commit(session, body);
  };
  auto op = context::run_qn_call<qnspec::expunge::BatchExpungeCommitResponse>(
      std::move(ctx), qnspec::endpoints::labels::kExpungeCommit, attempt);
  co_return co_await std::move(op);
}

}  // namespace syncer::expunge::expungecommit
