// GCC 12 sees the unit moved through a failed send as maybe-uninitialized inside its variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "syncer/rst/pipeline/blockmeta/blockmeta.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "definitions/defs.h"
#include "infra/clock.h"
#include "infra/logger.h"
#include "syncer/batch.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"
#include "syncer/observe.h"
#include "syncer/rst/restore_lib/download_info.h"
#include "syncer/rst/restore_process.h"
#include "syncer/stats.h"

namespace syncer::rst::pipeline::blockmeta {

namespace rs = qnspec::restore_spec;
using error::Error;
using Kind = observe::SyncerStat::Kind;
using pipedefs::BlockMeta;
using pipedefs::ObjectBlock;
using pipedefs::ObjectBMap;
using restore_lib::BmetaResult;

namespace {

constexpr const char* kTarget = "syncer::rst::pipeline::blockmeta";

uint64_t ms_since(infra::clock::TimePoint t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - t).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

}  // namespace

BlockMetaFetch::BlockMetaFetch(RestoreParams params, std::shared_ptr<context::Context> ctx, MetaCache cache,
                               std::shared_ptr<restore_process::RestoreProcess> router,
                               infra::sync::mpsc::Sender<BlockMeta> download_tx)
    : params_(std::move(params)),
      ctx_(std::move(ctx)),
      cache_(std::move(cache)),
      router_(std::move(router)),
      download_tx_(std::move(download_tx)) {}

MetaStageConfig BlockMetaFetch::stage_config(const qnspec::cset::BatchingBoundaries& b, const RestoreParams& params) {
  MetaStageConfig c;
  const uint32_t workers = params.download_meta_worker_count;
  c.worker_count = params.ordered_restore ? 1 : (workers >= 1 && workers <= 15 ? workers : 16);
  const uint32_t bound = b.max_download_meta_batch;
  const uint32_t max = params.download_meta_max_size;
  c.download_meta_max_size = max == 0 ? bound : std::min(bound, max);
  c.channel_size = (max != 0 || workers != 0) ? bound : 100;
  return c;
}

infra::Expected<MetaStageConfig, Error> BlockMetaFetch::get_meta_stage_config(const context::Context& ctx,
                                                                              const RestoreParams& params) {
  auto b = ctx.get_batching_boundries();
  if (!b) return infra::unexpected(std::move(b).error());
  return stage_config(*b, params);
}

void BlockMetaFetch::sort_block_meta_vec_by_generation_id(std::vector<BlockMeta>& units) {
  std::vector<std::pair<ObjectBlock, const rs::DownloadInfo*>> pairs;
  for (const auto& u : units)
    for (const auto& b : u.blocks) pairs.emplace_back(b, &u.download_info);
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& x, const auto& y) { return x.first.generation_id < y.first.generation_id; });
  std::vector<BlockMeta> out;
  for (auto& [block, info] : pairs) {
    if (out.empty() || out.back().blocks.back().block_info.download_id != block.block_info.download_id)
      out.push_back(BlockMeta{info->clone(), {}});
    out.back().blocks.push_back(std::move(block));
  }
  units = std::move(out);
}

void BlockMetaFetch::populate_cache(const BlockMeta& unit) const {
  const std::string& dtype = unit.download_info.download_type;
  if (!defs::qn::is_special_block(dtype)) return;
  VLOG_INFO(kTarget)
      .message("Adding dtypes to blockmeta cache.")
      .field("restore_op", "populate_cache")
      .field("count", unit.blocks.size())
      .field("dtype", dtype);
  for (const auto& b : unit.blocks)
    cache_.insert(b.chunk_info.block_id(), CachedDInfo{b.block_info, unit.download_info.clone()});
}

boost::asio::awaitable<void> BlockMetaFetch::propagate_meta(BlockMeta unit) const {
  VLOG_DEBUG(kTarget).message("Sending Block " + unit.debug()).field("restore_op", "blockmeta");
  auto send = download_tx_.send(std::move(unit));
  auto sent = co_await std::move(send);
  if (sent) co_return;
  VLOG_ERROR(kTarget).message(
      "Aborting restore! Error in sending BlockMeta to downloader stage. Send Error Reason: SendError { .. }");
  auto hand = propagate_error(Error::channel_send("Unable to write to download stage channel"));
  co_await std::move(hand);
}

boost::asio::awaitable<void> BlockMetaFetch::propagate_error(Error e) const {
  pipedefs::RestorePipeError pe{std::move(e), pipedefs::RestoreErrorType{pipedefs::RestoreLevel{}}};
  auto routed = router_->process_error(std::move(pe));
  co_await std::move(routed);
}

boost::asio::awaitable<void> BlockMetaFetch::route(Error e) const {
  pipedefs::RestorePipeError pe = pipedefs::RestorePipeError::error_to_restore_pipe_error(std::move(e));
  VLOG_ERROR(kTarget)
      .message("Aborting restore! Encountered error while receiving block. Receive Error Reason: " + pe.debug())
      .field("restore_op", "process_block_batch");
  auto routed = router_->process_error(std::move(pe));
  co_await std::move(routed);
}

boost::asio::awaitable<infra::Expected<BlockMetaFetch::Started, Error>> BlockMetaFetch::start(
    std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
    infra::sync::mpsc::Sender<BlockMeta> download_tx, std::shared_ptr<restore_process::RestoreProcess> router,
    RestoreParams params) {
  // One read of the boundaries serves the configuration and the batching wait.
  auto bounds = ctx->get_batching_boundries();
  if (!bounds) co_return infra::unexpected(std::move(bounds).error());
  MetaStageConfig cfg = stage_config(*bounds, params);
  VLOG_INFO(kTarget)
      .field("op", "get_meta_stage_config")
      .field("worker_count", cfg.worker_count)
      .field("download_meta_max_size", cfg.download_meta_max_size)
      .field("channel_size", cfg.channel_size);
  if (cfg.channel_size == 0) {
    // A boundary of 0 with a setting given: a queue of one runs slowly rather than not at all.
    VLOG_WARN(kTarget).message("Block-metadata channel size 0 raised to 1.").field("op", "get_meta_stage_config");
    cfg.channel_size = 1;
  }

  auto [batch_tx, batch_rx] = infra::sync::mpsc::channel<ObjectBMap>(cfg.channel_size);
  {
    auto reg = ctx->register_channel_probe("blkmeta", observe::ChannelProbe::from_sender(batch_tx));
    co_await std::move(reg);
  }
  auto [cache_tx, cache_rx] = infra::sync::mpsc::channel<ObjectBMap>(kCacheQueue);
  BlockMetaFetch stage(std::move(params), ctx, MetaCache(kMetaCacheEntries), std::move(router), std::move(download_tx));
  BlockMetaFetch copy = stage;
  const auto& rt = ctx->runtime();
  auto batching = rt.spawn(process(std::move(stage), std::move(batch_rx), std::move(guard), cfg.worker_count,
                                   cfg.download_meta_max_size, bounds->max_download_meta_wait));
  (void)rt.spawn(process_cache(std::move(copy), std::move(cache_rx), std::move(batch_tx)));
  co_return Started{std::move(cache_tx), std::move(batching)};
}

boost::asio::awaitable<void> BlockMetaFetch::process_cache(BlockMetaFetch self,
                                                           infra::sync::mpsc::Receiver<ObjectBMap> rx,
                                                           infra::sync::mpsc::Sender<ObjectBMap> batch_tx) {
  VLOG_INFO(kTarget).message("Starting BlockMetaFetch process_cache thread.");
  for (;;) {
    auto next = rx.recv();
    std::optional<ObjectBMap> rec = co_await std::move(next);
    if (!rec) break;
    self.ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_blockmeta_item_in, 1));
    if (auto hit = self.cache_.get(rec->chunk.block_id())) {
      self.ctx_->update_stat(observe::SyncerStat::simple(Kind::restore_meta_cache_hit_count, 1));
      BlockMeta unit{std::move(hit->download_info), {}};
      unit.blocks.push_back(
          ObjectBlock{std::move(rec->path), std::move(rec->chunk), std::move(hit->block_info), rec->generation_id});
      auto send = self.propagate_meta(std::move(unit));
      co_await std::move(send);
      continue;
    }
    auto send = batch_tx.send(std::move(*rec));
    auto sent = co_await std::move(send);
    if (!sent) {
      // The step keeps draining its input after a failed send.
      VLOG_ERROR(kTarget).message(
          "Aborting restore! Error in sending ObjectBMap to BlockMetaFetch process stage. Error Reason: SendError { .. "
          "}.");
      auto hand = self.propagate_error(Error::channel_send("Unable to write to ObjectBMap channel"));
      co_await std::move(hand);
    }
  }
  VLOG_INFO(kTarget).message("Shutting down BlockMetaFetch process_cache thread. Channel closed.");
}

boost::asio::awaitable<void> BlockMetaFetch::process(BlockMetaFetch self, infra::sync::mpsc::Receiver<ObjectBMap> rx,
                                                     waitg::waitgroup::WaitGuard guard, uint32_t worker_count,
                                                     uint32_t download_meta_max_size, uint32_t batch_wait) {
  const uint32_t workers = std::max<uint32_t>(worker_count, 1);
  auto sem = std::make_shared<infra::sync::Semaphore>(workers);
  const uint64_t batch_size = std::max<uint64_t>(download_meta_max_size / workers, 1);
  VLOG_INFO(kTarget)
      .message("Starting BlockMetaFetch process thread.")
      .field("worker_count", workers)
      .field("download_meta_max_size", download_meta_max_size)
      .field("batch_size", batch_size)
      .field("batch_wait", batch_wait);
  batch::RecvBatcher<ObjectBMap> batcher("blockmeta", std::move(rx), batch_size, batch_wait);
  const auto& rt = self.ctx_->runtime();
  // Each batch's turn to send closes when the batch before it has sent; the first one's is closed.
  auto turn = infra::sync::oneshot::channel<bool>().second;
  for (;;) {
    auto next = batcher.next_batch();
    auto batch = co_await std::move(next);
    if (!batch) break;
    if (batch->items.empty()) continue;
    if (self.router_->fatal_error()) {
      // After a restore-level error the queue is drained and every batch dropped.
      VLOG_ERROR(kTarget).message("Encountered fatal error in BlockMetaFetch process batch. Continuing.");
      continue;
    }
    self.ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_blockmeta_in, 1));
    auto acquire = sem->acquire(1);
    auto permit = co_await std::move(acquire);
    if (!permit) break;  // the semaphore is never closed
    auto [after_tx, after_rx] = infra::sync::oneshot::channel<bool>();
    (void)rt.spawn(process_block_batch(self, std::move(*permit), std::move(batch->items), batch->elapsed_ms,
                                       std::move(turn), std::move(after_tx)));
    turn = std::move(after_rx);
  }
  VLOG_INFO(kTarget).message("Shutting down BlockMetaFetch process thread. Channel closed.");
  (void)guard;
}

boost::asio::awaitable<void> BlockMetaFetch::process_block_batch(BlockMetaFetch self,
                                                                 infra::sync::Semaphore::Permit permit,
                                                                 std::vector<ObjectBMap> batch, uint64_t batch_time,
                                                                 infra::sync::oneshot::Receiver<bool> turn,
                                                                 infra::sync::oneshot::Sender<bool> next_turn) {
  const uint64_t bid = get_map_id();
  const auto start = infra::clock::now();
  VLOG_DEBUG(kTarget)
      .field("op", "process_block_batch")
      .field("status", "start")
      .field("bid", bid)
      .field("batch_time", batch_time)
      .field("batch_size", batch.size());
  auto [tx, rx] = infra::sync::mpsc::channel<BmetaResult>(kResultQueue);
  auto chunks = restore_lib::FileChunkInfo::from_object_bmaps(std::move(batch));
  (void)self.ctx_->runtime().spawn(
      restore_lib::fetch_download_info(bid, self.ctx_, std::move(tx), std::move(chunks), false));
  {
    auto wait = turn.recv();
    (void)co_await std::move(wait);  // closed: the batch before has sent everything
  }

  if (!self.params_.ordered_restore) {
    for (;;) {
      auto next = rx.recv();
      auto item = co_await std::move(next);
      if (!item) break;
      if (*item) {
        self.populate_cache(**item);
        auto send = self.propagate_meta(std::move(**item));
        co_await std::move(send);
      } else {
        auto routed = self.route(std::move(*item).error());
        co_await std::move(routed);
      }
    }
  } else {
    // One batch at a time (one worker): its units in listing order, then its errors.
    std::vector<BlockMeta> units;
    std::vector<Error> errors;
    for (;;) {
      auto next = rx.recv();
      auto item = co_await std::move(next);
      if (!item) break;
      if (*item)
        units.push_back(std::move(**item));
      else
        errors.push_back(std::move(*item).error());
    }
    sort_block_meta_vec_by_generation_id(units);
    for (auto& u : units) {
      self.populate_cache(u);
      auto send = self.propagate_meta(std::move(u));
      co_await std::move(send);
    }
    for (auto& e : errors) {
      auto routed = self.route(std::move(e));
      co_await std::move(routed);
    }
  }
  VLOG_DEBUG(kTarget)
      .field("op", "process_block_batch")
      .field("status", "done")
      .field("bid", bid)
      .field("elapsed", ms_since(start));
  { auto sent = std::move(next_turn); }
  { auto done = std::move(permit); }
  self.ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_blockmeta_out, 1));
}

}  // namespace syncer::rst::pipeline::blockmeta
