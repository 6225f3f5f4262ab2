#pragma once
// The cache-server upload-info queue's item: one hash-cache hit during a cache resync.

#include "syncer/bkp/types.h"

namespace syncer::bkp::kw_upload_info::kw_upload_info_batch {

struct KWUploadInfoFeed {
  types::SrcChunk chunk;
};

}  // namespace syncer::bkp::kw_upload_info::kw_upload_info_batch
