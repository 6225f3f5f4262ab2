#include "syncer/bkp/kw_compression/kw_compression_stage.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/clock.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/bkp/batch/compress.h"
#include "syncer/bkp/batch/upload.h"
#include "syncer/context/context.h"
#include "syncer/stats.h"

namespace syncer::bkp::kw_compression::kw_compression_stage {

namespace {

constexpr const char* kTarget = "syncer::bkp::kw_compression::kw_compression_stage";
constexpr std::string_view kInvalidType = "Received invalid upload type from Quennar.";
using error::Error;
using Kind = observe::SyncerStat::Kind;
using kw_upload::kw_upload_batch::KWUploadBatch;
using Sender = KWCompStage::Sender;
using Receiver = infra::sync::mpsc::Receiver<KWUploadBatch>;
using batch::upload::UploadChunk;

uint64_t ms_since(infra::clock::TimePoint t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx, Receiver rx, Sender upload_tx,
                                    waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  while (auto b = co_await rx.recv()) {
    if (b->blocks.empty()) continue;
    if (auto fatal = ctx->fatal_err()) {
      VLOG_ERROR(kTarget)
          .message("Encountered fatal error in context. Setting batch error. Error Reason: " + fatal->debug())
          .field("bid", b->bid)
          .field("chunk_count", b->blocks.size());
      fatal->set_abort_hint();
      KWUploadBatch::set_error(std::move(*b), *fatal);
      continue;
    }
    VLOG_DEBUG(kTarget).message("Begin handle request.").field("bid", b->bid).field("chunk_count", b->blocks.size());
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_kw_compression_in_count, 1));
    (void)ctx->runtime().spawn(KWCompStage::compress_batch(ctx, upload_tx, std::move(*b)));
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  { auto g = std::move(guard); }
}

// The batch compression helpers work on upload entries: the blocks move there for the
// call and come back in the same order, whatever its outcome.
std::vector<UploadChunk> take_blocks(KWUploadBatch& b) {
  std::vector<UploadChunk> out;
  out.reserve(b.blocks.size());
  for (auto& blk : b.blocks) out.push_back(UploadChunk{std::move(blk.file), blk.offset, std::move(blk.chunk), std::nullopt});
  b.blocks.clear();
  return out;
}

void give_back(KWUploadBatch& b, std::vector<UploadChunk>& chunks) {
  b.blocks.reserve(chunks.size());
  for (auto& en : chunks)
    b.blocks.push_back(kw_upload::kw_upload_batch::KWUploadBlock{std::move(en.file), en.off, std::move(en.chunk)});
}

}  // namespace

Sender KWCompStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard, Sender upload_tx) {
  auto [tx, rx] = infra::sync::mpsc::channel<KWUploadBatch>(kQueueCapacity);
  const auto& rt = ctx->runtime();
  (void)rt.spawn(worker(std::move(ctx), std::move(rx), std::move(upload_tx), std::move(guard)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> KWCompStage::start_stage(pipe::pipeline::StageStart a) {
  if (!a.wiring.kw_upload) return infra::unexpected(Error::unknown("KWCompStage needs the cache-server upload queue"));
  a.wiring.kw_compression = start(std::move(a.ctx), std::move(a.guard), *a.wiring.kw_upload);
  return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> KWCompStage::compress(KWUploadBatch& b,
                                                                                  const context::Context& ctx) {
  const std::string type = b.put_url ? b.put_url->upload_type : std::string();
  if (type == "Block" || type == "Bag") {
    auto chunks = take_blocks(b);
    uint64_t size = 0;
    auto op = type == "Block"
                  ? batch::compress::compress_block_util(ctx, chunks, b.bid, true, b.upload_block, size)
                  : batch::compress::compress_bag_util(ctx, chunks, b.bid, nullptr, true, b.upload_block, size);
    auto done = co_await std::move(op);
    give_back(b, chunks);
    co_return std::move(done);
  }
  VLOG_ERROR(kTarget)
      .message("Error in compression stage. Error: " + infra::debugfmt::quoted(kInvalidType))
      .field("bid", b.bid)
      .field("upload_type", infra::debugfmt::quoted(type));
  co_return infra::unexpected(Error(error::ErrorKind(error::ErrorKind::Tag::QuennarResponseError, std::string(kInvalidType))));
}

boost::asio::awaitable<void> KWCompStage::compress_batch(std::shared_ptr<context::Context> ctx, Sender upload_tx,
                                                         KWUploadBatch b) {
  VLOG_DEBUG(kTarget).message("Initiating KW block compression.").field("bid", b.bid);
  const auto t0 = infra::clock::now();
  const bool fallback = ctx->kw_fall_back_to_cloud();
  auto op = compress(b, *ctx);
  auto done = co_await std::move(op);
  if (!done) {
    Error e = std::move(done).error();
    VLOG_ERROR(kTarget)
        .message("Error in KW block compression. Setting batch error. Error Reason: " + e.debug() + ".")
        .field("bid", b.bid);
    if (!fallback) e.set_abort_hint();
    KWUploadBatch::set_error(std::move(b), e);
  } else {
    const uint64_t bid = b.bid;
    VLOG_DEBUG(kTarget)
        .message("KW Block compression done. Sending KW upload batch to next stage.")
        .field("bid", bid)
        .field("elapsed", ms_since(t0));
    auto sent = co_await upload_tx.send(std::move(b));
    if (!sent) {
      Error e = Error::channel_send(
          "unable to write to Quillmere upload batch channel from compression stage of backup. Error: " +
          std::string(pipe::pipeline::kChannelClosed));
      VLOG_ERROR(kTarget)
          .message("Error in sending KW upload batch to next stage. Setting batch error. Send Error Reason: " + e.debug() + ".")
          .field("bid", bid);
      if (!fallback) e.set_abort_hint();
      KWUploadBatch::set_error(std::move(sent.error().value), e);
    }
  }
  { auto tx = std::move(upload_tx); }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_kw_compression_out_count, 1));
}

}  // namespace syncer::bkp::kw_compression::kw_compression_stage
