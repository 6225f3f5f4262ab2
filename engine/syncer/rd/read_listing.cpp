#include "syncer/rd/read_listing.h"

#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "qnspec/path_handling.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/context/context.h"
#include "syncer/listing.h"
#include "syncer/map_id.h"
#include "syncer/rd/params.h"
#include "syncer/retry.h"
#include "syncer/rst/restore_lib/download_info.h"

namespace syncer::rd::read {

namespace {

namespace rs = qnspec::restore_spec;
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
using infra::unexpected;
constexpr std::string_view kTarget = "syncer::rd::read";
// Download-information records waiting for the reader.
constexpr size_t kQueue = 10;

std::optional<std::int64_t> limit_of(uint64_t limit) {
  if (limit == 0) return std::nullopt;
  return static_cast<std::int64_t>(limit);
}

template <class T>
std::string debug_list(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += infra::debugfmt::quoted(v[i]);
  }
  return out + "]";
}

bool is_path_missing(const Error& e) {
  if (e.tag() != Tag::RestClient) return false;
  const auto* f = e.kind().inner_value().get<retry::RestFacts>();
  return f && f->service_code && *f->service_code == "QuennarData-1003";
}

}  // namespace

boost::asio::awaitable<infra::Expected<rs::ListObjectsResponse, Error>> read_dir(std::shared_ptr<context::Context> ctx,
                                                                                  std::string path,
                                                                                  std::string next_cookie,
                                                                                  uint64_t limit) {
  auto rp = ctx->read_params();
  if (!rp) co_return unexpected(std::move(rp).error());
  const uint64_t map_id = get_map_id();
  VLOG_INFO(kTarget)
      .field("op", "read_dir")
      .field("map_id", map_id)
      .field("status", "init")
      .field("path", infra::logger::Display{qnspec::path_handling::debug_path(path)})
      .field("next_cookie", next_cookie)
      .field("limit", limit);
  rs::ListObjectsRequest req;
  req.cookie = std::move(next_cookie);
  req.limit = limit_of(limit);
  req.path = std::move(path);
  req.snapshot_id = (*rp)->snapshot_id;
  auto op = api_lib::fetch_with_path_error_check(ctx, std::move(req));
  auto page = co_await std::move(op);
  if (!page) {
    VLOG_ERROR(kTarget)
        .message("error=" + page.error().to_string())
        .field("op", "read_dir")
        .field("map_id", map_id)
        .field("status", "failed");
    co_return page;
  }
  VLOG_INFO(kTarget).field("op", "read_dir").field("map_id", map_id).field("status", "ok");
  if (auto large = page->contains_large_attrs())
    co_return unexpected(Error(ErrorKind(Tag::UnexpectedLargeAttr).path(std::move(*large))));
  co_return page;
}

rs::ListObjectsRequest fetch_request(FetchArgs a) {
  rs::ListObjectsRequest req;
  req.cookie = std::move(a.cookie);
  req.fetch_bmap = a.fetch_bmap;
  req.include_attrs = get_include_attrs(std::move(a.include_attrs));
  req.limit = limit_of(a.limit);
  req.path = std::move(a.path);
  req.recurse = a.recurse;
  req.snapshot_id = std::move(a.snapshot_id);
  req.continue_on_block_error = a.continue_on_block_error;
  // A diff against nothing is no diff: the flag alone is not sent.
  if (!a.diff_base.empty()) req.diff_fetch = rs::DiffFetch{std::move(a.diff_base), a.fetch_all_bmap};
  return req;
}

boost::asio::awaitable<infra::Expected<rs::ListObjectsResponse, Error>> fetch(std::shared_ptr<context::Context> ctx,
                                                                               FetchArgs a) {
  VLOG_INFO(kTarget)
      .message("snapshot_id=" + infra::debugfmt::quoted(a.snapshot_id) +
               " path=" + qnspec::path_handling::debug_path(a.path) + " cookie=" + infra::debugfmt::quoted(a.cookie) +
               " limit=" + std::to_string(a.limit) + " include_attrs=" + debug_list(a.include_attrs) +
               " recurse=" + (a.recurse ? "true" : "false") + " fetch_bmap=" + (a.fetch_bmap ? "true" : "false") +
               " continue_on_block_error=" + (a.continue_on_block_error ? "true" : "false") +
               " diff_fetch=" + infra::debugfmt::quoted(a.diff_base))
      .field("op", "fetch");
  auto op = api_lib::fetch_with_path_error_check(std::move(ctx), fetch_request(std::move(a)));
  co_return co_await std::move(op);
}

boost::asio::awaitable<infra::Expected<rs::ListMultiSnapshotsResponse, Error>> multi_snapshots_fetch(
    std::shared_ptr<context::Context> ctx, const MSFetchParams& params) {
  const bool v2 = std::holds_alternative<MSFetchParamsV2>(params.v);
  const char* op_name = v2 ? "multi_snapshots_fetch_v2" : "multi_snapshots_fetch";
  auto valid = std::visit([&](const auto& p) { return p.validate(*ctx); }, params.v);
  if (!valid) co_return unexpected(std::move(valid).error());
  const uint64_t map_id = get_map_id();
  VLOG_INFO(kTarget)
      .message("params=" + params.debug())
      .field("op", op_name)
      .field("map_id", map_id)
      .field("status", "init");
  infra::Expected<rs::ListMultiSnapshotsResponse, Error> got = unexpected(Error::unknown("not sent"));
  std::string path;
  if (v2) {
    const auto& p = std::get<MSFetchParamsV2>(params.v);
    path = p.path;
    auto op = api_lib::multi_snapshots_fetch_v2(ctx, p, map_id);
    got = co_await std::move(op);
  } else {
    const auto& p = std::get<MSFetchParamsV1>(params.v);
    path = p.path;
    auto op = api_lib::multi_snapshots_fetch(ctx, p, map_id);
    got = co_await std::move(op);
  }
  if (!got && is_path_missing(got.error()))
    co_return unexpected(Error(ErrorKind(Tag::NoSuchPath).path(std::move(path))));
  co_return got;
}

boost::asio::awaitable<infra::Expected<DownloadInfoMaps, Error>> fetch_download_info(
    std::shared_ptr<context::Context> ctx, std::vector<std::string> block_ids) {
  const uint64_t map_id = get_map_id();
  VLOG_INFO(kTarget)
      .field("op", "fetch_download_info")
      .field("map_id", map_id)
      .field("block_ids_len", static_cast<uint64_t>(block_ids.size()));
  std::vector<rst::restore_lib::FileChunkInfo> chunks;
  chunks.reserve(block_ids.size());
  for (auto& id : block_ids) {
    rs::FileChunk c;
    c.block_id = std::move(id);
    chunks.push_back(rst::restore_lib::FileChunkInfo{std::string(), rs::DataChunk{std::move(c)}, 0});
  }
  auto [tx, rx] = infra::sync::mpsc::channel<rst::restore_lib::BmetaResult>(kQueue);
  auto rt = ctx->runtime();
  auto task = rt.spawn(rst::restore_lib::fetch_download_info(map_id, ctx, std::move(tx), std::move(chunks), true));
  DownloadInfoMaps maps;
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) break;
    if (!*next) {
      // The fetch stops at its own first error; this only spares it further sends.
      task.abort();
      co_return unexpected(std::move(*next).error());
    }
    auto& unit = **next;
    if (unit.blocks.empty()) {
      VLOG_WARN(kTarget)
          .message("download information without blocks skipped: " + unit.debug())
          .field("op", "fetch_download_info")
          .field("map_id", map_id);
      continue;
    }
    const std::string download_id = unit.blocks.front().block_info.download_id;
    for (auto& b : unit.blocks) maps.blocks.insert_or_assign(b.block_info.block_id, std::move(b.block_info));
    maps.downloads.insert_or_assign(download_id, std::move(unit.download_info));
  }
  co_return maps;
}

boost::asio::awaitable<infra::Expected<rs::ListChunksResponseV3, Error>> fetch_chunks(
    std::shared_ptr<context::Context> ctx, std::vector<rs::ListChunksRequestItemV3> items, std::string cookie) {
  const uint64_t map_id = get_map_id();
  VLOG_INFO(kTarget)
      .field("op", "fetch_chunks")
      .field("map_id", map_id)
      .field("status", "init")
      .field("path_len", static_cast<uint64_t>(items.size()))
      .field("cookie", cookie);
  // The mark is asked about only when a cache server is configured at all.
  const bool cache_sync = ctx->kw_configured() && !ctx->kw_disconnected();
  auto op = api_lib::fetch_chunks_v3(std::move(ctx), map_id, std::move(items), std::move(cookie), false, cache_sync);
  co_return co_await std::move(op);
}

}  // namespace syncer::rd::read
