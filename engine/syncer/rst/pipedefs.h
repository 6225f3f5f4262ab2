// Block entries and download units of the restore and read pipelines (plain records; the
// pipeline adds the rest). Copies are deep: a unit handed onward shares nothing with the one kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qnspec/restore_spec.h"

namespace syncer::rst::pipedefs {

// One block entry.
struct ObjectBlock {
  std::string path;  // the object's path bytes
  qnspec::restore_spec::DataChunk chunk_info;
  qnspec::restore_spec::BlockInfo block_info;
  std::uint64_t generation_id = 0;

  ObjectBlock clone() const { return *this; }
  bool operator==(const ObjectBlock&) const = default;
};

// Entry by entry, in order, with room for exactly the source's length.
inline std::vector<ObjectBlock> clone_blocks(const std::vector<ObjectBlock>& blocks) {
  std::vector<ObjectBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(b.clone());
  return out;
}

// One download unit: a descriptor and the blocks it serves.
struct BlockMeta {
  qnspec::restore_spec::DownloadInfo download_info;
  std::vector<ObjectBlock> blocks;

  BlockMeta clone() const { return BlockMeta{download_info.clone(), clone_blocks(blocks)}; }
  bool operator==(const BlockMeta&) const = default;
};

}  // namespace syncer::rst::pipedefs
