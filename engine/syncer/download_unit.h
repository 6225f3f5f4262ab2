#pragma once
// Download units: one descriptor and the object blocks its object carries. An expired
// pre-signed URL is refreshed within a budget; a unit the cache server fails is fetched again
// from cloud object storage with fresh download information, and the cache server is marked
// disconnected for the rest of the operation.
//
//   uint8_t budget = 10;
//   auto pairs = co_await retry_download_block(ctx, std::move(bmeta), map_id, budget);
//   for (auto& [unit, bytes] : *pairs) ...  // each with its own result

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnconnector/client/message.h"
#include "syncer/error.h"
#include "syncer/rst/pipedefs.h"
#include "syncer/rst/restore_lib/download_info.h"

namespace syncer::context {
class Context;
}

namespace syncer {

using DownloadResult = infra::Expected<qnconnector::client::Body, error::Error>;
using DownloadedUnits = std::vector<std::pair<rst::pipedefs::BlockMeta, DownloadResult>>;

// Queue capacity of a refresh and of a fallback's results.
inline constexpr size_t kRefreshQueue = 100;

// Downloads the unit; an expired URL (100045) is refreshed while `budget` lasts (one per
// refresh) and the unit downloaded again. A cache-server unit fails before sending anything
// once the cache server is marked disconnected.
boost::asio::awaitable<DownloadResult> download_unit(std::shared_ptr<context::Context> ctx,
                                                     rst::pipedefs::BlockMeta bmeta, uint64_t map_id, uint8_t& budget);

// download_unit; a failed cache-server unit marks the cache server disconnected and its
// blocks are downloaded again from cloud storage, one task per fresh unit. One pair without
// a fallback, else one pair per fresh unit in the order they finished.
boost::asio::awaitable<infra::Expected<DownloadedUnits, error::Error>> retry_download_block(
    std::shared_ptr<context::Context> ctx, rst::pipedefs::BlockMeta bmeta, uint64_t map_id, uint8_t budget);

// Starts the fetch of fresh download information for the unit's blocks (ending at its first
// error) and returns the queue its units arrive on; the queue closes when the fetch ends.
rst::restore_lib::BmetaReceiver refresh_block_info(std::shared_ptr<context::Context> ctx, uint64_t map_id,
                                                   const rst::pipedefs::BlockMeta& bmeta);

// The fetch a refresh starts: fetch_download_info unless a test replaced it (an empty
// function puts it back).
using RefreshFetch = std::function<boost::asio::awaitable<void>(
    uint64_t map_id, std::shared_ptr<context::Context> ctx, rst::restore_lib::BmetaSender tx,
    std::vector<rst::restore_lib::FileChunkInfo> chunks, bool stop_on_first_error)>;
void set_refresh_fetch_for_test(RefreshFetch f);

}  // namespace syncer
