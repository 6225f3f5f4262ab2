#include "infra/clock.h"

#include <pthread.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace infra::clock {
namespace {

// Real time; timers run on one dedicated thread that only hands work on.
class RealClock : public Clock {
 public:
  TimePoint now() override { return Steady::now(); }
  SystemTime system_now() override { return std::chrono::system_clock::now(); }
  TimerPtr schedule(TimePoint at, std::function<void()> fn) override {
    auto t = std::make_shared<TimerEntry>(std::move(fn));
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    auto it = timers_.emplace(at, t);
    // The thread sleeps until the earliest timer: only a new earliest one needs it awake.
    // Batchers schedule one per wait; waking it for each cost a futex call per item.
    if (it == timers_.begin()) cv_.notify_one();
    return t;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "syncer-clock");
    std::unique_lock lk(mu_);
    for (;;) {
      while (!timers_.empty() && timers_.begin()->second->cancelled()) timers_.erase(timers_.begin());
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = timers_.begin()->first;
      if (Steady::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::vector<TimerPtr> due;
      auto n = Steady::now();
      while (!timers_.empty() && timers_.begin()->first <= n) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      lk.unlock();
      for (auto& t : due) t->fire();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, TimerPtr> timers_;
  bool started_ = false;
};

RealClock* real() {
  static RealClock* c = new RealClock();  // lives for the process; its thread never ends
  return c;
}

std::atomic<Clock*> g_clock{nullptr};
std::mutex g_keep_mu;
std::vector<std::shared_ptr<Clock>>& kept() {
  static auto* v = new std::vector<std::shared_ptr<Clock>>();
  return *v;
}

}  // namespace

Clock& get() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : *real();
}

void set(std::shared_ptr<Clock> c) {
  std::lock_guard lk(g_keep_mu);
  kept().push_back(c);
  g_clock.store(c.get(), std::memory_order_release);
}

void reset() { g_clock.store(nullptr, std::memory_order_release); }

TestClock::TestClock() : now_(Steady::now()), system_(std::chrono::system_clock::now()) {}

TimePoint TestClock::now() {
  std::lock_guard lk(mu_);
  return now_;
}

SystemTime TestClock::system_now() {
  std::lock_guard lk(mu_);
  return system_;
}

TimerPtr TestClock::schedule(TimePoint at, std::function<void()> fn) {
  auto t = std::make_shared<TimerEntry>(std::move(fn));
  std::unique_lock lk(mu_);
  if (at <= now_) {
    lk.unlock();
    t->fire();
    return t;
  }
  timers_.emplace(at, t);
  return t;
}

void TestClock::advance(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  auto target = now_ + d;
  for (;;) {
    if (timers_.empty() || timers_.begin()->first > target) break;
    auto it = timers_.begin();
    auto t = std::move(it->second);
    system_ += std::chrono::duration_cast<SystemTime::duration>(it->first - now_);
    now_ = it->first;
    timers_.erase(it);
    lk.unlock();
    t->fire();
    lk.lock();
  }
  system_ += std::chrono::duration_cast<SystemTime::duration>(target - now_);
  now_ = target;
}

void TestClock::set_system(SystemTime t) {
  std::lock_guard lk(mu_);
  system_ = t;
}

size_t TestClock::pending() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [at, t] : timers_)
    if (!t->cancelled()) ++n;
  return n;
}

}  // namespace infra::clock
