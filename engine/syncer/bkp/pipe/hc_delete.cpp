#include "syncer/bkp/pipe/hc_delete.h"

#include <algorithm>
#include <map>

#include "infra/clock.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/batch.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"
#include "syncer/stats.h"

namespace syncer::bkp::pipe::hc_delete {

namespace {

constexpr const char* kTarget = "syncer::bkp::pipe::hc_delete";
using error::Error;
using infra::sync::mpsc::Receiver;
template <class T>
using Sender = infra::sync::mpsc::Sender<T>;
using Kind = observe::SyncerStat::Kind;
using batch::hc_delete::DeleteFeed;
using batch::hc_delete::DeleteFeedStruct;

uint64_t ms_since(infra::clock::TimePoint t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

Error send_error(std::string_view msg) {
  std::string text(msg);
  text += pipeline::kChannelClosed;
  return Error::channel_send(std::move(text));
}

boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx, Receiver<DeleteFeed> rx,
                                    Sender<DeleteFeedStruct> batch_tx) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  while (auto it = co_await rx.recv()) {
    auto* d = std::get_if<DeleteFeedStruct>(&it->v);
    if (!d) {
      VLOG_DEBUG(kTarget).field("op", "worker").field("status", "done");
      break;
    }
    if (auto r = co_await batch_tx.send(std::move(*d)); !r)
      (void)ctx->report_error(
          send_error("Unable to write to DeleteFeed channel from hc_delete stage. Send Error Reason:"));
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> worker_hc_delete(std::shared_ptr<context::Context> ctx,
                                                                             Receiver<DeleteFeedStruct> rx,
                                                                             Sender<batch::commit::CommitFeed> commit_tx,
                                                                             waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker_hc_delete").field("status", "start");
  auto bounds = ctx->get_batching_boundries();
  if (!bounds) co_return infra::unexpected(bounds.error());
  const uint64_t size = std::max<uint64_t>(bounds->max_objcommit_batch / 10, 50);
  const uint64_t wait = std::max<uint64_t>(bounds->max_objcommit_wait / 40, 100);
  syncer::batch::RecvBatcher<DeleteFeedStruct> batcher("HC_Delete_Stage", std::move(rx), size, wait);
  for (;;) {
    auto g = co_await batcher.next_batch();
    if (!g) break;
    if (g->items.empty()) continue;
    batch::hc_delete::DeleteFeedStructBatch b{std::move(g->items), get_map_id(), g->elapsed_ms};
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_hc_delete_in_count, 1));
    (void)ctx->runtime().spawn(HCDeleteStage::handle_delete(ctx, commit_tx, std::move(b)));
  }
  VLOG_INFO(kTarget).field("op", "worker_hc_delete").field("status", "close");
  (void)guard;
  co_return infra::Unit{};
}

boost::asio::awaitable<void> run_batching(std::shared_ptr<context::Context> ctx, Receiver<DeleteFeedStruct> rx,
                                          Sender<batch::commit::CommitFeed> commit_tx,
                                          waitg::waitgroup::WaitGuard guard) {
  auto r = co_await worker_hc_delete(std::move(ctx), std::move(rx), std::move(commit_tx), std::move(guard));
  if (!r) {
    VLOG_ERROR(kTarget).message("Error while starting worker HC delete thread. Error Reason: " + r.error().debug());
  }
}

void answer_all(std::map<std::string, DeleteFeedStruct>& m, const Error& e, std::string_view what, uint64_t bid,
                size_t count) {
  for (auto& [p, d] : m) {
    error::Error copy(e);
    if (!std::move(d.reply).send(infra::unexpected(copy))) {
      VLOG_ERROR(kTarget)
          .message(std::string(what) + e.debug())
          .field("bid", bid)
          .field("batch_count", count);
    }
  }
}

}  // namespace

Sender<DeleteFeed> HCDeleteStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                        Sender<batch::commit::CommitFeed> commit_tx) {
  auto [tx, rx] = infra::sync::mpsc::channel<DeleteFeed>(kQueueCapacity);
  auto [btx, brx] = infra::sync::mpsc::channel<DeleteFeedStruct>(kQueueCapacity);
  (void)ctx->runtime().spawn(worker(ctx, std::move(rx), std::move(btx)));
  (void)ctx->runtime().spawn(run_batching(ctx, std::move(brx), std::move(commit_tx), std::move(guard)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> HCDeleteStage::start_stage(pipeline::StageStart a) {
  if (!a.wiring.commit) return infra::unexpected(Error::unknown("HCDeleteStage needs the commit queue"));
  a.wiring.hc_delete = start(std::move(a.ctx), std::move(a.guard), *a.wiring.commit);
  return infra::Unit{};
}

boost::asio::awaitable<void> HCDeleteStage::handle_delete(std::shared_ptr<context::Context> ctx,
                                                          Sender<batch::commit::CommitFeed> commit_tx,
                                                          batch::hc_delete::DeleteFeedStructBatch b) {
  const auto t0 = infra::clock::now();
  const size_t count = b.items.size();
  auto hcm = b.items.front().file->hcm();
  auto fctx = b.items.front().file->ctx();
  // A later request for a path replaces the earlier one, whose caller sees its reply closed.
  std::map<std::string, DeleteFeedStruct> by_path;
  for (auto& d : b.items) {
    auto p = d.file->path();
    by_path.insert_or_assign(std::move(p), std::move(d));
  }
  b.items.clear();
  std::vector<std::string> paths;
  for (const auto& [p, d] : by_path) paths.push_back(p);

  // Named results and items only: GCC 12 mishandles temporaries inside co_await expressions.
  std::optional<Error> failed;
  std::string_view what;
  if (hcm) {
    auto removed = co_await hcm->remove_hcache(paths);
    if (!removed) {
      failed = co_await hcutils::handle_hc_error(std::move(removed).error(), fctx, true);
      what = "Failed to propogate error in remove_hcache. Send Error Reason: ";
    } else {
      auto blobs = co_await hcm->remove_blob(paths);
      if (!blobs) {
        failed = co_await hcutils::handle_hc_error(std::move(blobs).error(), fctx, true);
        what = "Failed to propogate error in remove_blob. Send Error Reason: ";
      }
    }
  }
  if (failed) {
    answer_all(by_path, *failed, what, b.bid, count);
  } else {
    for (auto& [p, d] : by_path) {
      batch::commit::CommitFile cf{batch::pathinfo::op::FileDelete{std::move(d.reply)}, {}, d.stat, std::nullopt,
                                   d.file, false, std::nullopt};
      batch::commit::CommitFeed item{batch::commit::CommitFeed::Delete{std::move(cf)}};
      auto r = co_await commit_tx.send(std::move(item));
      if (r) continue;
      auto e = send_error("Unable to send to object commit channel from HCDeleteStage of backup. Send Error Reason:");
      auto& back = std::get<batch::commit::CommitFeed::Delete>(r.error().value.v).file;
      auto& reply = std::get<batch::pathinfo::op::FileDelete>(back.op).reply;
      if (!std::move(reply).send(infra::unexpected(e))) {
        VLOG_ERROR(kTarget)
            .message("Failed to propogate error in remove_blob. Send Error Reason: " + e.debug())
            .field("bid", b.bid)
            .field("batch_count", count);
      }
    }
    VLOG_DEBUG(kTarget)
        .message("Successfully completed the batch for HC delete.")
        .field("bid", b.bid)
        .field("batch_count", count)
        .field("batch_time", b.batch_time)
        .field("elapsed", ms_since(t0));
  }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_hc_delete_out_count, 1));
}

}  // namespace syncer::bkp::pipe::hc_delete
