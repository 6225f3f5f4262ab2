#pragma once
// Compression of upload units on the CPU pool: one unit as a "Block" payload, or every
// unit of an upload id packed into a bag. The cache-server resync path calls the same
// helpers with its own lists and the resync flag, which moves the bag counters to its
// own.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/mem.h"
#include "syncer/bkp/batch/upload.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::batch::compress {

// "ZStd" (one frame), "ZLib" (RFC 1950; level -1 is 6) or "None" (a copy), byte for byte.
// Another name: 100049. A level outside the algorithm's range: 100035. A library
// failure: 100002.
infra::Expected<std::vector<uint8_t>, error::Error> compress_buf(std::string_view algo, int32_t level,
                                                                 std::span<const uint8_t> data);

// Compresses the first unit into `payload` (when it is still empty) and gives every entry
// that size; each entry's data is freed. The first entry's memory credits move to the
// payload.
boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> compress_block_util(
    const context::Context& ctx, std::vector<upload::UploadChunk>& blocks, uint64_t bid, bool kw_resync,
    std::optional<infra::mem::UploadBlock>& payload, uint64_t& size);

// Compresses each distinct handle once and packs blocks and components into one bag; sets
// every entry's compressed size and bag offset. The payload holds every packed block's
// credits. On failure the payload stays untouched.
boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> compress_bag_util(
    const context::Context& ctx, std::vector<upload::UploadChunk>& blocks, uint64_t bid,
    std::vector<upload::UploadComponent>* components, bool kw_resync, std::optional<infra::mem::UploadBlock>& payload,
    uint64_t& size);

// Test seam: the payload size at which bags are refused (default 4 GiB).
void set_bag_payload_limit_for_test(uint64_t n);

}  // namespace syncer::bkp::batch::compress
