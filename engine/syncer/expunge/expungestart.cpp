#include "syncer/expunge/expungestart.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hc/hc.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnspec/endpoints.h"
#include "syncer/batch.h"
#include "syncer/context/context.h"
#include "syncer/context/qn_call.h"
#include "syncer/expunge/expungebatch.h"
#include "syncer/stats.h"

namespace syncer::expunge::expungestart {

namespace {

constexpr std::string_view kTarget = "syncer::expunge::expungestart";
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
using expunge::ExpungeContext;
using expungebatch::ExpungeBatch;
using expungebatch::put_path;
using expungecommit::ExpungeCommitFeed;
using Kind = observe::SyncerStat::Kind;
using CommitSender = infra::sync::mpsc::Sender<ExpungeCommitFeed>;

// A path whose start succeeded, waiting for the hash-cache removal and its commit feed.
struct Started {
  qnspec::expunge::ExpungeStartResponse rsp;
  std::optional<ExpungeContext> ctx;  // emptied once the request has been answered here
};

std::string pair_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ", ";
    out += "(" + infra::debugfmt::quoted(pairs[i].first) + ", " + infra::debugfmt::quoted(pairs[i].second) + ")";
  }
  return out + "]";
}

// The answer of a path whose start failed.
Error start_failure(const qnspec::expunge::ExpungeStartResponse& r) {
  if (r.error && r.error->code == "QuennarFS-1017") return Error(ErrorKind(Tag::NoSuchPath).path(r.path));
  return Error(ErrorKind(Tag::QuennarResponseError,
                         "Error recvd in QN call for expungeDeleteStarts. Error: " + qnspec::expunge::debug(r.error)));
}

// Removes the newest versions from the hash cache: the per-file caches first, then the
// small-file registry, which is left alone when the first removal failed.
boost::asio::awaitable<std::optional<Error>> remove_from_hcache(std::shared_ptr<hc::HCManager> hcm,
                                                               std::vector<std::string> paths) {
  auto remove_op = hcm->remove_hcache(paths);
  auto removed = co_await std::move(remove_op);
  if (!removed) {
    VLOG_ERROR(kTarget)
        .message("HCM (remove_hcache) error reason: " + removed.error().debug())
        .field("expunge_op", "HC cleanup");
    co_return removed.error().to_syncer();
  }
  auto blob_op = hcm->remove_blob(std::move(paths));
  auto blobs = co_await std::move(blob_op);
  if (!blobs) {
    VLOG_ERROR(kTarget)
        .message("HCM (remove_blob) error reason: " + blobs.error().debug())
        .field("expunge_op", "HC cleanup");
    co_return blobs.error().to_syncer();
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> handle_batch_es_rsp(std::shared_ptr<context::Context> ctx, CommitSender commit_tx,
                                                 std::shared_ptr<hc::HCManager> hcm, ExpungeBatch b) {
  const auto reqs = b.get_batch_es_req();
  VLOG_INFO(kTarget)
      .field("bid", b.bid())
      .field("batch_time", b.batch_time())
      .field("expunge_start_batch_count", uint64_t{reqs.size()})
      .field("status", "start");
  qnspec::expunge::BatchExpungeStartRequest body{reqs};
  auto call = ExpungeStartStage::expunge_start(ctx, std::move(body));
  auto got = co_await std::move(call);
  if (!got) {
    b.handle_error(expungebatch::kStartStage, got.error());
  } else {
    std::vector<Started> started;
    std::vector<std::pair<std::string, std::string>> hc_list;
    for (auto& r : got->paths) {
      auto handle = b.get_expunge_context(r.path, r.snapshot_id);
      if (!handle) {
        infra::logger::Event ev(infra::logger::Level::Error, kTarget);
        ev.message("Expunge Context and Oneshot channel not found.");
        put_path(ev, r.path).field("snapshot_id", r.snapshot_id);
        continue;
      }
      if (!r.success) {
        ExpungeContext::send_result_back(std::move(*handle), r.path, r.snapshot_id,
                                         infra::unexpected(start_failure(r)));
        continue;
      }
      if (r.latest) hc_list.emplace_back(r.path, r.snapshot_id);
      started.push_back({std::move(r), std::move(*handle)});
    }

    VLOG_DEBUG(kTarget).message("input= " + pair_list(hc_list)).field("expunge_op", "HC cleanup");
    std::vector<std::string> paths;
    paths.reserve(hc_list.size());
    for (const auto& p : hc_list) paths.push_back(p.first);
    // Called with an empty list too: the manager decides what an empty removal means.
    auto hc_op = remove_from_hcache(hcm, std::move(paths));
    auto hc_failed = co_await std::move(hc_op);
    if (hc_failed) {
      // The newest versions keep their data at the service: they are not committed.
      for (auto& s : started) {
        if (!s.rsp.latest || !s.ctx) continue;
        ExpungeContext::send_result_back(std::move(*s.ctx), s.rsp.path, s.rsp.snapshot_id,
                                         infra::unexpected(*hc_failed));
        s.ctx.reset();
      }
    }

    for (auto& s : started) {
      if (!s.ctx) continue;
      ExpungeCommitFeed feed{{std::move(s.rsp.cookie), s.rsp.path, s.rsp.snapshot_id}, std::move(*s.ctx)};
      s.ctx.reset();
      auto send_op = commit_tx.send(std::move(feed));
      auto sent = co_await std::move(send_op);
      if (sent) continue;
      auto& back = sent.error().value;
      ExpungeContext::send_result_back(
          std::move(back.ctx), back.req.path, back.req.snapshot_id,
          infra::unexpected(Error::channel_send(
              "Unable to send expunge commit feed to expunge commit stage in ExpungePipeline. Send Error "
              "Reason:channel closed")));
    }

    if (b.pending() > 0) {
      VLOG_ERROR(kTarget).message("Unhandled items in ExpungeBatch.").field("bid", b.bid());
      b.handle_error(expungebatch::kStartStage, Error::unknown("Unhandled items in ExpungeBatch"));
    }
  }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_expunge_start_out_count, 1));
}

// `guard` keeps the pipeline's stage count up while the worker runs.
boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx,
                                    [[maybe_unused]] waitg::waitgroup::WaitGuard guard,
                                    infra::sync::mpsc::Receiver<ExpungeStartFeed> rx, CommitSender commit_tx,
                                    std::shared_ptr<hc::HCManager> hcm) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  auto bounds = ctx->get_batching_boundries();
  if (!bounds) {
    VLOG_ERROR(kTarget).message("Error while starting worker thread. Error Reason: " + bounds.error().debug());
    co_return;  // the queue, the commit sender and the guard go with this frame
  }
  batch::RecvBatcher<ExpungeStartFeed> batcher("expunge start", std::move(rx), bounds->max_exp_del_start_batch,
                                               bounds->max_exp_del_start_wait);
  for (;;) {
    auto next_op = batcher.next_batch();
    auto next = co_await std::move(next_op);
    if (!next) break;
    if (next->items.empty()) continue;
    ExpungeBatch b(next->elapsed_ms);
    bool shutdown = false;
    for (auto& item : next->items) {
      if (auto* r = std::get_if<ExpungeStartFeed::Request>(&item.v)) b.add_es_req(std::move(r->req), std::move(r->ctx));
      else shutdown = true;
    }
    const uint64_t accepted = b.es_len();
    if (accepted > 0 || !shutdown) {
      VLOG_DEBUG(kTarget)
          .message("Begin handle request.")
          .field("bid", b.bid())
          .field("expunge_start_batch_count", accepted);
      ctx->update_stat(observe::SyncerStat::simple(Kind::stage_expunge_start_in_count, 1));
      ctx->runtime().spawn(handle_batch_es_rsp(ctx, commit_tx, hcm, std::move(b)));
    }
    if (shutdown) {
      VLOG_INFO(kTarget).message("Shutting down worker thread. Pipeline closed.");
      break;
    }
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
}

}  // namespace

infra::sync::mpsc::Receiver<ExpungeCommitFeed> ExpungeStartStage::start(std::shared_ptr<context::Context> ctx,
                                                                       waitg::waitgroup::WaitGuard guard,
                                                                       infra::sync::mpsc::Receiver<ExpungeStartFeed> rx,
                                                                       std::shared_ptr<hc::HCManager> hcm) {
  auto [commit_tx, commit_rx] = infra::sync::mpsc::channel<ExpungeCommitFeed>(kQueueCapacity);
  const auto& rt = ctx->runtime();
  rt.spawn(worker(ctx, std::move(guard), std::move(rx), std::move(commit_tx), std::move(hcm)));
  return std::move(commit_rx);
}

boost::asio::awaitable<infra::Expected<qnspec::expunge::BatchExpungeStartResponse, Error>>
ExpungeStartStage::expunge_start(std::shared_ptr<context::Context> ctx, qnspec::expunge::BatchExpungeStartRequest req) {
  const auto& body = req;
  auto attempt = [&body](const restsdk::api::QnApi& api, const qnspec::session::Session& session) {
    return api.expunge_start(session, body);
  };
  auto op = context::run_qn_call<qnspec::expunge::BatchExpungeStartResponse>(
      std::move(ctx), qnspec::endpoints::labels::kExpungeStart, attempt);
  co_return co_await std::move(op);
}

}  // namespace syncer::expunge::expungestart
