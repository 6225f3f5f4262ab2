#pragma once
// Compression of a cache-server upload batch on the CPU pool: the one block of a "Block"
// upload, or every block packed into one bag for a "Bag" upload. The payload takes over
// the blocks' memory credits; the uncompressed buffers are freed at once.

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "syncer/bkp/kw_upload/kw_upload_batch.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::kw_compression::resync_compress {

// "ZStd" (one zstd frame), "ZLib" (a zlib stream, level -1 meaning 6) or "None" (a copy),
// names compared exactly. Another name: 100049. A level the codec does not take, or a
// codec failure: an I/O error (100002) with its text.
infra::Expected<std::vector<uint8_t>, error::Error> compress_buf(std::string_view algo, int32_t level,
                                                                  const uint8_t* data, size_t len);

// The first block with its own algorithm and level becomes the payload; every block takes
// that compressed size and gives up its data.
boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> compress_block_util(
    const context::Context& ctx, kw_upload::kw_upload_batch::KWUploadBatch& b);

// Every distinct handle id compressed once and packed into one bag: byte 2, the header
// length (u64 big-endian), the header (MessagePack array of [handle id, offset, csize],
// sorted by file path component by component, then file offset), then the data. Each
// block records its compressed size and its absolute position in the bag.
boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> compress_bag_util(
    const context::Context& ctx, kw_upload::kw_upload_batch::KWUploadBatch& b);

// The bag of units already compressed, and each unit's absolute position in it.
struct BagUnit {
  std::string path;
  uint64_t offset = 0;
  std::string handle_id;
  std::vector<uint8_t> bytes;
};
struct Bag {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> positions;  // per unit, in the order given
};
// A payload that would reach 4 GiB fails with 100035 (offsets are 32-bit).
infra::Expected<Bag, error::Error> build_bag(std::vector<BagUnit> units);

}  // namespace syncer::bkp::kw_compression::resync_compress
