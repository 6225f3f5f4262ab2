#pragma once
// One block uploaded to the cache server on its way to the commit call, and the commit
// batch: its request, the check of the answer, and the failure of all its blocks.

#include <cstdint>
#include <vector>

#include "infra/expected.h"
#include "qnspec/kw_resync.h"
#include "syncer/bkp/batch/chunk.h"
#include "syncer/bkp/types.h"
#include "syncer/error.h"

namespace syncer::bkp::kw_commit::kw_commit_batch {

// The block with its upload results (ETag, compressed size, bag offset) and its file.
struct KWCommitFeed {
  batch::chunk::BatchChunk chunk;
  file::FilePtr file;

  // The file's block weight.
  uint64_t weight() const;
};

struct KWCommitEntry {
  batch::chunk::BatchChunk chunk;
  file::FilePtr file;
};

class KWCommitBatch {
 public:
  // Entries in arrival order; the next batch id.
  static KWCommitBatch new_(std::vector<KWCommitFeed> feeds, uint64_t batch_time, uint64_t weight);
  KWCommitBatch(KWCommitBatch&&) = default;
  KWCommitBatch(const KWCommitBatch&) = delete;

  // One commit record per entry, in entry order.
  qnspec::kw_resync::CommitKWUploadRequest kw_commit_req() const;
  // The answer confirms the batch only with one successful item per entry; items are
  // matched by position.
  infra::Expected<infra::Unit, error::Error> map_kw_commit_rsp(const qnspec::kw_resync::CommitKWUploadResponse& rsp) const;
  // Every entry's file records a copy of the error, then the entries go.
  static void set_error(KWCommitBatch b, const error::Error& e);

  const std::vector<KWCommitEntry>& entries() const { return entries_; }
  uint64_t bid = 0;
  uint64_t batch_time = 0;  // ms the batcher gathered
  uint64_t chunk_count = 0;
  uint64_t byte_size = 0;  // source bytes of the entries
  uint64_t batch_weightage = 0;

 private:
  KWCommitBatch() = default;
  std::vector<KWCommitEntry> entries_;
};

}  // namespace syncer::bkp::kw_commit::kw_commit_batch
