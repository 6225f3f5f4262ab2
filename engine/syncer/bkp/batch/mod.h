#pragma once
// An object-start batch on its way to compression; the object-start stage fills it in.

#include <cstdint>

namespace syncer::bkp::batch {

struct Batch {
  uint64_t bid = 0;
  bool cloud_only = false;
};

}  // namespace syncer::bkp::batch
