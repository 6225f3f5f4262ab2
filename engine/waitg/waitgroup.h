#pragma once
// A count of outstanding work that one task at a time can wait to drain.

#include <cstdint>
#include <memory>
#include <mutex>

#include "infra/sync/notify.h"
#include "infra/sync/semaphore.h"

namespace waitg::waitgroup {

class WaitGuard;

// Copies share one count.
class WaitGroup {
 public:
  WaitGroup() : s_(std::make_shared<State>()) {}
  static WaitGroup new_() { return WaitGroup(); }

  void add() {
    std::lock_guard lk(s_->mu);
    if (s_->count < INT32_MAX) ++s_->count;
  }
  // add(), then a guard that calls done() when it goes away.
  WaitGuard add_work();
  // One unit done; wakes one waiter when the count drops from 1 to 0.
  void done() {
    int32_t old;
    {
      std::lock_guard lk(s_->mu);
      old = s_->count;
      if (s_->count > INT32_MIN) --s_->count;
    }
    if (old == 1) s_->notify.notify_one();
  }
  int32_t get_count() const {
    std::lock_guard lk(s_->mu);
    return s_->count;
  }
  // Returns once the count is below 1; one wait runs at a time.
  boost::asio::awaitable<void> wait() {
    auto s = s_;
    auto permit = co_await s->wait_lock.acquire(1);
    while (s->count_now() >= 1) co_await s->notify.notified();
  }

 private:
  struct State {
    std::mutex mu;
    int32_t count = 0;
    infra::sync::Notify notify;
    infra::sync::Semaphore wait_lock{1};
    int32_t count_now() {
      std::lock_guard lk(mu);
      return count;
    }
  };
  std::shared_ptr<State> s_;
};

// One unit of a wait group's work, done when the guard goes away.
class WaitGuard {
 public:
  explicit WaitGuard(WaitGroup wg) : wg_(std::move(wg)) {}
  WaitGuard(WaitGuard&& o) noexcept : wg_(o.wg_), active_(std::exchange(o.active_, false)) {}
  WaitGuard& operator=(WaitGuard&&) = delete;
  ~WaitGuard() {
    if (active_) wg_.done();
  }

 private:
  WaitGroup wg_;
  bool active_ = true;
};

inline WaitGuard WaitGroup::add_work() {
  add();
  return WaitGuard(*this);
}

}  // namespace waitg::waitgroup
