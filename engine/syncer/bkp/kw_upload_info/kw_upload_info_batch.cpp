#include "syncer/bkp/kw_upload_info/kw_upload_info_batch.h"

#include <utility>

#include "definitions/defs.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"
#include "syncer/stats.h"

namespace syncer::bkp::kw_upload_info::kw_upload_info_batch {

namespace {

constexpr const char* kTarget = "syncer::bkp::kw_upload_info::kw_upload_info_batch";
using error::Error;
using Kind = observe::SyncerStat::Kind;

Error response_error(std::string msg) { return Error(error::ErrorKind(error::ErrorKind::Tag::QuennarResponseError, std::move(msg))); }
Error not_in_batch(const std::string& id) { return response_error("BlockID not foundin batch : " + id); }

}  // namespace

uint64_t KWUploadInfoFeed::weight() const { return chunk.file ? chunk.file->block_weightage() : 0; }

KWUploadInfoBatch KWUploadInfoBatch::new_(std::vector<KWUploadInfoFeed> feeds, uint64_t batch_time, uint64_t weight) {
  KWUploadInfoBatch b;
  b.bid = get_map_id();
  b.batch_time = batch_time;
  b.batch_weightage = weight;
  for (auto& f : feeds) {
    file::FilePtr file = f.chunk.file;
    const uint64_t off = f.chunk.off;
    std::string id = f.chunk.block_id;
    batch::chunk::BatchChunk c(std::move(f.chunk));
    c.compressed_size = 0;
    c.orig_buf_len = c.size;
    ++b.chunk_count;
    b.byte_size += c.size;
    b.block_map_[std::move(id)].chunks.push_back(KWUploadInfoItem{std::move(file), off, std::move(c)});
  }
  return b;
}

qnspec::kw_resync::KWUploadInfoRequest KWUploadInfoBatch::kw_upload_info_req() {
  if (auto it = block_map_.find(std::string()); it != block_map_.end()) {
    std::string paths = "[";
    bool first = true;
    for (const auto& item : it->second.chunks) {
      if (!first) paths += ", ";
      first = false;
      paths += infra::debugfmt::quoted(item.file ? item.file->path() : std::string());
    }
    paths += "]";
    VLOG_WARN(kTarget).message("KW_upload_info_req BlockID is empty for files: " + paths + ", skipping");
    block_map_.erase(it);  // those blocks are finished without upload
  }
  qnspec::kw_resync::KWUploadInfoRequest req;
  req.cache_bag_support = true;
  req.block_ids.reserve(block_map_.size());
  for (const auto& [id, _] : block_map_) req.block_ids.push_back(id);
  return req;
}

infra::Expected<infra::Unit, Error> KWUploadInfoBatch::map_kw_upload_info_rsp(
    const context::Context& ctx, qnspec::kw_resync::KWUploadInfoResponse rsp) {
  if (rsp.block_info.size() != block_map_.size())
    return infra::unexpected(response_error("Block Count mismatch Quillmere upload info response"));
  for (const auto& [block_id, info] : rsp.block_info) {
    if (!info) return infra::unexpected(response_error("Quennar error in Quillmere UploadInfoResponse"));
    if (!info->success) {
      return infra::unexpected(
          response_error(info->error ? info->error->msg : std::string("Quennar error in Quillmere UploadInfoResponse")));
    }
    auto entry = block_map_.find(block_id);
    if (!info->missing) {
      // The cache server holds it: its items are finished without upload.
      if (entry == block_map_.end()) return infra::unexpected(not_in_batch(block_id));
      ctx.update_stat(observe::SyncerStat::simple(Kind::kw_resync_upload_info_missing_count, entry->second.chunks.size()));
      block_map_.erase(entry);
      continue;
    }
    auto put = rsp.upload_info.find(info->upload_id);
    if (put == rsp.upload_info.end() || !put->second)
      return infra::unexpected(response_error("upload_id not found in Quillmere upload info response " + info->upload_id));
    if (entry == block_map_.end()) return infra::unexpected(not_in_batch(block_id));
    KWBlockInfo& bi = entry->second;
    bi.upload_id = info->upload_id;
    bi.put_url = put->second;
    for (auto& item : bi.chunks) {
      auto& c = item.chunk;
      c.missing = info->missing;
      c.cookie = info->cookie;
      if (info->handle_id.empty()) {
        std::string msg = "handle_id not present for block_id " + block_id + " path " +
                          infra::debugfmt::quoted(item.file ? item.file->path() : std::string()) + " in kw_upload_info";
        VLOG_ERROR(kTarget).field("op", "map_kw_upload_info_rsp").field("block_id", block_id).field("error", msg);
        return infra::unexpected(response_error(std::move(msg)));
      }
      c.handle_id = info->handle_id;
      if (!defs::qn::compression_algo_supported(info->compression_algo)) {
        VLOG_ERROR(kTarget).message("KWUploadInfo response got unsupported  compression_algo:\n" + std::string(28, ' ') +
                                    infra::debugfmt::quoted(info->compression_algo));
        return infra::unexpected(Error(error::ErrorKind::Tag::CompressionNotSupported));
      }
      const bool files_own = item.file && item.file->comp_algo() == info->compression_algo;
      c.compression_level =
          files_own ? item.file->comp_level_value() : defs::qn::get_default_comp_level(info->compression_algo);
      c.compression_algo = info->compression_algo;
    }
  }
  return infra::Unit{};
}

infra::Expected<std::vector<kw_upload::kw_upload_batch::KWUploadBatch>, Error> KWUploadInfoBatch::split_by_upload_id() {
  // Checked first, so that a failure leaves every item in the batch.
  for (const auto& [id, bi] : block_map_) {
    if (!bi.put_url)
      return infra::unexpected(Error::unknown("Split_by_upload_id: Upload info not found for block_id " + id));
  }
  std::vector<kw_upload::kw_upload_batch::KWUploadBatch> out;
  std::unordered_map<std::string, size_t> group;
  auto taken = std::exchange(block_map_, {});
  for (auto& [id, bi] : taken) {
    auto [it, fresh] = group.try_emplace(bi.upload_id, out.size());
    if (fresh) {
      out.emplace_back();
      out.back().upload_id = bi.upload_id;
      out.back().put_url = bi.put_url;  // a later entry of the same id keeps the first descriptor
    }
    auto& dst = out[it->second].blocks;
    for (auto& item : bi.chunks)
      dst.push_back(kw_upload::kw_upload_batch::KWUploadBlock{std::move(item.file), item.offset, std::move(item.chunk)});
  }
  for (auto& b : out) b.bid = get_map_id();
  return out;
}

void KWUploadInfoBatch::set_error(KWUploadInfoBatch b, const Error& e) {
  for (auto& [_, bi] : b.block_map_)
    for (auto& item : bi.chunks)
      if (item.file) (void)item.file->set_error(Error(e));
}

}  // namespace syncer::bkp::kw_upload_info::kw_upload_info_batch
