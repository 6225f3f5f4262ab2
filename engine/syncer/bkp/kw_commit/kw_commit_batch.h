#pragma once
// The items passed between the cache-server stages; those stages fill them in.

#include <cstdint>

namespace syncer::bkp::kw_commit::kw_commit_batch {

struct KWCommitFeed {
  uint64_t id = 0;
};
struct KWUploadBatch {
  uint64_t id = 0;
};

}  // namespace syncer::bkp::kw_commit::kw_commit_batch
