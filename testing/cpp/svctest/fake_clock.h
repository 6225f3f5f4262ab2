// Installs a fake clock for one scope and restores the previous one after.
#pragma once

#include <memory>

#include "kit/clock.h"

namespace svctest {

struct FakeClockScope {
  std::shared_ptr<kit::FakeClock> fc = std::make_shared<kit::FakeClock>();
  std::shared_ptr<kit::Clock> prev = kit::SetClock(fc);
  ~FakeClockScope() { kit::SetClock(prev); }
};

}  // namespace svctest
