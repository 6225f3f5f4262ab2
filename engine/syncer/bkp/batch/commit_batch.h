#pragma once
// One object-commit request in the making: the gathered commit items grouped per path,
// the request built from them, and the answer mapped back onto the waiting callers.
// What is left after a mapped answer becomes the hash-cache insert items.

#include <cstdint>
#include <string_view>
#include <vector>

#include "qnspec/objcommit.h"
#include "syncer/bkp/batch/commit.h"
#include "syncer/bkp/batch/hc.h"
#include "syncer/bkp/batch/mod.h"
#include "syncer/error.h"

namespace syncer::bkp::batch::commit {

class CommitBatch {
 public:
  // Takes a new id; takes every item out of `items` and leaves it empty (its room can
  // serve the next batch). Duplicates are refused per item as they come.
  static CommitBatch new_(std::vector<CommitFeed>&& items, uint64_t batch_time, uint64_t batch_weightage);

  CommitBatch(CommitBatch&&) = default;
  CommitBatch& operator=(CommitBatch&&) = default;

  // Only uploaded blocks are sent; a file start or blocks beside a file commit give 100035.
  infra::Expected<qnspec::objcommit::BatchCommitReq, error::Error> object_commit_req();
  // Answers the waiters the answer settles and removes their paths; the first error
  // stops the mapping and leaves the rest to set_error.
  infra::Expected<infra::Unit, error::Error> map_commit_rsp(const qnspec::objcommit::BatchCommitRsp& rsp);
  // One item per path left, with all of its blocks and its kind.
  static hc::HCCommitList get_hc_commit_items(CommitBatch b);
  // Every waiter of every path left hears a copy of the error.
  static void set_error(CommitBatch b, const error::Error& e);
  // The content of the batch at error level.
  void debug_dump_chunks() const;

  uint64_t path_count() const { return paths.size(); }

  PathMap paths;
  uint64_t bid = 0;
  uint64_t batch_time = 0;
  uint64_t byte_count = 0;
  uint64_t chunk_count = 0;
  uint64_t attr_count = 0;
  uint64_t batch_weightage = 0;
  uint64_t chunk_commit_count = 0;
  uint64_t file_commit_count = 0;
  uint64_t folder_commit_count = 0;
  uint64_t blob_commit_count = 0;
  uint64_t large_attr_count = 0;
  uint64_t file_delete_count = 0;
  uint64_t delete_attr_count = 0;
  uint64_t component_commit_count = 0;
  uint64_t container_commit_count = 0;
  uint64_t symlink_create_count = 0;
  uint64_t symlink_delete_count = 0;
  uint8_t state = 4;

 private:
  CommitBatch() = default;
  void add(CommitFeed item);
  // Returns the file's attribute count; a duplicate path records 100067 on the file.
  uint64_t handle_filecommit(CommitFile cf);
  // Adds one half of a folder-with-link pair; false for a duplicate.
  bool add_half(CommitFile cf, std::string_view dup_text);
  // Fails one path with its own error and takes it out (the path's blocks never reach
  // the hash cache).
  void fail_path(std::string_view path, const error::Error& e);
};

}  // namespace syncer::bkp::batch::commit
