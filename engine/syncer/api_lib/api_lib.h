#pragma once
// The data-service listing calls: object listing (with the path check), chunk lists of
// versions 2 and 3 and the multi-snapshot listings of versions 1 and 2. One call is one
// page; following the cookie is the caller's business.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/restore_spec.h"
#include "syncer/error.h"
#include "syncer/rd/ms_fetch.h"

namespace syncer::context {
class Context;
}

namespace syncer::api_lib {

namespace rs = qnspec::restore_spec;

// POST /data/v2/qnobjs/fetch. "storageID" and "csetID" come from a read operation's
// parameters and are absent in any other operation, whatever the record held.
boost::asio::awaitable<infra::Expected<rs::ListObjectsResponse, error::Error>> fetch(
    std::shared_ptr<context::Context> ctx, rs::ListObjectsRequest req);

// The object listing, with the first item that failed as "QuennarFS-1017" turned into
// 100044 naming that item's path.
boost::asio::awaitable<infra::Expected<rs::ListObjectsResponse, error::Error>> fetch_with_path_error_check(
    std::shared_ptr<context::Context> ctx, rs::ListObjectsRequest req);

// POST /data/v3/qnobjs/fetchchunks; the map id tags every event of the call.
boost::asio::awaitable<infra::Expected<rs::ListChunksResponseV3, error::Error>> fetch_chunks_v3(
    std::shared_ptr<context::Context> ctx, uint64_t map_id, std::vector<rs::ListChunksRequestItemV3> items,
    std::string cookie, bool include_download_info, bool cache_sync);

// POST /data/v2/qnobjs/fetchchunks.
boost::asio::awaitable<infra::Expected<rs::ListChunksResponse, error::Error>> fetch_chunks(
    std::shared_ptr<context::Context> ctx, std::vector<rs::ListChunksRequestItem> items, std::string snapshot_id,
    bool include_download_info, bool cache_sync);

// The request bodies of the multi-snapshot listings, as sent.
rs::ListMultiSnapshotsRequest multi_snapshots_request(const rd::MSFetchParamsV1& p);
rs::ListMultiSnapshotsRequestV2 multi_snapshots_request_v2(const rd::MSFetchParamsV2& p);

// POST /data/v1|v2/qnobjs/multiSnapshotsFetch with validated parameters.
boost::asio::awaitable<infra::Expected<rs::ListMultiSnapshotsResponse, error::Error>> multi_snapshots_fetch(
    std::shared_ptr<context::Context> ctx, const rd::MSFetchParamsV1& p, uint64_t map_id);
boost::asio::awaitable<infra::Expected<rs::ListMultiSnapshotsResponse, error::Error>> multi_snapshots_fetch_v2(
    std::shared_ptr<context::Context> ctx, const rd::MSFetchParamsV2& p, uint64_t map_id);

}  // namespace syncer::api_lib
