#include "syncer/bkp/batch/fetch_url.h"

#include <utility>

#include "syncer/map_id.h"

namespace syncer::bkp::batch::fetch_url {

std::vector<FetchUploadInfo> FetchUploadInfo::create_batch(std::vector<upload::UploadBatch> delivery,
                                                           uint64_t batch_time) {
  FetchUploadInfo groups[2];
  for (int i = 0; i < 2; ++i) {
    groups[i].bid = get_map_id();
    groups[i].batch_time = batch_time;
    groups[i].cloud_only = i == 1;
  }
  for (auto& b : delivery) {
    auto& g = groups[b.cloud_only ? 1 : 0];
    g.chunk_count += b.blocks.size();
    g.byte_count += b.size;
    g.batches.push_back(std::move(b));
  }
  std::vector<FetchUploadInfo> out;
  for (auto& g : groups)
    if (!g.batches.empty()) out.push_back(std::move(g));
  return out;
}

void FetchUploadInfo::set_error(FetchUploadInfo g, const error::Error& e) {
  for (auto& b : g.batches) upload::UploadBatch::set_error(std::move(b), e);
}

}  // namespace syncer::bkp::batch::fetch_url
