#pragma once
// One upload-information request group of the URL fetch stage: the upload batches of one
// gathering that share a cloud-only flag, with their totals.

#include <cstdint>
#include <vector>

#include "syncer/bkp/batch/upload.h"
#include "syncer/error.h"

namespace syncer::bkp::batch::fetch_url {

struct FetchUploadInfo {
  std::vector<upload::UploadBatch> batches;  // in delivery order
  uint64_t bid = 0;
  uint64_t batch_time = 0;
  uint64_t chunk_count = 0;
  uint64_t byte_count = 0;  // compressed bytes
  bool cloud_only = false;

  // Two ids are taken, the first for the normal group, the second for the cloud-only
  // group; only groups that received something come back, the normal one first.
  static std::vector<FetchUploadInfo> create_batch(std::vector<upload::UploadBatch> delivery, uint64_t batch_time);
  // Fails every batch of the group with a copy of the error.
  static void set_error(FetchUploadInfo g, const error::Error& e);
};

}  // namespace syncer::bkp::batch::fetch_url
