#include "syncer/chdrd/fetch_data/fetch_meta.h"

#include <algorithm>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/context/context.h"

namespace syncer::chdrd::fetch_data::fetch_meta {
namespace {

constexpr const char* kLog = "syncer::chdrd::fetch_data::fetch_meta";
using Tag = error::ErrorKind::Tag;

std::string quoted(std::string_view s) {
  std::string out;
  infra::debugfmt::append_quoted(out, s);
  return out;
}

}  // namespace

boost::asio::awaitable<syncer::cache::Fetched<ChunkList>> FetchMeta::fetch_data(types::MetaCacheKey key, uint64_t count) {
  VLOG_INFO(kLog)
      .message("Starting REST call for Path=" + quoted(key.path) + ".")
      .field("cached_read_op", "fetch_meta")
      .field("snapshot_id", key.snapshot_id)
      .field("offset", key.offset)
      .field("size", count);
  std::vector<qnspec::restore_spec::ListChunksRequestItem> items(1);
  items[0].path = key.path;
  items[0].start_offset = key.offset;
  items[0].size = count;
  const bool cache_sync = ctx_->kw_configured() && !ctx_->kw_disconnected();
  auto call = api_lib::fetch_chunks(ctx_, std::move(items), key.snapshot_id, false, cache_sync);
  auto reply = co_await std::move(call);
  if (!reply) {
    VLOG_ERROR(kLog)
        .message("Got Quennar error in fetch chunks api for path=" + quoted(key.path) + ". Error=" +
                 reply.error().debug())
        .field("cached_read_op", "fetch_meta")
        .field("snapshot_id", key.snapshot_id);
    co_return infra::unexpected(reply.error());
  }
  if (reply->paths.size() != 1) {
    VLOG_ERROR(kLog).message("No such path exist for Path=" + quoted(key.path)).field("cached_read_op", "fetch_meta");
    co_return infra::unexpected(error::Error(error::ErrorKind(Tag::NoSuchPath).path(key.path)));
  }
  auto& item = reply->paths.front();
  if (!item.success) {
    std::string msg = item.error ? item.error->msg : "Unknown chunk list error";
    co_return infra::unexpected(error::Error(error::ErrorKind(Tag::QuennarResponseError, std::move(msg))));
  }
  if (!item.chunks || item.chunks->empty()) {
    std::string msg = "No Chunks Found for given path: " + quoted(key.path);
    VLOG_ERROR(kLog).message("msg : " + msg).field("cached_read_op", "fetch_meta");
    co_return infra::unexpected(error::Error::unknown(msg));
  }
  ChunkList chunks = std::move(*item.chunks);
  std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  co_return chunks;
}

}  // namespace syncer::chdrd::fetch_data::fetch_meta
