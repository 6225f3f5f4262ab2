#pragma once
// One batch of the special-range upload: the one-block ranges it holds until its call
// has ended (each with its permit of the special data limit and its unit of the file's
// wait group) and the request entry of each file.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qnspec/special_chunk.h"
#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::upload_special {

class UploadSpecialBatch {
 public:
  // Groups the ranges by file path without sorting or merging them, sums the "Zero" and
  // "Sparse" bytes (other kinds count in neither) and takes the next batch id.
  static UploadSpecialBatch new_(std::vector<types::SrcChunkSpecial> chunks, uint64_t batch_time, uint64_t weight);

  UploadSpecialBatch(UploadSpecialBatch&&) = default;
  UploadSpecialBatch& operator=(UploadSpecialBatch&&) = default;
  UploadSpecialBatch(const UploadSpecialBatch&) = delete;
  UploadSpecialBatch& operator=(const UploadSpecialBatch&) = delete;

  // Copies of the request entries, one per file, in the order the files first came.
  std::vector<qnspec::special_chunk::SpecialChunkReq> upload_special_req() const { return reqs_; }
  // "[SpecialChunkReq { .. }, ..]"
  static std::string debug(const std::vector<qnspec::special_chunk::SpecialChunkReq>& list);

  // The request's paths that the answer does not confirm, each with its reason: a result
  // whose "success" is false or that carries an "error", or no result at all. A result
  // for a path the request did not hold is ignored.
  std::vector<std::pair<std::string, std::string>> refused_paths(
      const std::vector<qnspec::special_chunk::SpecialChunkRsp>& answer) const;
  // Zero and sparse bytes of the ranges whose path is not in `refused`.
  uint64_t special_bytes_except(const std::unordered_set<std::string>& refused) const;

  const std::vector<types::SrcChunkSpecial>& chunks() const { return chunks_; }
  // Lets every range go: their permits go back to the limit and their wait units are
  // released. REQUIRES: the errors of the batch are on the files.
  void release() { chunks_.clear(); }

  uint64_t bid() const { return bid_; }
  uint64_t batch_time() const { return batch_time_; }
  uint64_t zero_size() const { return zero_size_; }
  uint64_t sparse_size() const { return sparse_size_; }
  uint64_t batch_weightage() const { return batch_weightage_; }

 private:
  UploadSpecialBatch() = default;

  std::vector<types::SrcChunkSpecial> chunks_;                 // arrival order
  std::vector<qnspec::special_chunk::SpecialChunkReq> reqs_;    // one entry per file path
  std::unordered_map<std::string, size_t> by_path_;             // path -> index in reqs_
  uint64_t bid_ = 0;
  uint64_t batch_time_ = 0;  // ms the batcher gathered
  uint64_t zero_size_ = 0;
  uint64_t sparse_size_ = 0;
  uint64_t batch_weightage_ = 0;  // blocks
};

}  // namespace syncer::bkp::batch::upload_special
