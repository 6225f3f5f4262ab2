// GCC 12 sees a block result moved through a failed send as maybe-uninitialized inside its variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "syncer/rd/read_lib_attrs.h"

#include <mutex>
#include <set>

#include "definitions/defs.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/context/context.h"
#include "syncer/download_unit.h"
#include "syncer/listing.h"
#include "syncer/rst/restore_lib/download_info.h"

namespace syncer::rd::read_lib {

namespace {
constexpr const char* kTarget = "syncer::rd::read_lib";
using error::Error;
using infra::Expected;
using infra::unexpected;

std::mutex g_fetch_mu;
RefreshFetch g_fetch;  // empty: fetch_download_info

RefreshFetch current_fetch() {
  std::lock_guard lk(g_fetch_mu);
  if (g_fetch) return g_fetch;
  return rst::restore_lib::fetch_download_info;
}

boost::asio::awaitable<void> send_error(BlockSender& tx, Error e, uint64_t map_id) {
  auto op = tx.send(BlockResult(unexpected(e)));
  if (!co_await std::move(op)) {
    VLOG_ERROR(kTarget)
        .message("Failed to send error to consumer, error=" + e.debug())
        .field("op", "download_and_decompress_large_attrs")
        .field("map_id", map_id);
  }
}
// Tasks a cancelled caller leaves behind are stopped with it; a caller that ends normally
// (done set) lets them run on.
struct StopUnlessDone {
  std::vector<infra::runtime::JoinHandle<void>>* tasks;
  bool done = false;
  ~StopUnlessDone() {
    if (done) return;
    for (auto& t : *tasks) t.abort();
  }
};

}  // namespace

void set_attr_info_fetch_for_test(RefreshFetch f) {
  std::lock_guard lk(g_fetch_mu);
  g_fetch = std::move(f);
}

boost::asio::awaitable<void> download_and_decompress_large_attrs(std::shared_ptr<context::Context> ctx,
                                                                 std::vector<rst::restore_lib::FileChunkInfo> chunks,
                                                                 BlockSender tx, uint64_t map_id) {
  if (chunks.empty()) co_return;
  auto [info_tx, info_rx] = infra::sync::mpsc::channel<rst::restore_lib::BmetaResult>(10);
  const auto& rt = ctx->runtime();
  std::vector<infra::runtime::JoinHandle<void>> tasks;
  tasks.push_back(rt.spawn(current_fetch()(map_id, ctx, std::move(info_tx), std::move(chunks), true)));
  StopUnlessDone stop{&tasks};
  while (auto got = co_await info_rx.recv()) {
    if (!*got) {
      VLOG_ERROR(kTarget)
          .message("Failed to get bmeta, error=" + got->error().debug())
          .field("op", "download_and_decompress_large_attrs")
          .field("map_id", map_id);
      auto s = send_error(tx, std::move(*got).error(), map_id);
      co_await std::move(s);
      break;
    }
    if (defs::qn::is_special_block((*got)->download_info.download_type)) {
      auto s = send_error(tx, Error::unknown("Unexpected Special Block"), map_id);
      co_await std::move(s);
      break;
    }
    tasks.push_back(rt.spawn(download_and_decompress(ctx, std::move(**got), tx, std::nullopt)));
  }
  tasks.front().abort();  // the fetch: nothing more is read from it
  stop.done = true;       // started downloads answer on
}

boost::asio::awaitable<Expected<qnspec::obj::QnObject, Error>> download_and_decompress_attrs(
    std::shared_ptr<context::Context> ctx, qnspec::obj::QnObject obj, uint64_t map_id) {
  auto chunks = fetch_large_attr_batch(obj.clone());
  if (!chunks) co_return std::move(obj);
  auto [tx, rx] = infra::sync::mpsc::channel<BlockResult>(10);
  const auto& rt = ctx->runtime();
  std::vector<infra::runtime::JoinHandle<void>> driver;
  driver.push_back(rt.spawn(download_and_decompress_large_attrs(ctx, std::move(*chunks), std::move(tx), map_id)));
  StopUnlessDone stop{&driver};  // a cancelled call stops its downloads
  std::set<std::string> arrived;
  while (auto got = co_await rx.recv()) {
    if (!*got) {
      VLOG_ERROR(kTarget)
          .message("Got error in download_and_decompress_attrs, Error: " + got->error().debug())
          .field("op", "download_and_decompress_attrs")
          .field("map_id", map_id);
      driver.front().abort();
      rx.close();
      co_return unexpected(std::move(*got).error());
    }
    const auto& block = **got;
    arrived.insert(block.block_id);
    for (auto& a : *obj.attrs) {
      if (a.is_block_stored() && *a.block_id == block.block_id) a.attr_buf = block.data;
    }
  }
  stop.done = true;
  // A value that never came would leave the restored file without that attribute.
  for (const auto& a : *obj.attrs) {
    if (!a.is_block_stored() || arrived.count(*a.block_id)) continue;
    const std::string text = "Block " + infra::debugfmt::quoted(*a.block_id) + " of attribute " +
                             infra::debugfmt::quoted(a.attr_id) + " of path " + infra::debugfmt::quoted(obj.path) +
                             " never arrived";
    VLOG_ERROR(kTarget).message(text).field("op", "download_and_decompress_attrs").field("map_id", map_id);
    co_return unexpected(Error(error::ErrorKind(error::ErrorKind::Tag::QuennarResponseError, text)));
  }
  co_return std::move(obj);
}

}  // namespace syncer::rd::read_lib
