#include "syncer/bkp/batch/upload_special.h"

#include "syncer/bkp/file_inner.h"
#include "syncer/map_id.h"

namespace syncer::bkp::batch::upload_special {

namespace {

const std::string& path_of(const types::SrcChunkSpecial& c) { return *c.file->shared_path(); }

}  // namespace

UploadSpecialBatch UploadSpecialBatch::new_(std::vector<types::SrcChunkSpecial> chunks, uint64_t batch_time,
                                            uint64_t weight) {
  UploadSpecialBatch b;
  for (const auto& c : chunks) {
    const auto& kind = c.chunk.chunk_type;
    if (kind == "Sparse") b.sparse_size_ += c.chunk.size;
    else if (kind == "Zero") b.zero_size_ += c.chunk.size;
    qnspec::special_chunk::SpecialChunk range{c.chunk.start_offset, c.chunk.size, kind};
    auto [it, fresh] = b.by_path_.try_emplace(path_of(c), b.reqs_.size());
    if (fresh) {
      b.reqs_.push_back(qnspec::special_chunk::SpecialChunkReq{c.file->shared_path(), {}, c.file->sync_method()});
    }
    b.reqs_[it->second].chunks.push_back(std::move(range));
  }
  b.chunks_ = std::move(chunks);
  b.bid_ = get_map_id();
  b.batch_time_ = batch_time;
  b.batch_weightage_ = weight;
  return b;
}

std::string UploadSpecialBatch::debug(const std::vector<qnspec::special_chunk::SpecialChunkReq>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].debug();
  }
  out += "]";
  return out;
}

std::vector<std::pair<std::string, std::string>> UploadSpecialBatch::refused_paths(
    const std::vector<qnspec::special_chunk::SpecialChunkRsp>& answer) const {
  // Per request path: absent = no result yet, empty = confirmed, text = refused.
  std::unordered_map<std::string, std::optional<std::string>> verdict;
  for (const auto& r : answer) {
    if (!r.path || !by_path_.count(*r.path)) continue;
    auto& v = verdict[*r.path];
    if (r.succeeded()) {
      if (!v) v = std::string();
      continue;
    }
    if (v && !v->empty()) continue;  // the first refusal of a path names the reason
    if (r.error) v = r.error->code + ": " + r.error->msg;
    else v = "the service reported no success for the path's special chunks";
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& req : reqs_) {
    const std::string& p = *req.path;
    auto it = verdict.find(p);
    if (it == verdict.end() || !it->second) out.emplace_back(p, "no result for the path's special chunks");
    else if (!it->second->empty()) out.emplace_back(p, *it->second);
  }
  return out;
}

uint64_t UploadSpecialBatch::special_bytes_except(const std::unordered_set<std::string>& refused) const {
  uint64_t n = 0;
  for (const auto& c : chunks_) {
    const auto& kind = c.chunk.chunk_type;
    if ((kind == "Zero" || kind == "Sparse") && !refused.count(path_of(c))) n += c.chunk.size;
  }
  return n;
}

}  // namespace syncer::bkp::batch::upload_special
