#pragma once
// One-shot reply: one value from one sender to one receiver. A sender dropped
// without sending closes the reply; the receiver then gets RecvError::Closed.

#include <chrono>
#include <optional>
#include <utility>

#include "infra/expected.h"
#include "infra/sync/wait_core.h"

namespace infra::sync::oneshot {

enum class RecvError { Closed, TimedOut, Empty };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail_ {
template <class T>
struct Core : sync::detail::WaitCore {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  sync::detail::WaitList waiters;
};
}  // namespace detail_

template <class T>
class Sender {
 public:
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Hands the value over; gives it back when the receiver is gone.
  Expected<Unit, T> send(T v) {
    auto core = std::move(core_);
    sync::detail::ReadyList ready;
    {
      std::lock_guard lk(core->mu);
      if (core->receiver_gone) return unexpected(std::move(v));
      core->value.emplace(std::move(v));
      core->sender_gone = true;
      sync::detail::WaitCore::wake_all(core->waiters, ready);
    }
    sync::detail::post_all(ready);
    return Unit{};
  }
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return core_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail_::Core<T>> c) : core_(std::move(c)) {}
  void drop() {
    if (!core_) return;
    sync::detail::ReadyList ready;
    {
      std::lock_guard lk(core_->mu);
      core_->sender_gone = true;
      sync::detail::WaitCore::wake_all(core_->waiters, ready);
    }
    sync::detail::post_all(ready);
    core_.reset();
  }
  std::shared_ptr<detail_::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // Waits for the value.
  boost::asio::awaitable<Expected<T, RecvError>> recv() { return recv_impl(std::nullopt); }
  // Waits at most `d` by the process clock.
  boost::asio::awaitable<Expected<T, RecvError>> recv_timeout(std::chrono::nanoseconds d) {
    return recv_impl(clock::now() + d);
  }
  Expected<T, RecvError> try_recv() {
    std::lock_guard lk(core_->mu);
    return take();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail_::Core<T>> c) : core_(std::move(c)) {}

  Expected<T, RecvError> take() {
    if (core_->value) {
      T v = std::move(*core_->value);
      core_->value.reset();
      return v;
    }
    return unexpected(core_->sender_gone ? RecvError::Closed : RecvError::Empty);
  }
  boost::asio::awaitable<Expected<T, RecvError>> recv_impl(std::optional<clock::TimePoint> deadline) {
    auto core = core_;
    {
      std::lock_guard lk(core->mu);  // fast path: already answered
      if (core->value || core->sender_gone) co_return take();
    }
    auto ec = co_await sync::detail::wait(
        core, &core->waiters, std::make_shared<sync::detail::Node>(),
        [&] { return core->value.has_value() || core->sender_gone; }, deadline);
    std::lock_guard lk(core->mu);
    if (ec == boost::asio::error::timed_out && !core->value) co_return unexpected(RecvError::TimedOut);
    co_return take();
  }
  void drop() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    core_->receiver_gone = true;
    core_->value.reset();
  }
  std::shared_ptr<detail_::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail_::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace infra::sync::oneshot
