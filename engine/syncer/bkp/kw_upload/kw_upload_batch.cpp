#include "syncer/bkp/kw_upload/kw_upload_batch.h"

#include "syncer/bkp/file_inner.h"

namespace syncer::bkp::kw_upload::kw_upload_batch {

void KWUploadBatch::set_error(KWUploadBatch b, const error::Error& e) {
  for (auto& blk : b.blocks)
    if (blk.file) (void)blk.file->set_error(error::Error(e));
}

}  // namespace syncer::bkp::kw_upload::kw_upload_batch
