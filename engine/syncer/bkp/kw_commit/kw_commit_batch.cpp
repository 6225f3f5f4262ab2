#include "syncer/bkp/kw_commit/kw_commit_batch.h"

#include <string>

#include "syncer/bkp/file_inner.h"
#include "syncer/map_id.h"

namespace syncer::bkp::kw_commit::kw_commit_batch {

namespace {
error::Error response_error(std::string msg) {
  return error::Error(error::ErrorKind(error::ErrorKind::Tag::QuennarResponseError, std::move(msg)));
}
}  // namespace

uint64_t KWCommitFeed::weight() const { return file ? file->block_weightage() : 0; }

KWCommitBatch KWCommitBatch::new_(std::vector<KWCommitFeed> feeds, uint64_t batch_time, uint64_t weight) {
  KWCommitBatch b;
  b.bid = get_map_id();
  b.batch_time = batch_time;
  b.batch_weightage = weight;
  b.entries_.reserve(feeds.size());
  for (auto& f : feeds) {
    b.byte_size += f.chunk.size;
    b.entries_.push_back(KWCommitEntry{std::move(f.chunk), std::move(f.file)});
  }
  b.chunk_count = b.entries_.size();
  return b;
}

qnspec::kw_resync::CommitKWUploadRequest KWCommitBatch::kw_commit_req() const {
  qnspec::kw_resync::CommitKWUploadRequest req;
  req.cache_bag_support = true;
  req.commit_info.reserve(entries_.size());
  for (const auto& e : entries_) {
    const auto& c = e.chunk;
    req.commit_info.push_back(qnspec::kw_resync::CommitCacheInfo{
        c.block_id, c.compressed_size, c.cookie, std::string(c.upload_etag.begin(), c.upload_etag.end()), c.bag_offset});
  }
  return req;
}

infra::Expected<infra::Unit, error::Error> KWCommitBatch::map_kw_commit_rsp(
    const qnspec::kw_resync::CommitKWUploadResponse& rsp) const {
  if (rsp.commit_resp.size() != entries_.size())
    return infra::unexpected(response_error("Mismatch in number of blocks in Quillmere commit request and response"));
  for (const auto& item : rsp.commit_resp) {
    if (item.success) continue;
    return infra::unexpected(
        response_error(item.error ? item.error->msg : std::string("Unsuccessful response in Quillmere commit batch")));
  }
  return infra::Unit{};
}

void KWCommitBatch::set_error(KWCommitBatch b, const error::Error& e) {
  for (auto& entry : b.entries_)
    if (entry.file) (void)entry.file->set_error(error::Error(e));
}

}  // namespace syncer::bkp::kw_commit::kw_commit_batch
