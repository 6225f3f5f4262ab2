// Blocking and lock-contention sampling. While a profiler has it on, the
// kit's waits (channel send and receive, select, wait group, semaphore) and
// kit::Mutex record count and total wait per call site. Off, the cost of a
// wait is one relaxed atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kit::contention {

enum class Kind { kBlock, kMutex };

namespace detail {
inline std::atomic<bool> gSampling{false};
}

inline bool On() { return detail::gSampling.load(std::memory_order_relaxed); }
void SetSampling(bool on);

// Adds one wait of `waited` at the code address `site`.
void Record(Kind kind, const void* site, std::chrono::nanoseconds waited);

struct Entry {
  const void* site;
  std::string symbol;  // the function holding `site`, when known
  uint64_t count;
  std::chrono::nanoseconds total;
};
// The recorded waits, longest total first.
std::vector<Entry> Snapshot(Kind kind);
// A readable profile: a heading line, then "count total_ns site symbol" lines.
std::string Text(Kind kind);

}  // namespace kit::contention

namespace kit {

// A std::mutex whose contended locks are timed while sampling is on: a lock
// is timed only when try_lock fails.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    if (!contention::On()) {
      m_.lock();
      return;
    }
    lockSampled();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  // Out of line, so its return address is the caller's lock site.
  __attribute__((noinline)) void lockSampled() {
    if (m_.try_lock()) return;
    auto start = std::chrono::steady_clock::now();
    m_.lock();
    contention::Record(contention::Kind::kMutex, __builtin_return_address(0),
                       std::chrono::steady_clock::now() - start);
  }
  std::mutex m_;
};

}  // namespace kit
