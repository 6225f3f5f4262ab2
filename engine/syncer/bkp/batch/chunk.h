#pragma once
// One checksummed block while it travels through object start, upload and commit.

#include <cstdint>
#include <string>
#include <vector>

#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::chunk {

struct BatchChunk {
  // The block as it enters a batch: missing until the data service says otherwise.
  explicit BatchChunk(types::SrcChunk c)
      : write_args(std::move(c)), checksum(write_args.checksum), block_id(write_args.block_id), off(write_args.off),
        size(write_args.block.len()), compressed_size(size) {}
  static BatchChunk new_(types::SrcChunk c) { return BatchChunk(std::move(c)); }
  BatchChunk(BatchChunk&&) = default;

  std::string compression_algo;  // from the object-start answer (missing blocks)
  types::SrcChunk write_args;    // owns the data and the file's wait guard
  std::string cookie;            // probe cookie from the answer
  std::vector<uint8_t> checksum;
  std::string block_id;   // replaced by the answer's for missing blocks
  std::string handle_id;  // from the answer (missing blocks)
  uint64_t off = 0;
  uint64_t size = 0;
  int32_t compression_level = 0;
  bool missing = true;
  // Filled by the compression, bag, upload and commit stages.
  uint64_t compressed_size = 0;  // equals size until compressed
  uint64_t orig_buf_len = 0;
  uint64_t bag_offset = 0;
  bool cache_sync = false;
  std::vector<uint8_t> upload_etag;
};

}  // namespace syncer::bkp::batch::chunk
