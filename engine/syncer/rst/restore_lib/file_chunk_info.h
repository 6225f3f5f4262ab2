#pragma once
// One download unit: a block to fetch for an object, with the generation it belongs to.

#include <cstdint>
#include <string>

#include "qnspec/restore_spec.h"

namespace syncer::rst::restore_lib {

struct FileChunkInfo {
  std::string path;
  qnspec::restore_spec::DataChunk data_chunk;
  uint64_t generation_id = 0;

  bool operator==(const FileChunkInfo&) const = default;
};

}  // namespace syncer::rst::restore_lib
