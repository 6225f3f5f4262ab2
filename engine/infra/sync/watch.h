#pragma once
// Latest-value broadcast: one sender, many receivers; each receiver sees the newest
// value and can wait for the next change.

#include <cstdint>
#include <functional>

#include "infra/sync/wait_core.h"

namespace infra::sync::watch {

template <class T>
class Receiver;

namespace detail_ {
template <class T>
struct Core : sync::detail::WaitCore {
  explicit Core(T v) : value(std::move(v)) {}
  T value;
  uint64_t version = 0;
  bool sender_gone = false;
  size_t receivers = 0;
  sync::detail::WaitList waiters;
};
}  // namespace detail_

template <class T>
class Sender {
 public:
  explicit Sender(T initial) : core_(std::make_shared<detail_::Core<T>>(std::move(initial))) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() {
    if (!core_) return;
    sync::detail::ReadyList ready;
    {
      std::lock_guard lk(core_->mu);
      core_->sender_gone = true;
      sync::detail::WaitCore::wake_all(core_->waiters, ready);
    }
    sync::detail::post_all(ready);
  }

  // Replaces the value, advances the version and wakes every waiting receiver.
  void send_replace(T v) {
    send_modify([&](T& cur) { cur = std::move(v); });
  }
  void send_modify(const std::function<void(T&)>& f) {
    sync::detail::ReadyList ready;
    {
      std::lock_guard lk(core_->mu);
      f(core_->value);
      ++core_->version;
      sync::detail::WaitCore::wake_all(core_->waiters, ready);
    }
    sync::detail::post_all(ready);
  }
  T borrow() const {
    std::lock_guard lk(core_->mu);
    return core_->value;
  }
  Receiver<T> subscribe() const { return Receiver<T>(core_); }
  size_t receiver_count() const {
    std::lock_guard lk(core_->mu);
    return core_->receivers;
  }

 private:
  std::shared_ptr<detail_::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : Receiver(o.core_) { seen_ = o.seen_; }
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    std::lock_guard lk(core_->mu);
    --core_->receivers;
  }

  T borrow() const {
    std::lock_guard lk(core_->mu);
    return core_->value;
  }
  T borrow_and_update() {
    std::lock_guard lk(core_->mu);
    seen_ = core_->version;
    return core_->value;
  }
  // Waits for a value newer than the last one seen; false once the sender is gone.
  boost::asio::awaitable<bool> changed() {
    auto core = core_;
    bool gone = false;
    co_await sync::detail::wait(core, &core->waiters, std::make_shared<sync::detail::Node>(), [&] {
      if (core->version != seen_) return true;
      return gone = core->sender_gone;
    });
    std::lock_guard lk(core->mu);
    if (core->version != seen_) {
      seen_ = core->version;
      co_return true;
    }
    co_return false;
  }
  // Waits until the value satisfies `pred` (at once when it already does); false when
  // the sender went away first.
  boost::asio::awaitable<bool> wait_for(std::function<bool(const T&)> pred) {
    for (;;) {
      {
        std::lock_guard lk(core_->mu);
        seen_ = core_->version;
        if (pred(core_->value)) co_return true;
        if (core_->sender_gone) co_return false;
      }
      if (!co_await changed()) co_return false;
    }
  }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail_::Core<T>> c) : core_(std::move(c)) {
    std::lock_guard lk(core_->mu);
    ++core_->receivers;
    seen_ = core_->version;
  }
  std::shared_ptr<detail_::Core<T>> core_;
  uint64_t seen_ = 0;
};

}  // namespace infra::sync::watch
