#pragma once
// Bounded queue between tasks. Senders can be copied; a WeakSender keeps no queue
// open and can be upgraded while a strong sender lives. The queue closes for the
// receiver when every sender is gone (after it drains), and for senders when the
// receiver is gone or closes it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <variant>

#include "infra/expected.h"
#include "infra/sync/wait_core.h"

namespace infra::sync::mpsc {

// A send that did not queue: the item comes back.
template <class T>
struct SendError {
  T value;
};
template <class T>
struct TrySendError {
  enum Kind { Full, Closed } kind;
  T value;
};

template <class T>
class Sender;
template <class T>
class WeakSender;
template <class T>
class Receiver;

namespace detail_ {
template <class T>
struct Core : sync::detail::WaitCore {
  explicit Core(size_t c) : cap(c) {}
  std::deque<T> q;
  size_t cap;
  size_t senders = 1;
  bool rx_closed = false;
  sync::detail::WaitList recv_waiters;
  sync::detail::WaitList send_waiters;

  // Under mu: gives the room of a taken item to the first waiting sender.
  void wake_sender(sync::detail::ReadyList& out) {
    if (send_waiters.empty()) return;
    auto n = send_waiters.front();
    send_waiters.pop_front();
    n->amount = 1;  // woken for room: it may take it ahead of later waiters
    wake(n, out);
  }
};

// A waiting sender; one woken for room that goes away unused hands the room on.
template <class T>
struct SendNode : sync::detail::Node {
  explicit SendNode(std::shared_ptr<Core<T>> c) : core(std::move(c)) {}
  std::shared_ptr<Core<T>> core;
  ~SendNode() override {
    sync::detail::ReadyList ready;
    {
      std::lock_guard lk(core->mu);
      if (amount == 1) core->wake_sender(ready);
    }
    sync::detail::post_all(ready);
  }
};
}  // namespace detail_

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : core_(o.core_) { add_ref(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room, then queues the item; gives it back when the queue is closed.
  // Waiting senders get room in arrival order.
  boost::asio::awaitable<Expected<Unit, SendError<T>>> send(T v) {
    auto core = core_;
    {
      sync::detail::ReadyList ready;
      std::unique_lock lk(core->mu);  // fast path: room and nobody waiting ahead
      if (core->rx_closed) co_return unexpected(SendError<T>{std::move(v)});
      if (core->q.size() < core->cap && core->send_waiters.empty()) {
        push_locked(std::move(v), ready);
        lk.unlock();
        sync::detail::post_all(ready);
        co_return Unit{};
      }
    }
    auto node = std::make_shared<detail_::SendNode<T>>(core);
    for (;;) {
      bool done = false, closed = false;
      co_await sync::detail::wait(core, &core->send_waiters, node, [&] {
        if (core->rx_closed) return closed = true;
        if (core->q.size() < core->cap && (node->amount == 1 || core->send_waiters.empty())) {
          node->amount = 0;
          sync::detail::ReadyList ready;
          push_locked(std::move(v), ready);
          sync::detail::post_all(ready);  // inside the wait's own lock: rare path
          return done = true;
        }
        node->amount = 0;
        return false;
      });
      if (closed) {
        node->amount = 0;
        co_return unexpected(SendError<T>{std::move(v)});
      }
      if (done) co_return Unit{};
    }
  }
  Expected<Unit, TrySendError<T>> try_send(T v) {
    sync::detail::ReadyList ready;
    {
      std::lock_guard lk(core_->mu);
      if (core_->rx_closed) return unexpected(TrySendError<T>{TrySendError<T>::Closed, std::move(v)});
      if (core_->q.size() >= core_->cap || !core_->send_waiters.empty())
        return unexpected(TrySendError<T>{TrySendError<T>::Full, std::move(v)});
      push_locked(std::move(v), ready);
    }
    // Waking the receiver posts to its executor; done outside the lock so that
    // concurrent senders do not queue behind it.
    sync::detail::post_all(ready);
    return Unit{};
  }
  // Free places in the queue now.
  size_t capacity() const {
    std::lock_guard lk(core_->mu);
    return core_->cap - std::min(core_->cap, core_->q.size());
  }
  size_t max_capacity() const { return core_->cap; }
  // Items queued now.
  size_t len() const {
    std::lock_guard lk(core_->mu);
    return core_->q.size();
  }
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return core_->rx_closed;
  }
  WeakSender<T> downgrade() const { return WeakSender<T>(core_); }

 private:
  friend class WeakSender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Sender(std::shared_ptr<detail_::Core<T>> c) : core_(std::move(c)) {}
  void add_ref() {
    std::lock_guard lk(core_->mu);
    ++core_->senders;
  }
  // Under mu; the caller posts `ready`.
  void push_locked(T&& v, sync::detail::ReadyList& ready) {
    core_->q.push_back(std::move(v));
    sync::detail::WaitCore::wake_front(core_->recv_waiters, ready);
  }
  void drop() {
    if (!core_) return;
    sync::detail::ReadyList ready;
    {
      std::lock_guard lk(core_->mu);
      if (--core_->senders == 0) sync::detail::WaitCore::wake_all(core_->recv_waiters, ready);
    }
    sync::detail::post_all(ready);
    core_.reset();
  }
  std::shared_ptr<detail_::Core<T>> core_;
};

template <class T>
class WeakSender {
 public:
  // A strong sender while another strong sender lives.
  std::optional<Sender<T>> upgrade() const {
    auto c = core_.lock();
    if (!c) return std::nullopt;
    std::lock_guard lk(c->mu);
    if (c->senders == 0) return std::nullopt;
    ++c->senders;
    return Sender<T>(c);
  }
  // Free places, or none when the queue is gone.
  std::optional<size_t> capacity() const {
    auto c = core_.lock();
    if (!c) return std::nullopt;
    std::lock_guard lk(c->mu);
    return c->cap - std::min(c->cap, c->q.size());
  }
  std::optional<size_t> len() const {
    auto c = core_.lock();
    if (!c) return std::nullopt;
    std::lock_guard lk(c->mu);
    return c->q.size();
  }
  size_t max_capacity() const { return max_cap_; }

 private:
  friend class Sender<T>;
  explicit WeakSender(const std::shared_ptr<detail_::Core<T>>& c) : core_(c), max_cap_(c->cap) {}
  std::weak_ptr<detail_::Core<T>> core_;
  size_t max_cap_;
};

template <class T>
class Receiver {
 public:
  // What a receive with a deadline got.
  enum class Status { Item, Closed, TimedOut };

  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item; none once the queue is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    std::optional<T> out;
    co_await recv_impl(out, std::nullopt);
    co_return out;
  }
  // The next item, waiting at most until `deadline` by the process clock.
  boost::asio::awaitable<Status> recv_until(std::optional<T>& out, clock::TimePoint deadline) {
    return recv_impl(out, deadline);
  }
  std::optional<T> try_recv() {
    std::optional<T> out;
    std::lock_guard lk(core_->mu);
    take_locked(out);
    return out;
  }
  // Refuses further sends; queued items can still be received.
  void close() {
    sync::detail::ReadyList ready;
    {
      std::lock_guard lk(core_->mu);
      core_->rx_closed = true;
      sync::detail::WaitCore::wake_all(core_->send_waiters, ready);
    }
    sync::detail::post_all(ready);
  }
  size_t len() const {
    std::lock_guard lk(core_->mu);
    return core_->q.size();
  }
  size_t max_capacity() const { return core_->cap; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Receiver(std::shared_ptr<detail_::Core<T>> c) : core_(std::move(c)) {}

  // Under mu: takes the front item and lets one waiting sender in.
  bool take_locked(std::optional<T>& out) {
    if (core_->q.empty()) return false;
    out.emplace(std::move(core_->q.front()));
    core_->q.pop_front();
    sync::detail::ReadyList ready;
    core_->wake_sender(ready);
    sync::detail::post_all(ready);
    return true;
  }
  boost::asio::awaitable<Status> recv_impl(std::optional<T>& out, std::optional<clock::TimePoint> deadline) {
    auto core = core_;
    {
      std::lock_guard lk(core->mu);  // fast path: an item is there
      if (take_locked(out)) co_return Status::Item;
    }
    for (;;) {
      bool closed = false;
      auto ec = co_await sync::detail::wait(
          core, &core->recv_waiters, std::make_shared<sync::detail::Node>(),
          [&] {
            if (take_locked(out)) return true;
            closed = core->senders == 0;
            return closed;
          },
          deadline);
      if (out) co_return Status::Item;
      if (closed) co_return Status::Closed;
      std::lock_guard lk(core->mu);
      if (take_locked(out)) co_return Status::Item;
      if (core->senders == 0) co_return Status::Closed;
      if (ec == boost::asio::error::timed_out) co_return Status::TimedOut;
    }
  }
  void drop() {
    if (!core_) return;
    sync::detail::ReadyList ready;
    // Items left behind are destroyed outside the lock: one may hold the last reference
    // to something that sends on this very queue.
    std::deque<T> left;
    {
      std::lock_guard lk(core_->mu);
      core_->rx_closed = true;
      left.swap(core_->q);
      sync::detail::WaitCore::wake_all(core_->send_waiters, ready);
    }
    sync::detail::post_all(ready);
  }
  std::shared_ptr<detail_::Core<T>> core_;
};

// A queue with room for `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto core = std::make_shared<detail_::Core<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace infra::sync::mpsc
