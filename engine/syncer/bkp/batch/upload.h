#pragma once
// One upload id's share of an object-start batch, as the split leaves it; the upload
// stages fill in the payload and its size.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/mem.h"
#include "syncer/bkp/batch/chunk.h"
#include "syncer/bkp/batch/commit.h"
#include "syncer/bkp/batch/pathinfo.h"
#include "syncer/bkp/batch/putinfo.h"
#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::upload {

struct UploadChunk {
  file::FilePtr file;
  uint64_t off = 0;
  chunk::BatchChunk chunk;
  std::optional<commit::CommitFile> commit;  // a blob's pending commit
};
struct UploadAttr {
  file::FilePtr file;
  types::LargeAttr attr;
};
struct UploadComponent {
  container::ContainerPtr container;
  pathinfo::ComponentInfo component;
};

struct UploadBatch {
  std::string upload_id;
  putinfo::PutInfo put_info;  // lists emptied; keeps the upload descriptor
  std::vector<UploadChunk> blocks;
  std::vector<UploadAttr> attrs;
  std::vector<UploadComponent> components;
  std::optional<infra::mem::UploadBlock> upload_block;  // set by compression
  uint64_t bid = 0;   // from syncer::MAP_ID_COUNTER
  uint64_t size = 0;  // payload bytes, set by compression
  bool cloud_only = false;
};

}  // namespace syncer::bkp::batch::upload
