#include "syncer/api_lib/api_lib.h"

#include "syncer/api_lib/call.h"
#include "syncer/rd/params.h"

namespace syncer::api_lib {

using qnspec::endpoints::DataCall;

boost::asio::awaitable<infra::Expected<rs::ListObjectsResponse, error::Error>> fetch(
    std::shared_ptr<context::Context> ctx, rs::ListObjectsRequest req) {
  req.storage_id.reset();
  req.cset_id.reset();
  if (auto rp = ctx->read_params()) {
    req.storage_id = (*rp)->sid;
    req.cset_id = (*rp)->cid;
  }
  auto op = call_with_retry<rs::ListObjectsRequest, rs::ListObjectsResponse>(std::move(ctx), DataCall::FetchObject,
                                                                               session_headers, std::move(req));
  co_return co_await std::move(op);
}

boost::asio::awaitable<infra::Expected<rs::ListObjectsResponse, error::Error>> fetch_with_path_error_check(
    std::shared_ptr<context::Context> ctx, rs::ListObjectsRequest req) {
  auto op = fetch(std::move(ctx), std::move(req));
  auto page = co_await std::move(op);
  if (!page) co_return page;
  for (auto& item : page->paths)
    if (!item.success && item.error && item.error->is_path_not_found())
      co_return infra::unexpected(error::Error(error::ErrorKind(error::ErrorKind::Tag::NoSuchPath).path(item.path)));
  co_return page;
}

boost::asio::awaitable<infra::Expected<rs::ListChunksResponseV3, error::Error>> fetch_chunks_v3(
    std::shared_ptr<context::Context> ctx, uint64_t map_id, std::vector<rs::ListChunksRequestItemV3> items,
    std::string cookie, bool include_download_info, bool cache_sync) {
  rs::ListChunksRequestV3 req;
  req.cache_sync = cache_sync;
  req.cache_bag_support = true;
  req.cookie = std::move(cookie);
  req.include_download_info = include_download_info;
  req.paths = std::move(items);
  auto op = call_with_retry<rs::ListChunksRequestV3, rs::ListChunksResponseV3>(
      std::move(ctx), DataCall::FetchChunksV3, access_headers, std::move(req), map_id);
  co_return co_await std::move(op);
}

boost::asio::awaitable<infra::Expected<rs::ListChunksResponse, error::Error>> fetch_chunks(
    std::shared_ptr<context::Context> ctx, std::vector<rs::ListChunksRequestItem> items, std::string snapshot_id,
    bool include_download_info, bool cache_sync) {
  rs::ListChunksRequest req;
  req.cache_sync = cache_sync;
  req.include_download_info = include_download_info;
  req.paths = std::move(items);
  req.snapshot_id = std::move(snapshot_id);
  auto op = call_with_retry<rs::ListChunksRequest, rs::ListChunksResponse>(std::move(ctx), DataCall::FetchChunks,
                                                                             access_headers, std::move(req));
  co_return co_await std::move(op);
}

// The C interface takes the limit unsigned; the service reads it signed.
rs::ListMultiSnapshotsRequest multi_snapshots_request(const rd::MSFetchParamsV1& p) {
  rs::ListMultiSnapshotsRequest req;
  req.cookie = p.cookie;
  req.filters.latest_only = p.latest_only;
  req.filters.start_snapshot_id = p.start_snapshot_id;
  req.filters.end_snapshot_id = p.end_snapshot_id;
  req.include_attrs = p.include_attrs;
  req.limit = static_cast<int64_t>(p.limit);
  req.path = p.path;
  req.recurse = p.recurse;
  return req;
}

rs::ListMultiSnapshotsRequestV2 multi_snapshots_request_v2(const rd::MSFetchParamsV2& p) {
  rs::ListMultiSnapshotsRequestV2 req;
  req.cookie = p.cookie;
  req.exclude_quarantined = p.exclude_quarantined;
  if (!p.filters.empty()) req.filters = p.filters;
  req.include_attrs = p.include_attrs;
  req.include_deleted_rp = p.include_deleted_rp;
  req.latest_only = p.latest_only;
  req.limit = static_cast<int64_t>(p.limit);
  req.path = p.path;
  req.path_snapshot_id = p.path_snapshot_id;
  req.recurse = p.recurse;
  req.path_range = p.path_range;
  return req;
}

boost::asio::awaitable<infra::Expected<rs::ListMultiSnapshotsResponse, error::Error>> multi_snapshots_fetch(
    std::shared_ptr<context::Context> ctx, const rd::MSFetchParamsV1& p, uint64_t map_id) {
  auto op = call_with_retry<rs::ListMultiSnapshotsRequest, rs::ListMultiSnapshotsResponse>(
      std::move(ctx), DataCall::MultiSnapshotsFetch, access_headers, multi_snapshots_request(p), map_id);
  co_return co_await std::move(op);
}

boost::asio::awaitable<infra::Expected<rs::ListMultiSnapshotsResponse, error::Error>> multi_snapshots_fetch_v2(
    std::shared_ptr<context::Context> ctx, const rd::MSFetchParamsV2& p, uint64_t map_id) {
  auto op = call_with_retry<rs::ListMultiSnapshotsRequestV2, rs::ListMultiSnapshotsResponse>(
      std::move(ctx), DataCall::MultiSnapshotsFetchV2, access_headers, multi_snapshots_request_v2(p), map_id);
  co_return co_await std::move(op);
}

}  // namespace syncer::api_lib
