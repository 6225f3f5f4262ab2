#include "syncer/download_unit.h"

#include <mutex>
#include <optional>

#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"

namespace syncer {
namespace {

constexpr std::string_view kTarget = "syncer::download_unit";
using Tag = error::ErrorKind::Tag;
using rst::pipedefs::BlockMeta;
using rst::restore_lib::BmetaResult;

error::Error response_error(std::string msg) {
  return error::Error::new_(error::ErrorKind(Tag::QuennarResponseError, std::move(msg)));
}

// The task of one fresh unit of a fallback: its result goes to the collector, or is dropped
// when the collector has gone.
boost::asio::awaitable<void> fallback_task(std::shared_ptr<context::Context> ctx, BlockMeta bmeta, uint64_t map_id,
                                           uint8_t budget,
                                           infra::sync::mpsc::Sender<std::pair<BlockMeta, DownloadResult>> tx) {
  auto op = download_unit(ctx, bmeta.clone(), map_id, budget);
  auto r = co_await std::move(op);
  auto send = tx.send({std::move(bmeta), std::move(r)});
  (void)co_await std::move(send);
}

std::mutex fetch_mu;
RefreshFetch& fetch_override() {
  static RefreshFetch f;
  return f;
}

}  // namespace

void set_refresh_fetch_for_test(RefreshFetch f) {
  std::lock_guard lk(fetch_mu);
  fetch_override() = std::move(f);
}

rst::restore_lib::BmetaReceiver refresh_block_info(std::shared_ptr<context::Context> ctx, uint64_t map_id,
                                                   const BlockMeta& bmeta) {
  VLOG_DEBUG(kTarget)
      .message("Recevied block_meta to refresh url " + bmeta.debug())
      .field("op", "refresh_block_info")
      .field("map_id", map_id);
  auto [tx, rx] = infra::sync::mpsc::channel<BmetaResult>(kRefreshQueue);
  std::vector<rst::restore_lib::FileChunkInfo> chunks;
  chunks.reserve(bmeta.blocks.size());
  for (const auto& b : bmeta.blocks) chunks.push_back({b.path, b.chunk_info, b.generation_id});
  RefreshFetch fetch;
  {
    std::lock_guard lk(fetch_mu);
    fetch = fetch_override();
  }
  auto rt = ctx->runtime();
  if (fetch) (void)rt.spawn(fetch(map_id, std::move(ctx), std::move(tx), std::move(chunks), true));
  else (void)rt.spawn(rst::restore_lib::fetch_download_info(map_id, std::move(ctx), std::move(tx), std::move(chunks), true));
  return std::move(rx);
}

boost::asio::awaitable<DownloadResult> download_unit(std::shared_ptr<context::Context> ctx, BlockMeta bmeta,
                                                     uint64_t map_id, uint8_t& budget) {
  const bool kw = bmeta.download_info.is_url_type_kw();
  if (kw && ctx->kw_disconnected()) {
    VLOG_ERROR(kTarget)
        .message("KW disconnected; failing KW download upfront for bmeta " + bmeta.debug())
        .field("op", "download_unit")
        .field("map_id", map_id);
    co_return infra::unexpected(ctx->kw_disconnected_error().value_or(error::Error(Tag::QuillmereNotConnected)));
  }
  for (;;) {
    auto op = blockio::download_block(ctx, map_id, bmeta.download_info);
    auto r = co_await std::move(op);
    if (r || r.error().tag() != Tag::S3DownloadUrlExpired) co_return r;
    VLOG_ERROR(kTarget)
        .message("got url expiry error for bmeta " + bmeta.debug())
        .field("op", "download_unit")
        .field("map_id", map_id)
        .field("url_expiry_retry_count", budget);
    if (budget == 0) {
      VLOG_ERROR(kTarget)
          .message("Exhausting retries while refreshing download url for bmeta " + bmeta.debug() + ".")
          .field("op", "download_unit")
          .field("map_id", map_id);
      co_return r;
    }
    VLOG_INFO(kTarget).field("op", "download_unit").field("map_id", map_id).field("status", "refreshing-url");
    --budget;
    auto rx = refresh_block_info(ctx, map_id, bmeta);
    auto first_op = rx.recv();
    std::optional<BmetaResult> first = co_await std::move(first_op);
    if (!first) {
      const std::string msg = "Failed to fetch blockinfo from quennar for bmeta " + bmeta.debug();
      VLOG_ERROR(kTarget).field("op", "download_unit").field("map_id", map_id).field("error_msg", msg);
      co_return infra::unexpected(response_error(msg));
    }
    if (!*first) co_return infra::unexpected(std::move(*first).error());
    auto second_op = rx.recv();
    std::optional<BmetaResult> second = co_await std::move(second_op);
    if (second) {
      const std::string msg = "For url expiry refresh, received multiple blockinfo from quennar for bmeta " + bmeta.debug();
      VLOG_ERROR(kTarget).field("op", "download_unit").field("map_id", map_id).field("error_msg", msg);
      co_return infra::unexpected(response_error(msg));
    }
    bmeta = std::move(**first);
  }
}

boost::asio::awaitable<infra::Expected<DownloadedUnits, error::Error>> retry_download_block(
    std::shared_ptr<context::Context> ctx, BlockMeta bmeta, uint64_t map_id, uint8_t initial_budget) {
  uint8_t budget = initial_budget;
  auto op = download_unit(ctx, bmeta.clone(), map_id, budget);
  auto r = co_await std::move(op);
  if (r) {
    DownloadedUnits one;
    one.emplace_back(std::move(bmeta), std::move(r));
    co_return one;
  }
  if (!bmeta.download_info.is_url_type_kw()) {
    VLOG_ERROR(kTarget).message("Propagating errors. cache_sync=false").field("op", "retry_download_block").field("map_id", map_id);
    co_return infra::unexpected(std::move(r).error());
  }

  VLOG_INFO(kTarget)
      .message("Falling back to cloud, bmeta " + bmeta.debug())
      .field("op", "retry_download_block")
      .field("map_id", map_id)
      .field("url_expiry_retry_count", budget);
  ctx->set_kw_disconnected(r.error().map_err_kw_specific());  // the first error stays

  const uint32_t initial_blocks = static_cast<uint32_t>(bmeta.blocks.size());
  uint64_t received_blocks = 0, received = 0;
  auto refresh = refresh_block_info(ctx, map_id, bmeta);
  auto [tx, rx] = infra::sync::mpsc::channel<std::pair<BlockMeta, DownloadResult>>(kRefreshQueue);
  for (;;) {
    auto next_op = refresh.recv();
    std::optional<BmetaResult> next = co_await std::move(next_op);
    if (!next) break;
    // Tasks already started run out; their results are dropped with the queue.
    if (!*next) co_return infra::unexpected(std::move(*next).error());
    ++received;
    received_blocks += (*next)->blocks.size();
    (void)ctx->runtime().spawn(fallback_task(ctx, std::move(**next), map_id, budget, tx));
  }
  if (received_blocks != initial_blocks) {
    const char* msg = "on kw fallback, different number of blocks received than initial";
    VLOG_ERROR(kTarget)
        .field("err_msg", msg)
        .field("op", "retry_download_block")
        .field("map_id", map_id)
        .field("initial_bmeta_blocks", initial_blocks)
        .field("received_bmeta_blocks", received_blocks);
    co_return infra::unexpected(response_error(msg));
  }
  {
    auto drop = std::move(tx);  // the tasks hold the only senders now
  }
  DownloadedUnits out;
  for (;;) {
    auto pair_op = rx.recv();
    auto pair = co_await std::move(pair_op);
    if (!pair) break;
    out.push_back(std::move(*pair));
  }
  VLOG_DEBUG(kTarget)
      .field("op", "retry_download_block")
      .field("map_id", map_id)
      .field("initial_bmeta_blocks", initial_blocks)
      .field("received_bmeta_blocks", received_blocks)
      .field("received_bmeta", received);
  co_return out;
}

}  // namespace syncer
