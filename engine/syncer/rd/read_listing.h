#pragma once
// The metadata reads of a read session: one folder page, one object fetch page, one
// multi-snapshot page, the download information of given blocks and the chunk lists of
// given files. Each is one service call (the download information one fetch task); paging
// is the caller's.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/restore_spec.h"
#include "syncer/error.h"
#include "syncer/rd/ms_fetch.h"

namespace syncer::context {
class Context;
}

namespace syncer::rd::read {

// One page of a folder in the session's snapshot (limit 0: the service's page size). A page
// holding a block-stored attribute fails whole with 100070.
boost::asio::awaitable<infra::Expected<qnspec::restore_spec::ListObjectsResponse, error::Error>> read_dir(
    std::shared_ptr<context::Context> ctx, std::string path, std::string next_cookie, uint64_t limit);

struct FetchArgs {
  std::string snapshot_id;
  std::string path;
  std::string cookie;
  uint64_t limit = 0;  // 0: the service's page size
  std::vector<std::string> include_attrs;
  bool recurse = false;
  bool fetch_bmap = false;
  bool continue_on_block_error = false;
  std::string diff_base;  // empty: no diff fetch
  bool fetch_all_bmap = false;
};

// What fetch() sends.
qnspec::restore_spec::ListObjectsRequest fetch_request(FetchArgs a);

// One page of the object fetch; a path the service reports missing is 100044.
boost::asio::awaitable<infra::Expected<qnspec::restore_spec::ListObjectsResponse, error::Error>> fetch(
    std::shared_ptr<context::Context> ctx, FetchArgs args);

// One page of a path's versions across snapshots, after the parameters' checks (100035);
// the service's "QuennarData-1003" is 100044 naming the requested path.
boost::asio::awaitable<infra::Expected<qnspec::restore_spec::ListMultiSnapshotsResponse, error::Error>>
multi_snapshots_fetch(std::shared_ptr<context::Context> ctx, const MSFetchParams& params);

// Where the given blocks can be downloaded: block id -> block information and download id
// -> descriptor, a later record winning. A record without blocks is skipped with a warning.
struct DownloadInfoMaps {
  std::unordered_map<std::string, qnspec::restore_spec::BlockInfo> blocks;
  std::unordered_map<std::string, qnspec::restore_spec::DownloadInfo> downloads;
};
boost::asio::awaitable<infra::Expected<DownloadInfoMaps, error::Error>> fetch_download_info(
    std::shared_ptr<context::Context> ctx, std::vector<std::string> block_ids);

// One page of chunk lists; the cache server is asked to sync only when one is configured
// and not marked disconnected.
boost::asio::awaitable<infra::Expected<qnspec::restore_spec::ListChunksResponseV3, error::Error>> fetch_chunks(
    std::shared_ptr<context::Context> ctx, std::vector<qnspec::restore_spec::ListChunksRequestItemV3> items,
    std::string cookie);

}  // namespace syncer::rd::read
