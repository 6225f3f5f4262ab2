#pragma once
// The operation's pause flag: a latest-value broadcast that service calls wait on.

#include <mutex>

#include "infra/sync/watch.h"

namespace syncer::pause_util {

class PauseEvent {
 public:
  PauseEvent() : tx_(false) {}
  static PauseEvent new_() { return PauseEvent(); }

  // Stores the value, advances its version and wakes every waiting receiver.
  void set(bool paused) {
    std::lock_guard lk(mu_);
    tx_.send_replace(paused);
  }
  bool get() const { return tx_.borrow(); }
  // Returns at once when not paused, otherwise once resumed.
  boost::asio::awaitable<void> wait_for_resume() const {
    auto rx = tx_.subscribe();
    (void)co_await rx.wait_for([](const bool& p) { return !p; });
  }

 private:
  std::mutex mu_;
  infra::sync::watch::Sender<bool> tx_;
};

}  // namespace syncer::pause_util
