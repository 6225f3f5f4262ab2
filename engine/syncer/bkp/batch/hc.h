#pragma once
// The hash-cache commit stage's record of committed or deduplicated blocks of one
// file: the entries to insert and the blocks they were made from.

#include <optional>
#include <vector>

#include "hc/hc.h"
#include "syncer/bkp/batch/chunk.h"
#include "syncer/bkp/batch/pathinfo.h"
#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::hc {

struct HCCommitItem {
  // A blob kind gives one blob entry per block, anything else one offset entry per
  // block, in block order.
  static HCCommitItem new_(file::FilePtr file, std::vector<chunk::BatchChunk> chunks,
                           std::optional<pathinfo::FileOpKind> op);
  // Consumes the item: a waiting blob hears the error, else the file records it.
  static void set_error(HCCommitItem item, const error::Error& e);

  std::optional<pathinfo::FileOpKind> op_kind;  // none for block items
  std::vector<::hc::OffsetEntry> chunk_entries;
  std::vector<::hc::FileEntry> blob_entries;
  std::vector<chunk::BatchChunk> backup_chunks;  // held until the entries are taken
  file::FilePtr file;
};
using HCCommitList = std::vector<HCCommitItem>;

}  // namespace syncer::bkp::batch::hc
