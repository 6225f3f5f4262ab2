// The listing with attributes and the lookup need block download for attribute values the
// service keeps in blocks, which this build does not have. A page with only inline
// attributes needs no download and is served as listed.

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/context/context.h"
#include "syncer/listing.h"

namespace syncer {

namespace {
constexpr const char* kTarget = "syncer";
using infra::debugfmt::quoted;

error::Error not_available(std::string_view routine) {
  return error::Error::unknown("syncer::" + std::string(routine) + " is not available in this build");
}
}  // namespace

boost::asio::awaitable<infra::Expected<qnspec::restore_spec::ListObjectsResponse, error::Error>>
fetch_qn_objects_with_attrs(std::shared_ptr<context::Context> ctx, FetchQnObjectsArgs args) {
  const uint64_t map_id = get_map_id();
  VLOG_INFO(kTarget)
      .field("op", "fetch_qn_objects_with_attrs")
      .field("map_id", map_id)
      .field("path", args.path)
      .field("snap_id", args.snapshot_id);
  if (args.limit != 0 || args.resync || args.recurse) {
    VLOG_WARN(kTarget).message("Bad params in fetch with attrs").field("op", "fetch_qn_objects_with_attrs").field(
        "map_id", map_id);
  }
  const std::string path = args.path;
  const std::string cookie = args.cookie;
  const std::string snap = args.snapshot_id;
  auto op = api_lib::fetch_with_path_error_check(std::move(ctx), fetch_qn_objects_request(std::move(args), false));
  auto page = co_await std::move(op);
  if (!page) co_return page;
  VLOG_INFO(kTarget)
      .message("Response Received for Path: " + quoted(path) + " and Cookie: " + quoted(cookie))
      .field("op", "fetch_qn_objects_with_attrs")
      .field("map_id", map_id);
  if (auto large = page->contains_large_attrs()) {
    auto err = not_available("fetch_qn_objects_with_attrs (block-stored attribute of " + quoted(*large) + ")");
    VLOG_ERROR(kTarget)
        .message("snap_id=" + quoted(snap) + ", path:" + quoted(path) + ". error=" + err.debug())
        .field("op", "fetch_qn_objects_with_attrs")
        .field("map_id", map_id);
    co_return infra::unexpected(std::move(err));
  }
  co_return page;
}

boost::asio::awaitable<infra::Expected<qnspec::obj::QnObject, error::Error>> lookup(
    std::shared_ptr<context::Context>, std::string, std::string, std::optional<std::vector<std::string>>, uint64_t) {
  co_return infra::unexpected(not_available("lookup"));
}

}  // namespace syncer
