#pragma once
// Wakes one waiting task; a wake-up given while nobody waits is kept for the next one.

#include "infra/sync/wait_core.h"

namespace infra::sync {

class Notify {
 public:
  Notify() : core_(std::make_shared<Core>()) {}
  void notify_one() {
    detail::ReadyList ready;
    {
      std::lock_guard lk(core_->mu);
      if (!detail::WaitCore::wake_front(core_->waiters, ready)) core_->stored = true;
    }
    detail::post_all(ready);
  }
  void notify_waiters() {
    detail::ReadyList ready;
    {
      std::lock_guard lk(core_->mu);
      detail::WaitCore::wake_all(core_->waiters, ready);
    }
    detail::post_all(ready);
  }
  boost::asio::awaitable<void> notified() {
    auto core = core_;
    co_await detail::wait(core, &core->waiters, std::make_shared<detail::Node>(), [&] {
      if (!core->stored) return false;
      core->stored = false;
      return true;
    });
  }

 private:
  struct Core : detail::WaitCore {
    bool stored = false;
    detail::WaitList waiters;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace infra::sync
