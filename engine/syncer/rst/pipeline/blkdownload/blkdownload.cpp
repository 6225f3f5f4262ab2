#include "syncer/rst/pipeline/blkdownload/blkdownload.h"

#include <utility>
#include <variant>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/download_unit.h"
#include "syncer/map_id.h"
#include "syncer/observe.h"
#include "syncer/rst/pipeline/pipeline_lib/pipeline_lib.h"
#include "syncer/rst/restore_process.h"
#include "syncer/stats.h"

namespace syncer::rst::pipeline::blkdownload {

namespace {
constexpr const char* kTarget = "syncer::rst::pipeline::blkdownload";
namespace rs = qnspec::restore_spec;
using error::Error;
using Tag = error::ErrorKind::Tag;
using infra::debugfmt::quoted;
using Kind = observe::SyncerStat::Kind;
using pipedefs::BlockMeta;
using pipedefs::CompressedDataBlock;
using pipedefs::MemReservation;
using qnconnector::client::Body;

uint64_t unit_bytes(const BlockMeta& unit) {
  uint64_t n = 0;
  for (const auto& b : unit.blocks) n += Downloader::block_bytes(b);
  return n;
}

BlockMeta empty_like(const BlockMeta& unit) { return BlockMeta{unit.download_info.clone(), {}}; }
}  // namespace

Downloader::Downloader(std::shared_ptr<context::Context> ctx, infra::sync::mpsc::Sender<CompressedDataBlock> tx,
                       std::shared_ptr<restore_process::RestoreProcess> router, DataLimit limit)
    : ctx_(std::move(ctx)), tx_(std::move(tx)), router_(std::move(router)), limit_(std::move(limit)) {}

uint64_t Downloader::block_bytes(const pipedefs::ObjectBlock& b) {
  // Component chunks are charged like file chunks: the consumer frees them by length too.
  return pipeline_lib::chunk_size(b.chunk_info);
}

infra::Expected<Downloader::Started, Error> Downloader::start(std::shared_ptr<context::Context> ctx,
                                                              waitg::waitgroup::WaitGuard guard,
                                                              infra::sync::mpsc::Sender<CompressedDataBlock> decompress_tx,
                                                              std::shared_ptr<restore_process::RestoreProcess> router) {
  auto limit = ctx->get_data_limit();
  if (!limit) return infra::unexpected(std::move(limit).error());
  auto [tx, rx] = infra::sync::mpsc::channel<BlockMeta>(kDownloadQueue);
  VLOG_INFO(kTarget).message("Starting Downloader receiver thread.").field("data_limit", *limit);
  Downloader self(ctx, std::move(decompress_tx), std::move(router), DataLimit(*limit));
  auto task = ctx->runtime().spawn(get_blocks(std::move(self), std::move(rx), std::move(guard)));
  return Started{std::move(task), std::move(tx)};
}

boost::asio::awaitable<void> Downloader::get_blocks(Downloader self, infra::sync::mpsc::Receiver<BlockMeta> rx,
                                                    waitg::waitgroup::WaitGuard guard) {
  if (auto obs = self.ctx_->session().observer()) {
    auto reg = obs->register_data_limit("restore", self.limit_);
    co_await std::move(reg);
  }
  const uint64_t mem_limit = self.ctx_->allocator().limit();
  for (;;) {
    auto next = rx.recv();
    std::optional<BlockMeta> unit = co_await std::move(next);
    if (!unit) break;
    if (self.router_->fatal_error()) continue;  // drained, never downloaded
    auto split = self.split_download_batch(std::move(*unit), mem_limit);
    auto batches = co_await std::move(split);
    for (auto& b : batches) {
      auto run = self.process_download_batch(std::move(b));
      co_await std::move(run);
    }
  }
  VLOG_INFO(kTarget).message("Shutting down Downloader receiver thread. Channel closed.");
  { auto done = std::move(guard); }
}

boost::asio::awaitable<std::vector<BlockMeta>> Downloader::split_download_batch(BlockMeta unit,
                                                                               uint64_t mem_limit) const {
  std::vector<BlockMeta> out;
  BlockMeta cur = empty_like(unit);
  uint64_t total = 0;
  for (auto& b : unit.blocks) {
    if (pipeline_lib::is_attr_chunk(b.chunk_info)) {
      // The block-metadata stage never sends one; a broken invariant ends the restore.
      const char* text = "Unexpected attr chunk in download stage";
      VLOG_ERROR(kTarget).message(text).field("path", b.path);
      pipedefs::RestorePipeError pe{Error::unknown(text), {pipedefs::RestoreLevel{}}};
      auto routed = router_->process_error(std::move(pe));
      co_await std::move(routed);
      continue;
    }
    const uint64_t size = block_bytes(b);
    if (mem_limit != 0 && size > mem_limit) {
      VLOG_ERROR(kTarget)
          .message("Unexpected block size: " + std::to_string(size) + " greater then mem_limit: " +
                   std::to_string(mem_limit) + " for path: " + quoted(b.path))
          .field("restore_op", "blkdownload data_limit");
      Error e(error::ErrorKind(Tag::BlockSizeOverMemoryLimit).counts(size, mem_limit));
      auto routed = propagate_error(b.path, std::move(e), b.chunk_info);
      co_await std::move(routed);
      continue;
    }
    if (mem_limit != 0 && total + size > mem_limit) {
      if (!cur.blocks.empty()) out.push_back(std::move(cur));
      cur = empty_like(unit);
      total = 0;
    }
    cur.blocks.push_back(std::move(b));
    total += size;
  }
  if (!cur.blocks.empty()) out.push_back(std::move(cur));
  co_return out;
}

boost::asio::awaitable<void> Downloader::process_download_batch(BlockMeta batch) const {
  ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_downloader_in, 1));
  ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_downloader_item_in, batch.blocks.size()));
  const auto& alloc = ctx_->allocator();
  auto reserve = blockio::reserve_block(alloc, batch, blockio::kFileChunks | blockio::kComponentChunks);
  auto reserved = co_await std::move(reserve);
  if (!reserved) {
    MemReservation none;
    auto fail = propagate_errors_and_dereserve(batch, std::move(reserved).error(), none);
    co_await std::move(fail);
    co_return;
  }
  MemReservation reservation(alloc, *reserved);
  const uint64_t data_size = batch.get_data_size();
  if (limit_.limit() != 0 && data_size > limit_.limit()) {
    VLOG_ERROR(kTarget)
        .message("Unexpected buflen: " + std::to_string(data_size) + " greater then data_limit: " +
                 std::to_string(limit_.limit()) + " for bmeta: " + batch.debug())
        .field("restore_op", "blkdownload data_limit");
  }
  auto acquire = limit_.limited_acquire(data_size);
  auto permit = co_await std::move(acquire);
  (void)ctx_->runtime().spawn(download_blocks(*this, std::move(reservation), data_size, std::move(batch),
                                              std::move(permit)));
}

boost::asio::awaitable<void> Downloader::download_blocks(Downloader self, MemReservation reservation,
                                                         uint64_t data_size, BlockMeta batch,
                                                         DataLimit::Permit permit) {
  const uint64_t map_id = get_map_id();
  VLOG_DEBUG(kTarget)
      .field("op", "download_blocks")
      .field("map_id", map_id)
      .field("memlimit", reservation.bytes())
      .field("datalimit", data_size)
      .field("download_type", batch.download_info.download_type)
      .field("count", batch.blocks.size());
  infra::Expected<DownloadedUnits, Error> got = infra::unexpected(Error::unknown("not downloaded"));
  {
    auto held = std::move(permit);  // only the first download holds the data limit
    auto dl = retry_download_block(self.ctx_, batch.clone(), map_id, kUrlRefreshes);
    got = co_await std::move(dl);
  }
  if (!got) {
    VLOG_ERROR(kTarget)
        .message("retry_download_block_with_permit failed for bmeta " + batch.debug())
        .field("restore_op", "download_blocks");
    auto fail = self.propagate_errors_and_dereserve(batch, std::move(got).error(), reservation);
    co_await std::move(fail);
  } else {
    for (auto& [part, result] : *got) {
      auto share = reservation.split(unit_bytes(part));
      auto deliver = self.deliver_part(part, std::move(result), share, map_id, true);
      co_await std::move(deliver);
    }
  }
  self.ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_downloader_out, 1));
}

boost::asio::awaitable<void> Downloader::deliver_part(const BlockMeta& part, infra::Expected<Body, Error> result,
                                                      MemReservation& reservation, uint64_t map_id,
                                                      bool may_fall_back) const {
  if (!result) {
    VLOG_ERROR(kTarget).message("Download blocks failed propagating errors").field("restore_op", "download_blocks");
    auto fail = propagate_errors_and_dereserve(part, std::move(result).error(), reservation);
    co_await std::move(fail);
    co_return;
  }
  auto hand = handle_blocks(part, std::move(*result), reservation);
  auto handed = co_await std::move(hand);
  if (handed) co_return;
  if (handed.error().tag() == Tag::KwFallbackNeeded && may_fall_back) {
    // Once more without a data-limit permit: the cache server is marked disconnected, so
    // this goes to cloud storage. There is no second fallback.
    auto dl = retry_download_block(ctx_, part.clone(), map_id, kUrlRefreshes);
    auto again = co_await std::move(dl);
    if (!again) {
      VLOG_ERROR(kTarget).message("Download blocks failed propagating errors").field("restore_op", "download_blocks");
      auto fail = propagate_errors_and_dereserve(part, std::move(again).error(), reservation);
      co_await std::move(fail);
      co_return;
    }
    for (auto& [p2, r2] : *again) {
      auto share = reservation.split(unit_bytes(p2));
      auto deliver = deliver_part(p2, std::move(r2), share, map_id, false);
      co_await std::move(deliver);
    }
    co_return;
  }
  auto fail = propagate_errors_and_dereserve(part, std::move(handed).error(), reservation);
  co_await std::move(fail);
}

boost::asio::awaitable<infra::Status<Error>> Downloader::handle_blocks(const BlockMeta& unit, Body buf,
                                                                       MemReservation& reservation) const {
  const bool from_kw = unit.download_info.is_url_type_kw();
  const std::string& dtype = unit.download_info.download_type;
  const std::string& url_type = unit.download_info.url_type;
  std::vector<CompressedDataBlock> slices;
  slices.reserve(unit.blocks.size());
  for (const auto& b : unit.blocks) {
    auto s = blockio::slice_buffer(*ctx_, buf, b.block_info, dtype, url_type);
    if (!s) {
      Error e = std::move(s).error();
      if (from_kw) {
        VLOG_WARN(kTarget)
            .message("Slicing error on KW batch; triggering KW fallback")
            .field("op", "blkdownload handle_blocks")
            .field("block_id", b.block_info.block_id)
            .field("handle_id", b.block_info.handle_id.value_or(""))
            .error("error", e);
        ctx_->set_kw_disconnected(e.map_err_kw_specific());
        co_return infra::unexpected(Error::new_(
            error::ErrorKind(Tag::KwFallbackNeeded).inner(error::Wrapped::of(e, e.to_string(), e.debug()))));
      }
      VLOG_ERROR(kTarget).message("Error with slicing buffer at Downloader stage. Error: " + e.to_string() +
                                  ". Propagating errors.");
      co_return infra::unexpected(std::move(e));
    }
    CompressedDataBlock c;
    c.path = b.path;
    c.compression_algo = b.block_info.compression_algo;
    c.block_type = dtype;
    c.download_info = unit.download_info.clone();
    c.blocks.push_back(b.clone());
    c.chunk = b.chunk_info;
    auto owner = std::make_shared<Body>(std::move(*s));
    c.data = pipedefs::SharedBytes::hold(owner, owner->data(), owner->size());
    slices.push_back(std::move(c));
  }

  for (size_t i = 0; i < slices.size(); ++i) {
    auto& c = slices[i];
    const uint64_t offset = pipeline_lib::chunk_offset(c.chunk);
    if (const auto* k = std::get_if<rs::ComponentChunkInfo>(&c.chunk.kind)) {
      VLOG_DEBUG(kTarget)
          .message("Sending component block to decompressor")
          .field("op", "blkdownload")
          .field("status", "sending")
          .field("path", c.path)
          .field("offset", offset)
          .field("block_type", dtype)
          .field("size", k->chunk.size)
          .field("container_path", k->container_path)
          .field("component_name", infra::logger::Display{k->component_name});
    } else {
      VLOG_DEBUG(kTarget)
          .field("op", "blkdownload")
          .field("status", "sending")
          .field("path", c.path)
          .field("offset", offset)
          .field("block_type", dtype);
    }
    c.reservation = reservation.split(block_bytes(unit.blocks[i]));
    auto send = tx_.send(std::move(c));
    auto sent = co_await std::move(send);
    if (sent) continue;
    VLOG_ERROR(kTarget).message(
        "Error in sending data block to Decompressor stage. Error: SendError { .. }. Propagating errors and "
        "dereserving.");
    // Only the blocks not handed on: those sent belong to the next stage now.
    sent.error().value.reservation.release(pipedefs::kReleaseFailedBlock);
    BlockMeta rest = empty_like(unit);
    for (size_t j = i; j < unit.blocks.size(); ++j) rest.blocks.push_back(unit.blocks[j].clone());
    auto fail = propagate_errors_and_dereserve(rest, Error::channel_send("Unable to write to decompress stage channel"),
                                               reservation);
    co_await std::move(fail);
    break;
  }
  co_return infra::Unit{};
}

boost::asio::awaitable<void> Downloader::propagate_errors_and_dereserve(const BlockMeta& unit, Error e,
                                                                        MemReservation& reservation) const {
  for (const auto& b : unit.blocks) {
    auto one = propagate_error(b.path, e, b.chunk_info);
    co_await std::move(one);
  }
  reservation.release(pipedefs::kReleaseFailedBlock);
}

boost::asio::awaitable<void> Downloader::propagate_error(std::string path, Error e, rs::DataChunk chunk) const {
  auto routed = pipeline_lib::propagate_error(router_, std::move(path), std::move(e), std::move(chunk));
  co_await std::move(routed);
}

}  // namespace syncer::rst::pipeline::blkdownload
