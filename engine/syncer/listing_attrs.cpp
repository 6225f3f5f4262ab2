// The listing with attributes and the look-up: both hand back objects whose block-stored
// attribute values have been downloaded and filled in.

#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "infra/sync/semaphore.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/chdrd/fetch_data/fetch_filestat.h"
#include "syncer/context/context.h"
#include "syncer/listing.h"
#include "syncer/rd/read_lib_attrs.h"
#include "syncer/rst/pathkey.h"

namespace syncer {

namespace {
constexpr const char* kTarget = "syncer";
constexpr const char* kWithAttrs = "fetch_qn_objects_with_attrs";
using infra::debugfmt::quoted;
using Filled = std::pair<size_t, infra::Expected<qnspec::obj::QnObject, error::Error>>;  // page position, result

boost::asio::awaitable<void> fill_item(std::shared_ptr<context::Context> ctx, qnspec::obj::QnObject obj, size_t pos,
                                       uint64_t map_id, std::shared_ptr<infra::sync::Semaphore> slots,
                                       infra::sync::mpsc::Sender<Filled> tx) {
  auto permit = co_await slots->acquire(1);
  if (!permit) co_return;
  auto op = rd::read_lib::download_and_decompress_attrs(std::move(ctx), std::move(obj), map_id);
  auto r = co_await std::move(op);
  permit.reset();
  auto send = tx.send(Filled{pos, std::move(r)});
  (void)co_await std::move(send);  // a reader that has gone drops it
}
}  // namespace

boost::asio::awaitable<infra::Expected<qnspec::restore_spec::ListObjectsResponse, error::Error>>
fetch_qn_objects_with_attrs(std::shared_ptr<context::Context> ctx, FetchQnObjectsArgs args) {
  const uint64_t map_id = get_map_id();
  VLOG_INFO(kTarget)
      .field("op", kWithAttrs)
      .field("map_id", map_id)
      .field("path", args.path)
      .field("snap_id", args.snapshot_id);
  if (args.limit != 0 || args.resync || args.recurse) {
    VLOG_WARN(kTarget).message("Bad params in fetch with attrs").field("op", kWithAttrs).field("map_id", map_id);
  }
  const std::string path = args.path;
  const std::string cookie = args.cookie;
  const std::string snap = args.snapshot_id;
  auto op = api_lib::fetch_with_path_error_check(ctx, fetch_qn_objects_request(std::move(args), false));
  auto page = co_await std::move(op);
  if (!page) co_return page;
  VLOG_INFO(kTarget)
      .message("Response Received for Path: " + quoted(path) + " and Cookie: " + quoted(cookie))
      .field("op", kWithAttrs)
      .field("map_id", map_id);

  // Only items with a block-stored value need a download. Results go back to the item they
  // came from by position, so two items of one path each keep their own values.
  std::vector<size_t> large;
  for (size_t i = 0; i < page->paths.size(); ++i)
    if (page->paths[i].has_largeattr()) large.push_back(i);
  if (large.empty()) co_return page;

  auto [tx, rx] = infra::sync::mpsc::channel<Filled>(10);
  auto slots = std::make_shared<infra::sync::Semaphore>(kMaxAttrDownloads);
  std::vector<infra::runtime::JoinHandle<void>> tasks;
  tasks.reserve(large.size());
  const auto& rt = ctx->runtime();
  for (size_t pos : large) {
    const auto& item = page->paths[pos];
    qnspec::obj::QnObject obj{item.path, item.attrs, std::nullopt, std::nullopt, false};
    tasks.push_back(rt.spawn(fill_item(ctx, std::move(obj), pos, map_id, slots, tx)));
  }
  { auto drop = std::move(tx); }

  while (auto got = co_await rx.recv()) {
    auto& [pos, r] = *got;
    if (!r) {
      VLOG_ERROR(kTarget)
          .message("snap_id=" + quoted(snap) + ", path:" + quoted(path) + ". error=" + r.error().debug())
          .field("op", kWithAttrs)
          .field("map_id", map_id);
      // The other downloads stop, and the page is only given up once they have.
      slots->close();
      for (auto& t : tasks) t.abort();
      rx.close();
      for (auto& t : tasks) (void)co_await t.join();
      co_return infra::unexpected(std::move(r).error());
    }
    page->paths[pos].attrs = std::move(r->attrs);
  }
  co_return page;
}

boost::asio::awaitable<infra::Expected<qnspec::obj::QnObject, error::Error>> lookup(
    std::shared_ptr<context::Context> ctx, std::string snapshot_id, std::string path,
    std::optional<std::vector<std::string>> include_attrs, uint64_t map_id) {
  const chdrd::fetch_data::fetch_filestat::FetchFileStat fetcher(ctx);
  const chdrd::types::FileStatCacheKey key{std::move(snapshot_id), std::move(path)};
  auto op = fetcher.fetch_data(key, std::move(include_attrs));
  auto obj = co_await std::move(op);
  if (!obj) co_return obj;
  auto fill = rd::read_lib::download_and_decompress_attrs(std::move(ctx), std::move(*obj), map_id);
  co_return co_await std::move(fill);
}

}  // namespace syncer
