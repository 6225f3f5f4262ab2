#include "infra/rate_limiter.h"

#include <mutex>

#include "infra/clock.h"

namespace infra {

struct RateLimiter::State {
  mutable std::mutex mu;
  uint64_t rate = 0;  // bytes per second, 0 = unlimited
  // The end of the time booked so far; never before the last charge.
  clock::TimePoint booked_until{};
};

RateLimiter::RateLimiter() : state_(std::make_shared<State>()) {}

RateLimiter::RateLimiter(uint64_t bytes_per_sec) : RateLimiter() { state_->rate = bytes_per_sec; }

void RateLimiter::set_rate(uint64_t bytes_per_sec) {
  std::lock_guard lk(state_->mu);
  state_->rate = bytes_per_sec;
}

uint64_t RateLimiter::rate() const {
  std::lock_guard lk(state_->mu);
  return state_->rate;
}

std::chrono::nanoseconds RateLimiter::charge(uint64_t n) {
  const auto now = clock::now();
  std::lock_guard lk(state_->mu);
  if (state_->rate == 0) {
    // Unlimited: nothing is owed, and a later limit starts from a clean timeline.
    state_->booked_until = now;
    return std::chrono::nanoseconds::zero();
  }
  if (state_->booked_until < now) state_->booked_until = now;
  const unsigned __int128 ns = static_cast<unsigned __int128>(n) * 1'000'000'000u / state_->rate;
  // A single charge books at most about 292 years; anything longer is a caller bug.
  const auto cost = std::chrono::nanoseconds(
      ns > static_cast<unsigned __int128>(INT64_MAX / 2) ? INT64_MAX / 2 : static_cast<int64_t>(ns));
  state_->booked_until += cost;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(state_->booked_until - now);
}

}  // namespace infra
