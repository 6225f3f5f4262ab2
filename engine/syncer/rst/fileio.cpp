#include "syncer/rst/fileio.h"

#include <algorithm>
#include <cmath>

namespace syncer::rst::fileio {

namespace {
constexpr uint64_t k16MiB = 16777216;
}

WeightedFileAllocator::WeightedFileAllocator(uint64_t total, uint8_t weight)
    : semaphore_(std::make_shared<infra::sync::Semaphore>(std::min(total, kMaxTotal))),
      total_(std::min(total, kMaxTotal)),
      weight_(weight) {}

uint64_t WeightedFileAllocator::permit_count(uint64_t size) const {
  if (size <= k16MiB || weight_ == 0) return 1;
  double n = std::log2(static_cast<double>(size) * std::ldexp(1.0, -24)) * weight_ + 1;
  if (!(n > 0)) return 0;
  if (n >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(n);
}

boost::asio::awaitable<WeightedFileAllocator::Permit> WeightedFileAllocator::acquire(uint64_t size) const {
  uint64_t k = std::min(permit_count(size), total_);
  if (k == 0) co_return Permit();
  auto p = co_await semaphore_->acquire(k);
  co_return std::move(*p);  // the pool's semaphore is never closed
}

}  // namespace syncer::rst::fileio
