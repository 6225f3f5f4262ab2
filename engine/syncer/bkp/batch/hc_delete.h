#pragma once
// The items of the hash-cache delete stage's queue.

#include <variant>

#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::hc_delete {

// One file deletion; the commit stage answers its reply.
struct DeleteFeedStruct {
  FileStat stat;
  file::FilePtr file;
  DeleteReply reply;
};

struct DeleteFeed {
  struct Done {};
  std::variant<DeleteFeedStruct, Done> v;
};

}  // namespace syncer::bkp::batch::hc_delete
