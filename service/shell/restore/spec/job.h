// The restore job as the REST routes hold and steer it.
#pragma once

#include <cstdint>

#include "kit/error.h"
#include "restore/spec/spec.h"

namespace brackwell::restore::spec {

class RestoreJob {
 public:
  virtual ~RestoreJob() = default;
  virtual kit::Error Abort() = 0;
  virtual kit::Error EndAndClose(uint8_t state) = 0;
  // Fills *out with a copy of the record, also when it gives an error.
  virtual kit::Error GetStats(RestoreStatsObj* out) = 0;
  // Runs the whole job on the caller's task.
  virtual void Init() = 0;
};

}  // namespace brackwell::restore::spec
