#pragma once
// The blocks of one cache-server upload id on their way from the upload-information answer
// through compression and upload: one payload (a block or a bag) for all of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/mem.h"
#include "qnspec/objstart.h"
#include "syncer/bkp/batch/chunk.h"
#include "syncer/bkp/types.h"
#include "syncer/error.h"

namespace syncer::bkp::kw_upload::kw_upload_batch {

struct KWUploadBlock {
  file::FilePtr file;
  uint64_t offset = 0;  // of the block in its file
  batch::chunk::BatchChunk chunk;
};

struct KWUploadBatch {
  KWUploadBatch() = default;
  KWUploadBatch(KWUploadBatch&&) = default;

  std::string upload_id;
  std::vector<KWUploadBlock> blocks;
  // Set by compression. A bag also holds the memory credits of every further block it
  // packs; all of them go back when the payload is dropped.
  std::optional<infra::mem::UploadBlock> upload_block;
  qnspec::objstart::SharedPutUrl put_url;  // replaced when an expired URL is refreshed
  uint64_t bid = 0;

  // Payload bytes, 0 without a payload. A payload may view only part of its vector.
  uint64_t buflen() const { return upload_block ? upload_block->len() : 0; }
  // Every block's file records a copy of the error (first error wins per file); then the
  // whole batch goes, payload and blocks.
  static void set_error(KWUploadBatch b, const error::Error& e);
};

}  // namespace syncer::bkp::kw_upload::kw_upload_batch
