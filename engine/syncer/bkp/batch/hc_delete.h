#pragma once
// The items of the hash-cache delete stage's queue.

#include <cstdint>
#include <variant>
#include <vector>

#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::hc_delete {

// One file deletion; the commit stage answers its reply.
struct DeleteFeedStruct {
  FileStat stat;
  file::FilePtr file;
  DeleteReply reply;

  // Each deletion weighs 1 for batching.
  uint64_t weight() const { return 1; }
};

// One gathering of deletions, in arrival order.
struct DeleteFeedStructBatch {
  std::vector<DeleteFeedStruct> items;
  uint64_t bid = 0;
  uint64_t batch_time = 0;  // ms spent gathering
};

struct DeleteFeed {
  struct Done {};
  std::variant<DeleteFeedStruct, Done> v;
};

}  // namespace syncer::bkp::batch::hc_delete
