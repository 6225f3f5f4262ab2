#pragma once
// Where one block lies inside a bag that carries its own header (the cache server's bags).
//
//   byte 0        format (not examined)
//   bytes 1..8    H, the header body's length, big-endian
//   bytes 9..8+H  MessagePack array of entries {blockID, offset, csize}, offsets from 9+H
//   9+H..         the blocks' compressed bytes
//
// Free of coroutine code: the fuzz target links it alone.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "infra/expected.h"
#include "syncer/error.h"

namespace syncer::bag_extract {

// [start, end) of the block whose handle id is `handle_id`, within `bag`. The first entry
// with that id decides, even when it does not fit. Every failure is an Unknown error
// (100001) with its reason, logged before it is returned.
infra::Expected<std::pair<uint64_t, uint64_t>, error::Error> get_block_offsets_in_bag(std::span<const uint8_t> bag,
                                                                                      std::string_view handle_id);

}  // namespace syncer::bag_extract
