#pragma once
// Asynchronous read-write lock over a value. Requests are served in arrival order:
// readers share, a writer is alone, and a waiting writer holds back later readers.

#include "infra/sync/wait_core.h"

namespace infra::sync {

template <class T>
class RwLock {
  struct Core : detail::WaitCore {
    template <class... A>
    explicit Core(A&&... a) : value(std::forward<A>(a)...) {}
    T value;
    uint64_t readers = 0;
    bool writer = false;
    detail::WaitList waiters;  // amount 0: reader, 1: writer

    // Under mu.
    bool fits(uint64_t kind) const { return kind == 0 ? !writer : (!writer && readers == 0); }
    void take(uint64_t kind) {
      if (kind == 0) ++readers;
      else writer = true;
    }
    void grant(detail::ReadyList& out) {
      while (!waiters.empty() && fits(waiters.front()->amount)) {
        auto n = waiters.front();
        waiters.pop_front();
        take(n->amount);
        static_cast<LockNode*>(n.get())->granted = true;
        wake(n, out);
      }
    }
    void release(uint64_t kind) {
      detail::ReadyList ready;
      {
        std::lock_guard lk(mu);
        if (kind == 0) --readers;
        else writer = false;
        grant(ready);
      }
      detail::post_all(ready);
    }
    void on_leave(const detail::NodePtr&, detail::ReadyList& out) override { grant(out); }
  };
  // A waiter that was granted the lock but whose task went away gives it back.
  struct LockNode : detail::Node {
    std::shared_ptr<Core> core;
    bool granted = false;
    bool claimed = false;
    ~LockNode() override {
      if (granted && !claimed) core->release(amount);
    }
  };

 public:
  template <class U>
  class Guard {
   public:
    Guard() = default;  // holds nothing (coroutine results need a default value)
    Guard(Guard&& o) noexcept : core_(std::move(o.core_)), kind_(o.kind_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (core_) core_->release(kind_);
    }
    U& operator*() const { return core_->value; }
    U* operator->() const { return &core_->value; }

   private:
    friend class RwLock;
    Guard(std::shared_ptr<Core> c, uint64_t k) : core_(std::move(c)), kind_(k) {}
    std::shared_ptr<Core> core_;
    uint64_t kind_ = 0;
  };
  using ReadGuard = Guard<const T>;
  using WriteGuard = Guard<T>;

  template <class... A>
  explicit RwLock(A&&... a) : core_(std::make_shared<Core>(std::forward<A>(a)...)) {}

  // Requests waiting now.
  size_t waiters() const {
    std::lock_guard lk(core_->mu);
    return core_->waiters.size();
  }

  boost::asio::awaitable<ReadGuard> read() {
    co_await lock(0);
    co_return ReadGuard(core_, 0);
  }
  boost::asio::awaitable<WriteGuard> write() {
    co_await lock(1);
    co_return WriteGuard(core_, 1);
  }

 private:
  boost::asio::awaitable<void> lock(uint64_t kind) {
    auto core = core_;
    auto node = std::make_shared<LockNode>();
    node->core = core;
    node->amount = kind;
    co_await detail::wait(core, &core->waiters, node, [&] {
      if (core->waiters.empty() && core->fits(kind)) {
        core->take(kind);
        return true;
      }
      return false;
    });
    node->claimed = true;
  }
  std::shared_ptr<Core> core_;
};

}  // namespace infra::sync
