#pragma once
// The write-rate limiter: one byte budget shared by every handle copied from it.
// A charge of n bytes books n/L seconds of the shared timeline and returns how long
// the writer must wait before its next write, so a write is never delayed itself and
// its cost is paid before the next one. Over any span of T seconds the bytes charged
// stay within L*T plus one write per sharer (each sharer's write that is being paid for).

#include <chrono>
#include <cstdint>
#include <memory>

namespace infra {

class RateLimiter {
 public:
  // A limiter with an infinite rate (never asks for a wait).
  RateLimiter();
  // A limiter of `bytes_per_sec` (0 = unlimited).
  explicit RateLimiter(uint64_t bytes_per_sec);

  // Copies share one budget.
  RateLimiter(const RateLimiter&) = default;
  RateLimiter& operator=(const RateLimiter&) = default;

  // Changes the rate for every sharer from the next charge on; 0 = unlimited.
  void set_rate(uint64_t bytes_per_sec);
  // 0 when unlimited.
  uint64_t rate() const;

  // Books n bytes at the current time of the engine clock; returns the wait before
  // the caller's next write (zero when unlimited). Takes a short lock, never waits.
  std::chrono::nanoseconds charge(uint64_t n);

  // True when both handles share one budget.
  bool same_budget(const RateLimiter& o) const { return state_ == o.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace infra
