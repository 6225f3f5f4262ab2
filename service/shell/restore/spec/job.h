// The restore job as the REST routes hold it. Only the start route's
// refusal reads the slot so far; the restore routes and the statistics
// record come with the restore front-end.
#pragma once

#include <cstdint>

#include "kit/error.h"

namespace brackwell::restore::spec {

class RestoreJob {
 public:
  virtual ~RestoreJob() = default;
  virtual kit::Error Abort() = 0;
  virtual kit::Error EndAndClose(uint8_t state) = 0;
  virtual void Init() = 0;
};

}  // namespace brackwell::restore::spec
