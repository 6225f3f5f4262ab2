#include "syncer/listing.h"

#include "infra/logger.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/context/context.h"

namespace syncer {

namespace rs = qnspec::restore_spec;

namespace {
constexpr const char* kTarget = "syncer";
}

std::optional<std::vector<std::string>> get_include_attrs(std::vector<std::string> names) {
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::vector<rst::restore_lib::FileChunkInfo>> fetch_large_attr_batch(qnspec::obj::QnObject obj) {
  if (!obj.attrs) return std::nullopt;
  std::vector<rst::restore_lib::FileChunkInfo> units;
  for (auto& a : *obj.attrs) {
    if (!a.is_block_stored()) continue;
    units.push_back({obj.path, rs::DataChunk{rs::AttrChunk::from(std::move(a))}, 0});
  }
  if (units.empty()) return std::nullopt;
  return units;
}

rs::ListObjectsRequest fetch_qn_objects_request(FetchQnObjectsArgs a, bool v2) {
  rs::ListObjectsRequest req;
  req.snapshot_id = std::move(a.snapshot_id);
  req.path = std::move(a.path);
  req.cookie = std::move(a.cookie);
  if (a.limit != 0) req.limit = static_cast<int64_t>(a.limit);
  req.include_attrs = get_include_attrs(std::move(a.attrs));
  req.fetch_bmap = v2 && a.fetch_bmap;
  req.recurse = a.recurse;
  req.resync = a.resync;
  req.fetch_uncommitted_qn_obj = a.fetch_uncommitted;
  req.exclude_quarantined = a.exclude_quarantined;
  req.include_components = v2 && a.include_components;
  return req;
}

namespace {

boost::asio::awaitable<infra::Expected<rs::ListObjectsResponse, error::Error>> list_page(
    std::shared_ptr<context::Context> ctx, rs::ListObjectsRequest req, const char* op_name, uint64_t map_id) {
  auto op = api_lib::fetch_with_path_error_check(std::move(ctx), std::move(req));
  auto page = co_await std::move(op);
  if (!page) {
    VLOG_ERROR(kTarget)
        .message("error=" + page.error().debug())
        .field("op", op_name)
        .field("map_id", map_id)
        .field("status", "failed");
    co_return page;
  }
  VLOG_INFO(kTarget).field("op", op_name).field("map_id", map_id).field("status", "ok");
  co_return page;
}

}  // namespace

boost::asio::awaitable<infra::Expected<rs::ListObjectsResponse, error::Error>> fetch_qn_objects(
    std::shared_ptr<context::Context> ctx, FetchQnObjectsArgs args) {
  const uint64_t map_id = get_map_id();
  VLOG_INFO(kTarget)
      .field("op", "fetch_qn_objects")
      .field("map_id", map_id)
      .field("snap_id", args.snapshot_id)
      .field("path", args.path)
      .field("cookie", args.cookie);
  auto op = list_page(std::move(ctx), fetch_qn_objects_request(std::move(args), false), "fetch_qn_objects", map_id);
  co_return co_await std::move(op);
}

boost::asio::awaitable<infra::Expected<rs::ListObjectsResponse, error::Error>> fetch_qn_objects_v2(
    std::shared_ptr<context::Context> ctx, FetchQnObjectsArgs args) {
  const uint64_t map_id = get_map_id();
  VLOG_INFO(kTarget)
      .field("op", "fetch_qn_objects_v2")
      .field("map_id", map_id)
      .field("snapshot_id", args.snapshot_id)
      .field("path", args.path)
      .field("cookie", args.cookie)
      .field("fetch_bmap", args.fetch_bmap)
      .field("include_components", args.include_components);
  auto op = list_page(std::move(ctx), fetch_qn_objects_request(std::move(args), true), "fetch_qn_objects_v2", map_id);
  co_return co_await std::move(op);
}

}  // namespace syncer
