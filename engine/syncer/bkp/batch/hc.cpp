#include "syncer/bkp/batch/hc.h"

#include "syncer/bkp/file_inner.h"

namespace syncer::bkp::batch::hc {

HCCommitItem HCCommitItem::new_(file::FilePtr file, std::vector<chunk::BatchChunk> chunks,
                                std::optional<pathinfo::FileOpKind> op) {
  HCCommitItem item;
  const bool blob = op && std::holds_alternative<pathinfo::op::Blob>(*op);
  // The cache keeps the service's block id beside each checksum: a later cache-server resync
  // names the blocks it copies by it, and drops entries without one.
  for (const auto& c : chunks) {
    std::string sum(c.checksum.begin(), c.checksum.end());
    if (blob) item.blob_entries.push_back(::hc::FileEntry{file->path(), std::move(sum), c.block_id, false});
    else item.chunk_entries.push_back(::hc::OffsetEntry{c.off, std::move(sum), c.block_id, false});
  }
  item.backup_chunks = std::move(chunks);
  item.op_kind = std::move(op);
  item.file = std::move(file);
  return item;
}

void HCCommitItem::set_error(HCCommitItem item, const error::Error& e) {
  if (item.op_kind && pathinfo::answer_error(*item.op_kind, e)) return;
  if (item.file) item.file->set_error(e);
}

}  // namespace syncer::bkp::batch::hc
