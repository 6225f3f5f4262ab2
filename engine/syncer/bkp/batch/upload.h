#pragma once
// One upload id's share of an object-start batch; the upload stages fill it in.

#include <cstdint>
#include <string>

namespace syncer::bkp::batch::upload {

struct UploadBatch {
  std::string upload_id;
  uint64_t id = 0;
  bool cloud_only = false;
};

}  // namespace syncer::bkp::batch::upload
