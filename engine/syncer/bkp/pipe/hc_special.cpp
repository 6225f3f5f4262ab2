#include "syncer/bkp/pipe/hc_special.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "infra/clock.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/context/context.h"
#include "syncer/observe.h"

namespace syncer::bkp::pipe::hc_special {

namespace {

using error::Error;
using infra::unexpected;
using Kind = observe::SyncerStat::Kind;
constexpr const char* kTarget = "syncer::bkp::pipe::hc_special";
constexpr std::string_view kFailMsg = "Error ecountered while truncating range in HC. Setting file error. Error Reason: ";
constexpr std::string_view kSendMsg =
    "Unable to write to UploadSpecial channel from HCSpecialStage of backup. Send Error Reason:";

uint64_t ms_since(infra::clock::TimePoint t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

}  // namespace

infra::Expected<HCSpecialStage::Sender, Error> HCSpecialStage::start(std::shared_ptr<context::Context> ctx,
                                                                     waitg::waitgroup::WaitGuard guard,
                                                                     UploadSender upload_tx) {
  auto [tx, rx] = infra::sync::mpsc::channel<batch::SpecialChunkFeed>(kQueueCapacity);
  const auto& rt = ctx->runtime();
  (void)rt.spawn(worker(std::move(ctx), std::move(guard), std::move(upload_tx), std::move(rx)));
  return std::move(tx);
}

boost::asio::awaitable<void> HCSpecialStage::worker(std::shared_ptr<context::Context> ctx,
                                                    waitg::waitgroup::WaitGuard guard, UploadSender upload_tx,
                                                    infra::sync::mpsc::Receiver<batch::SpecialChunkFeed> rx) {
  using Feed = batch::SpecialChunkFeed;
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  while (auto item = co_await rx.recv()) {
    if (std::holds_alternative<Feed::Done>(item->v)) {
      VLOG_DEBUG(kTarget).field("op", "worker").field("status", "done");
      break;
    }
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_hc_special_in_count, 1));
    auto& special = std::get<Feed::Special>(item->v).special;
    (void)ctx->runtime().spawn(chunk_task(ctx, upload_tx, std::move(special)));
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  // In this order: the upload queue may close once the range tasks end, what is queued
  // behind the end marker goes (permits and units back), then the pipeline hears the end.
  { auto tx = std::move(upload_tx); }
  { auto r = std::move(rx); }
  { auto g = std::move(guard); }
}

boost::asio::awaitable<void> HCSpecialStage::chunk_task(std::shared_ptr<context::Context> ctx, UploadSender upload_tx,
                                                        types::SrcChunkSpecial chunk) {
  std::optional<types::SrcChunkSpecial> held(std::move(chunk));
  const file::FilePtr file = held->file;
  const auto range = held->chunk;
  const uint64_t chunk_id = held->chunk_id;
  auto fail = [&](const Error& e) {
    VLOG_ERROR(kTarget)
        .message(std::string(kFailMsg) + e.debug())
        .field("file_id", file->file_id())
        .field("chunk_id", chunk_id)
        .field("start_off", range.start_offset)
        .field("size", range.size)
        .field("chunk_type", range.chunk_type);
    file->set_error(e);
  };

  auto truncated = co_await handle_hc(*held);
  if (!truncated) {
    fail(truncated.error());
    held.reset();  // unsplit: its permits and unit go, and it is not counted out
    co_return;
  }
  auto split = co_await handle_chunk(upload_tx, *held);
  if (!split) fail(split.error());
  held.reset();  // the error is on the file before the range's unit goes
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_hc_special_out_count, 1));
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> HCSpecialStage::handle_hc(
    const types::SrcChunkSpecial& chunk) {
  const auto& file = chunk.file;
  const auto& hc = file->hc();
  if (!hc) {
    // Nothing cached for this file, so nothing can go stale.
    VLOG_DEBUG(kTarget)
        .message("No per-file hash cache; range not truncated.")
        .field("file_id", file->file_id())
        .field("start_off", chunk.chunk.start_offset)
        .field("size", chunk.chunk.size);
    co_return infra::Unit{};
  }
  const auto t0 = infra::clock::now();
  auto r = co_await hc->truncate_range(chunk.chunk.start_offset, chunk.chunk.size);
  if (!r) {
    Error e = co_await hcutils::handle_hc_error(std::move(r).error(), file->ctx(), false);
    co_return unexpected(std::move(e));
  }
  VLOG_DEBUG(kTarget)
      .message("HC truncate range.")
      .field("file_id", file->file_id())
      .field("start_off", chunk.chunk.start_offset)
      .field("size", chunk.chunk.size)
      .field("elapsed", ms_since(t0));
  co_return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> HCSpecialStage::handle_chunk(
    UploadSender& upload_tx, types::SrcChunkSpecial& chunk) {
  const auto& file = chunk.file;
  const uint64_t start = chunk.chunk.start_offset;
  const uint64_t size = chunk.chunk.size;
  const uint64_t bs = file->blocksz();
  // The file writer never sends these; a range that breaks them is refused, not split.
  if (bs == 0) co_return unexpected(Error::unknown("Special range of a file without block size."));
  if (size > UINT64_MAX - start) co_return unexpected(Error::unknown("Special range ends beyond the largest offset."));
  const uint64_t end = start + size;
  const uint64_t blocks = size / bs;
  const uint64_t permits = chunk.permits ? chunk.permits->count() : 0;
  if (permits != 0 && permits != blocks) {
    std::string text = "Permit-block mismatch in HCSpecialStage: permits=" + std::to_string(permits) +
                       ", blocks=" + std::to_string(blocks) + ".";
    VLOG_ERROR(kTarget)
        .message("error=" + infra::debugfmt::quoted(text))
        .field("file_id", file->file_id())
        .field("chunk_id", chunk.chunk_id)
        .field("start_offset", start)
        .field("size", size);
    co_return unexpected(Error::unknown(text));
  }
  VLOG_DEBUG(kTarget)
      .field("file_id", file->file_id())
      .field("chunk_id", chunk.chunk_id)
      .field("start_offset", start)
      .field("size", size)
      .field("blocksz", bs)
      .field("num_blocks", blocks)
      .field("op", "handle_chunk")
      .field("status", "splitting_chunk_into_sub_chunks");

  uint64_t len = 0;
  for (uint64_t cursor = start; cursor < end; cursor += len) {
    len = std::min(bs, end - cursor);
    std::optional<DataLimit::Permit> one;
    if (chunk.permits && chunk.permits->count() >= 1) one = chunk.permits->split(1);
    types::SrcChunkSpecial sub{qnspec::special_chunk::SpecialChunk{cursor, len, chunk.chunk.chunk_type}, file,
                               file->wg().add_work(), CHUNK_COUNTER.fetch_add(1, std::memory_order_relaxed),
                               std::move(one)};
    auto sent = co_await upload_tx.send(std::move(sub));
    if (!sent) {
      // The unsent range goes with the send error; those sent before stay with the upload.
      std::string text(kSendMsg);
      text += pipeline::kChannelClosed;
      co_return unexpected(Error::channel_send(std::move(text)));
    }
  }
  co_return infra::Unit{};
}

}  // namespace syncer::bkp::pipe::hc_special
