#pragma once
// A fresh upload descriptor for one upload id (the upload-information call), for an
// upload whose pre-signed URL expired.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/objstart.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::kw_upload::resync_fetch_upload_info {

// Asks for a cache-server descriptor only when the upload is not cloud-only, a cache
// server is configured and it is not marked disconnected. An answer without a descriptor
// for the id: 100029.
boost::asio::awaitable<infra::Expected<qnspec::objstart::SharedPutUrl, error::Error>> fetch_upload_info(
    std::shared_ptr<context::Context> ctx, std::string upload_id, uint64_t size, uint64_t map_id, bool cloud_only);

}  // namespace syncer::bkp::kw_upload::resync_fetch_upload_info
