#pragma once
// A FIFO counting semaphore: a request for n permits waits behind every earlier
// request, so a large request at the head holds back later small ones until it is met.

#include <cstdint>
#include <limits>
#include <optional>

#include "infra/sync/wait_core.h"

namespace infra::sync {

class Semaphore {
  struct Core;

 public:
  // Permits taken from a semaphore; given back when dropped unless forget() was called.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : core_(std::move(o.core_)), n_(std::exchange(o.n_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        core_ = std::move(o.core_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    uint64_t count() const { return n_; }
    // Keeps the permits taken (they are not given back on drop).
    void forget() { n_ = 0; }
    // Moves n of the permits into a permit of their own; none (and nothing moved) when
    // fewer than n are held.
    std::optional<Permit> split(uint64_t n) {
      if (n > n_) return std::nullopt;
      n_ -= n;
      return Permit(core_, n);
    }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<Core> c, uint64_t n) : core_(std::move(c)), n_(n) {}
    void release();
    std::shared_ptr<Core> core_;
    uint64_t n_ = 0;
  };

  explicit Semaphore(uint64_t permits) : core_(std::make_shared<Core>(permits)) {}

  uint64_t available_permits() const {
    std::lock_guard lk(core_->mu);
    return core_->avail;
  }
  // Requests waiting now.
  size_t waiters() const {
    std::lock_guard lk(core_->mu);
    return core_->waiters.size();
  }
  // The permits made and added, taken or not: the most one request can ever get.
  uint64_t total_permits() const {
    std::lock_guard lk(core_->mu);
    return core_->total;
  }
  // Adds permits (saturating at the largest count) and lets waiters through in order.
  void add_permits(uint64_t n) {
    {
      std::lock_guard lk(core_->mu);
      core_->total = n > std::numeric_limits<uint64_t>::max() - core_->total ? std::numeric_limits<uint64_t>::max()
                                                                            : core_->total + n;
    }
    core_->add(n);
  }
  // Takes n permits now if nobody waits ahead and they are free.
  std::optional<Permit> try_acquire(uint64_t n);
  // Waits for n permits in arrival order; none when the semaphore is closed.
  boost::asio::awaitable<std::optional<Permit>> acquire(uint64_t n);
  // Wakes every waiter with none; later acquires fail at once.
  void close();
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return core_->closed;
  }

 private:
  struct Core : detail::WaitCore {
    explicit Core(uint64_t p) : avail(p), total(p) {}
    uint64_t avail;
    uint64_t total;
    bool closed = false;
    detail::WaitList waiters;

    // Under mu.
    void grant(detail::ReadyList& out);
    void add(uint64_t n);
    void on_leave(const detail::NodePtr&, detail::ReadyList& out) override { grant(out); }
  };
  // A waiter that gives back permits granted to it but never claimed (its task went away).
  struct SemNode : detail::Node {
    std::shared_ptr<Core> core;
    bool granted = false;
    bool claimed = false;
    ~SemNode() override {
      if (granted && !claimed) core->add(amount);
    }
  };
  std::shared_ptr<Core> core_;
};

inline void Semaphore::Core::grant(detail::ReadyList& out) {
  while (!waiters.empty() && waiters.front()->amount <= avail) {
    auto n = std::static_pointer_cast<SemNode>(waiters.front());
    waiters.pop_front();
    avail -= n->amount;
    n->granted = true;
    wake(n, out);
  }
}

inline void Semaphore::Core::add(uint64_t n) {
  if (n == 0) return;
  detail::ReadyList ready;
  {
    std::lock_guard lk(mu);
    avail = n > std::numeric_limits<uint64_t>::max() - avail ? std::numeric_limits<uint64_t>::max() : avail + n;
    grant(ready);
  }
  detail::post_all(ready);
}

inline void Semaphore::Permit::release() {
  if (core_ && n_) core_->add(n_);
  n_ = 0;
}

inline std::optional<Semaphore::Permit> Semaphore::try_acquire(uint64_t n) {
  std::lock_guard lk(core_->mu);
  if (core_->closed || !core_->waiters.empty() || core_->avail < n) return std::nullopt;
  core_->avail -= n;
  return Permit(core_, n);
}

inline boost::asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire(uint64_t n) {
  if (auto p = try_acquire(n)) co_return std::move(p);
  auto core = core_;
  auto node = std::make_shared<SemNode>();
  node->core = core;
  node->amount = n;
  bool closed = false;
  co_await detail::wait(core, &core->waiters, node, [&] {
    if (core->closed) return closed = true;
    if (core->waiters.empty() && core->avail >= n) {
      core->avail -= n;
      node->granted = true;
      return true;
    }
    return false;
  });
  if (closed || !node->granted) co_return std::nullopt;
  node->claimed = true;
  co_return Permit(core, n);
}

inline void Semaphore::close() {
  detail::ReadyList ready;
  {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    detail::WaitCore::wake_all(core_->waiters, ready);
  }
  detail::post_all(ready);
}

}  // namespace infra::sync
