#pragma once
// Decoding one block's stored bytes into a destination of exactly its uncompressed size.
// Free of coroutine code: the fuzz target links it alone; callers run it on the CPU pool.

#include <cstdint>
#include <span>
#include <string_view>

#include "infra/expected.h"
#include "syncer/error.h"

namespace syncer::blockio {

// Surplus a zlib stream may show beyond its destination before counting stops.
inline constexpr uint64_t kZlibScratch = 32768;

// Decodes `stored` ("ZStd", "ZLib" or "None", byte for byte) into the whole of `dest`.
// 100027 with the decoder's text, with the size-mismatch text when the block decodes to
// another length than dest's (logged), or for a name the decoder does not know.
infra::Expected<infra::Unit, error::Error> decompress_inner(std::span<const uint8_t> stored,
                                                            std::string_view compression, std::span<uint8_t> dest);

// The length a zlib stream decodes to, its first dest.size() bytes written into dest: dest's
// length plus the surplus counted up to kZlibScratch, or less when the stream ends first.
// A damaged stream or one ending before dest is full gives 100027 with the reader's text.
infra::Expected<uint64_t, error::Error> get_zlib_decompressed_buffer(std::span<const uint8_t> stored,
                                                                     std::span<uint8_t> dest);

}  // namespace syncer::blockio
