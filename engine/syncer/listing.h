#pragma once
// The object listing routines of backup and read sessions, built on the object fetch:
// one page per call (the cookie is the caller's), plus the map ids that tie a call's
// events together, the include list of a request and the block-stored attributes of an
// object.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/qn_object.h"
#include "qnspec/restore_spec.h"
#include "syncer/error.h"
#include "syncer/map_id.h"
#include "syncer/rst/restore_lib/file_chunk_info.h"

namespace syncer::context {
class Context;
}

namespace syncer {

// An empty list asks for no attribute list at all.
std::optional<std::vector<std::string>> get_include_attrs(std::vector<std::string> names);

// One download unit per block-stored attribute, in list order; none when there is none.
std::optional<std::vector<rst::restore_lib::FileChunkInfo>> fetch_large_attr_batch(qnspec::obj::QnObject obj);

struct FetchQnObjectsArgs {
  std::string snapshot_id;
  std::string path;
  std::string cookie;
  uint64_t limit = 0;  // 0: the service's page size
  std::vector<std::string> attrs;
  bool resync = false;
  bool recurse = false;
  bool fetch_uncommitted = false;
  bool exclude_quarantined = false;
  // Only the second form sends these two.
  bool fetch_bmap = false;
  bool include_components = false;
};

// The request each form sends.
qnspec::restore_spec::ListObjectsRequest fetch_qn_objects_request(FetchQnObjectsArgs a, bool v2);

boost::asio::awaitable<infra::Expected<qnspec::restore_spec::ListObjectsResponse, error::Error>> fetch_qn_objects(
    std::shared_ptr<context::Context> ctx, FetchQnObjectsArgs args);
boost::asio::awaitable<infra::Expected<qnspec::restore_spec::ListObjectsResponse, error::Error>> fetch_qn_objects_v2(
    std::shared_ptr<context::Context> ctx, FetchQnObjectsArgs args);

// Attribute downloads of one listing page running at once.
inline constexpr size_t kMaxAttrDownloads = 8;

// The listing that also downloads block-stored attribute values (one page; the first failed
// item fails the page once every download has stopped), and the look-up of one path with
// its attributes (100044 for a path the snapshot lacks). Built in the read library.
boost::asio::awaitable<infra::Expected<qnspec::restore_spec::ListObjectsResponse, error::Error>>
fetch_qn_objects_with_attrs(std::shared_ptr<context::Context> ctx, FetchQnObjectsArgs args);
boost::asio::awaitable<infra::Expected<qnspec::obj::QnObject, error::Error>> lookup(
    std::shared_ptr<context::Context> ctx, std::string snapshot_id, std::string path,
    std::optional<std::vector<std::string>> include_attrs, uint64_t map_id);

}  // namespace syncer
