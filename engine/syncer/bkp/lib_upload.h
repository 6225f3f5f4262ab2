#pragma once
// The data-service calls of the upload stages: upload URLs for uploads whose size is
// known only after compression (and for expired URLs), and the cloud plan for blocks the
// cache server could not take. Both run the shared retry loop with the batch id as map id.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/objstart.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::lib {

using PutUrlMap = std::map<std::string, qnspec::objstart::SharedPutUrl>;

// Whether an upload may get a cache-server URL: not cloud-only, a cache server configured
// and not marked disconnected.
bool cache_sync_for(const context::Context& ctx, bool cloud_only);

// POST /data/v2/qnobjs/fetchUploadInfo for the listed uploads; the answer's records by id.
boost::asio::awaitable<infra::Expected<PutUrlMap, error::Error>> fetch_upload_info_batched(
    std::shared_ptr<context::Context> ctx, std::vector<qnspec::objstart::UploadObj> objs, uint64_t map_id,
    bool cloud_only);

// One upload's record as the service sent it (its error and URL untested); 100029 when
// the answer leaves it out.
boost::asio::awaitable<infra::Expected<qnspec::objstart::SharedPutUrl, error::Error>> fetch_upload_info(
    std::shared_ptr<context::Context> ctx, std::string upload_id, uint64_t size, uint64_t map_id, bool cloud_only);

// POST /data/v1/qnobjs/fetchFallBackUploadInfo for the listed blocks.
boost::asio::awaitable<infra::Expected<qnspec::objstart::FetchFallBackUploadInfoRsp, error::Error>>
fetch_fall_back_upload_info(std::shared_ptr<context::Context> ctx, uint64_t map_id,
                            std::vector<qnspec::objstart::FallbackBlockInfo> infos);

}  // namespace syncer::bkp::lib
