#pragma once
// The cache-server upload-information batch: blocks the hash cache already knows, grouped
// by block id, the request naming each id once, the answer applied to them, and the split
// into one upload batch per upload id.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "infra/expected.h"
#include "qnspec/kw_resync.h"
#include "qnspec/objstart.h"
#include "syncer/bkp/batch/chunk.h"
#include "syncer/bkp/kw_upload/kw_upload_batch.h"
#include "syncer/bkp/types.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::kw_upload_info::kw_upload_info_batch {

// One hash-cache hit during a cache resync, with its data.
struct KWUploadInfoFeed {
  types::SrcChunk chunk;

  // The file's block weight.
  uint64_t weight() const;
};

struct KWUploadInfoItem {
  file::FilePtr file;
  uint64_t offset = 0;
  batch::chunk::BatchChunk chunk;  // owns the source chunk: dropping it finishes the block
};

// The batch's entry for one block id.
struct KWBlockInfo {
  std::string upload_id;                   // set by the answer
  std::vector<KWUploadInfoItem> chunks;    // in arrival order
  qnspec::objstart::SharedPutUrl put_url;  // set by the answer
};

class KWUploadInfoBatch {
 public:
  static KWUploadInfoBatch new_(std::vector<KWUploadInfoFeed> feeds, uint64_t batch_time, uint64_t weight);
  KWUploadInfoBatch(KWUploadInfoBatch&&) = default;
  KWUploadInfoBatch(const KWUploadInfoBatch&) = delete;

  // Drops the items without a block id (with one warning), then names every id once.
  qnspec::kw_resync::KWUploadInfoRequest kw_upload_info_req();
  // Applies the answer: present blocks are finished at once, missing ones take the upload
  // id, descriptor, cookie, handle id and compression. The first failure ends it; entries
  // applied before stay as they are.
  infra::Expected<infra::Unit, error::Error> map_kw_upload_info_rsp(const context::Context& ctx,
                                                                    qnspec::kw_resync::KWUploadInfoResponse rsp);
  // One upload batch per upload id, each with a batch id of its own. On failure the items
  // stay in the batch for the caller to fail.
  infra::Expected<std::vector<kw_upload::kw_upload_batch::KWUploadBatch>, error::Error> split_by_upload_id();
  // Every item's file records a copy of the error; then the items go.
  static void set_error(KWUploadInfoBatch b, const error::Error& e);

  const std::unordered_map<std::string, KWBlockInfo>& block_map() const { return block_map_; }
  uint64_t bid = 0;
  uint64_t batch_time = 0;
  uint64_t chunk_count = 0;
  uint64_t byte_size = 0;
  uint64_t batch_weightage = 0;

 private:
  KWUploadInfoBatch() = default;
  std::unordered_map<std::string, KWBlockInfo> block_map_;
};

}  // namespace syncer::bkp::kw_upload_info::kw_upload_info_batch
