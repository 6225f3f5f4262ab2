#pragma once
// The pool of file permits of a read session: how many files may be in flight
// between the engine and the consumer at once. Files above 16 MiB take more than
// one permit; a reservation never asks for more than the whole pool.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/sync/semaphore.h"

namespace syncer::rst::fileio {

class WeightedFileAllocator {
 public:
  using Permit = infra::sync::Semaphore::Permit;
  // A pool larger than one reservation's 32-bit count is clamped to it.
  static constexpr uint64_t kMaxTotal = 4294967295u;

  WeightedFileAllocator(uint64_t total, uint8_t weight);
  static std::shared_ptr<WeightedFileAllocator> new_(uint64_t total, uint8_t weight) {
    return std::make_shared<WeightedFileAllocator>(total, weight);
  }

  // Permits a file of `size` bytes needs: 1 up to 16 MiB (or with weight 0), else
  // log2(size / 16 MiB) x weight + 1, truncated; not yet capped at the pool size.
  uint64_t permit_count(uint64_t size) const;
  // Waits, first come first served, for min(permit_count(size), total) permits.
  boost::asio::awaitable<Permit> acquire(uint64_t size) const;

  uint64_t total() const { return total_; }
  uint8_t weight() const { return weight_; }
  uint64_t available_permits() const { return semaphore_->available_permits(); }

 private:
  std::shared_ptr<infra::sync::Semaphore> semaphore_;
  uint64_t total_;
  uint8_t weight_;
};

}  // namespace syncer::rst::fileio
