#pragma once
// Getting a block back when its cache-server copy fails to slice or decode: the cache server
// is marked disconnected for the operation and the block is fetched once more, from cloud
// storage with fresh download information, and cut out of its object.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnconnector/client/message.h"
#include "qnspec/restore_spec.h"
#include "syncer/error.h"
#include "syncer/rst/pipedefs.h"

namespace syncer::context {
class Context;
}

namespace syncer::rd::read_lib {

// Logs the failure with `reason`, marks the cache server disconnected with its cache-server
// form and returns download_single_block of a unit of `info` and `block`.
boost::asio::awaitable<infra::Expected<qnconnector::client::Body, error::Error>> redownload_compressed_after_kw_failure(
    std::shared_ptr<context::Context> ctx, uint64_t map_id, std::string reason, const error::Error& err,
    const rst::pipedefs::ObjectBlock& block, const qnspec::restore_spec::DownloadInfo& info);

// The stored bytes of the unit's one block, downloaded with a URL-refresh budget of 1 (a
// cache-server unit falls back to the cloud once the cache server is marked disconnected)
// and sliced out of the object. 100035 when the unit or the answer is not exactly one block.
boost::asio::awaitable<infra::Expected<qnconnector::client::Body, error::Error>> download_single_block(
    std::shared_ptr<context::Context> ctx, rst::pipedefs::BlockMeta bmeta);

}  // namespace syncer::rd::read_lib
