#pragma once
// A budget of bytes or items over a FIFO semaphore. Requests are clamped to the whole
// budget, so a large one goes through once everything is free instead of waiting for
// ever; a budget of 0 means no limit.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "infra/sync/semaphore.h"

namespace syncer {

class DataLimit {
 public:
  using Permit = infra::sync::Semaphore::Permit;

  explicit DataLimit(uint64_t limit) : sem_(std::make_shared<infra::sync::Semaphore>(limit)), limit_(limit) {}
  static DataLimit new_(uint64_t limit) { return DataLimit(limit); }

  uint64_t available_permits() const { return sem_->available_permits(); }
  uint64_t limit() const { return limit_; }
  // Requests waiting now.
  size_t waiters() const { return sem_->waiters(); }

  // Takes min(requested, limit) permits, waiting in arrival order; the permit gives
  // them back when dropped. Counts are 64-bit, so no request is cut.
  boost::asio::awaitable<Permit> limited_acquire(uint64_t requested) const {
    uint64_t k = std::min(requested, limit_);
    if (k == 0) co_return Permit();
    auto p = co_await sem_->acquire(k);
    co_return std::move(*p);  // never closed
  }

 private:
  std::shared_ptr<infra::sync::Semaphore> sem_;
  uint64_t limit_;
};

}  // namespace syncer
