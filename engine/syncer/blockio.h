#pragma once
// One block's way from storage to memory: its download (cloud object storage or the cache
// server) on the shared retry loop, the cut out of its bag, its decoding into a buffer of its
// uncompressed size, and the memory reservation and release around it.
//
//   auto body = co_await download_block(ctx, map_id, bmeta.download_info);      // whole object
//   auto bytes = slice_buffer(*ctx, *body, blk.block_info, type, url_type);      // a view
//   auto buf = co_await decompress_job(ctx, *bytes, algo, type, size, align);    // CPU pool

#include <cstdint>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/mem.h"
#include "qnconnector/client/message.h"
#include "qnspec/restore_spec.h"
#include "syncer/blockio_decode.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}
namespace syncer::rst::pipedefs {
struct BlockMeta;
}

namespace syncer::blockio {

using qnconnector::client::Body;

// --- download

// The whole object the descriptor names, as the HTTP layer read it (never copied). A
// descriptor that is neither "Block" nor "Bag" sends nothing and gives an empty body. A
// cache-server URL fails before any attempt once the operation has marked the cache server
// disconnected, with the error recorded then.
boost::asio::awaitable<infra::Expected<Body, error::Error>> download_block(
    std::shared_ptr<context::Context> ctx, uint64_t map_id, const qnspec::restore_spec::DownloadInfo& info);

// --- slicing

// The block's stored bytes within a downloaded object, sharing its memory. "Bag": by the
// bag's own header for a cache-server bag ("Tarnhold"), else by the record's offset and
// size; "Block" (offset 0), "Zero" and "Sparse": the object itself. Any other type is
// refused (100029).
infra::Expected<Body, error::Error> slice_buffer(const context::Context& ctx, Body buf,
                                                 const qnspec::restore_spec::BlockInfo& block,
                                                 std::string_view block_type, std::string_view url_type);

// --- decoding (CPU work: run through decompress_job or cpu_task)

// A buffer of `size` bytes at `alignment` holding the decoded block; the empty buffer for
// "Zero" and "Sparse". 100058 when the buffer cannot be had, 100027 from the decoder.
// `spare` (from Allocator::take_spare, exactly `size` at `alignment`) is decoded into
// instead of a new buffer.
infra::Expected<infra::mem::BufVec, error::Error> decompress(Body stored, std::string_view compression,
                                                             std::string_view block_type, uint64_t size,
                                                             uint64_t alignment,
                                                             std::optional<infra::mem::BufVec> spare = std::nullopt);

// decompress on the calling CPU thread into a spare of `allocator`, preferring one this thread
// decoded into last (still in its cache: under load, writing into buffers last written on
// another core costs decoding a fifth more CPU).
infra::Expected<infra::mem::BufVec, error::Error> decompress_into_spare(const infra::mem::Allocator& allocator,
                                                                        Body stored, std::string_view compression,
                                                                        std::string_view block_type, uint64_t size,
                                                                        uint64_t alignment);

// decompress_into_spare as one job of the operation's CPU pool.
boost::asio::awaitable<infra::Expected<infra::mem::BufVec, error::Error>> decompress_job(
    const context::Context& ctx, Body stored, std::string compression, std::string block_type, uint64_t size,
    uint64_t alignment);

// Checks decoded block bytes against the checksum their listing gave (SHA-1 for 20 bytes,
// SHA-256 for 32), so that a block that still decodes after damage is never written. A
// checksum of any other length cannot be checked and passes. 100027 on a mismatch.
infra::Status<error::Error> verify_block_checksum(std::span<const uint8_t> data,
                                                  const std::vector<uint8_t>& checksum);

// A zero-filled buffer of `size` bytes at `alignment`; 100058 when it cannot be had.
infra::Expected<infra::mem::BufVec, error::Error> get_zero_type_buffer(uint64_t size, uint64_t alignment);

// --- memory of the operation's limit

// Which chunks of a unit a reservation counts.
enum ChunkKinds : uint8_t { kFileChunks = 1, kComponentChunks = 2 };

// Takes from the allocator the summed sizes of the unit's blocks of the named kinds, waiting
// in arrival order until they are free, and tells the allocator's hook (kind 10). Nothing is
// taken for a sum of 0 or an allocator without a limit. The bytes taken, to be released
// with release_block_mem; an error when the sum can never fit the limit.
boost::asio::awaitable<infra::Expected<uint64_t, error::Error>> reserve_block(const infra::mem::Allocator& allocator,
                                                                              const rst::pipedefs::BlockMeta& bmeta,
                                                                              uint8_t kinds = kFileChunks);

// Gives `size` reserved bytes of a consumed block back to the operation's limit.
void release_block_mem(const context::Context& ctx, uint64_t size, std::string_view block_type);
// The same, then keeps the buffer as a spare for the next decoding job (within the
// allocator's bound) or frees it.
void release_block(const context::Context& ctx, infra::mem::BufVec buf, uint64_t size, std::string_view block_type);

}  // namespace syncer::blockio
