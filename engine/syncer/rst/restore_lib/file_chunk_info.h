#pragma once
// One download unit: a block to fetch for an object, with the generation it belongs to.

#include <cstdint>
#include <string>
#include <vector>

#include "qnspec/restore_spec.h"
#include "syncer/rst/pipedefs.h"

namespace syncer::rst::restore_lib {

struct FileChunkInfo {
  std::string path;
  qnspec::restore_spec::DataChunk data_chunk;
  uint64_t generation_id = 0;

  // Field by field, same length and order; the records are moved, not copied.
  static std::vector<FileChunkInfo> from_object_bmaps(std::vector<pipedefs::ObjectBMap> bmaps) {
    std::vector<FileChunkInfo> out;
    out.reserve(bmaps.size());
    for (auto& b : bmaps) out.push_back(FileChunkInfo{std::move(b.path), std::move(b.chunk), b.generation_id});
    return out;
  }

  bool operator==(const FileChunkInfo&) const = default;
};

}  // namespace syncer::rst::restore_lib
