#pragma once
// The one clock every timer and deadline of the engine reads. Tests replace it
// with a TestClock and move time by hand.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace infra::clock {

using Steady = std::chrono::steady_clock;
using TimePoint = Steady::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// A scheduled callback; cancel() stops it from running (it may already be running).
class TimerEntry {
 public:
  explicit TimerEntry(std::function<void()> fn) : fn_(std::move(fn)) {}
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void fire() {
    if (!cancelled_.exchange(true)) fn_();
  }

 private:
  std::function<void()> fn_;
  std::atomic<bool> cancelled_{false};
};
using TimerPtr = std::shared_ptr<TimerEntry>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual SystemTime system_now() = 0;
  // Runs fn once at or after `at`, on a thread of the clock's choosing; fn must not block.
  virtual TimerPtr schedule(TimePoint at, std::function<void()> fn) = 0;
};

// The process clock (a real one unless a test replaced it).
Clock& get();
// Replaces the process clock; the old one stays alive (timers may still point at it).
void set(std::shared_ptr<Clock> c);
// Back to the real clock.
void reset();

inline TimePoint now() { return get().now(); }
inline SystemTime system_now() { return get().system_now(); }

// A clock that moves only when told. Timers due at or before the new time fire
// inside advance(), in deadline order, on the calling thread.
class TestClock : public Clock {
 public:
  TestClock();
  TimePoint now() override;
  SystemTime system_now() override;
  TimerPtr schedule(TimePoint at, std::function<void()> fn) override;
  void advance(std::chrono::nanoseconds d);
  void set_system(SystemTime t);
  // Timers scheduled and not yet fired or cancelled.
  size_t pending();

 private:
  std::mutex mu_;
  TimePoint now_;
  SystemTime system_;
  std::multimap<TimePoint, TimerPtr> timers_;
};

}  // namespace infra::clock
