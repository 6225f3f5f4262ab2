#pragma once
// What one upload id of an object-start answer carries: the missing items placed under
// it and its upload descriptor.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qnspec/objstart.h"
#include "syncer/bkp/batch/commit.h"
#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::putinfo {

struct ChunkRef {
  SharedPath path;
  uint64_t off = 0;
  std::optional<commit::CommitFile> commit;  // a blob's commit travels with its block
};
// (path, attribute or component id)
using ItemRef = std::pair<SharedPath, std::string>;

struct PutInfo {
  std::vector<ChunkRef> chunk_list;
  std::vector<ItemRef> attr_list;
  std::vector<ItemRef> component_list;
  qnspec::objstart::SharedPutUrl put_url;
};

}  // namespace syncer::bkp::batch::putinfo
