#pragma once
// CPU-bound work of an operation (checksums, compression) on the process CPU pool.
// The calling task waits on a one-shot reply, not on a worker.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "infra/cpu_pool.h"
#include "infra/runtime.h"
#include "infra/sync/oneshot.h"
#include "syncer/context/context.h"

namespace syncer::context {

// The job's value; ReplyDropped when it threw, CpuPoolBuild when no pool can be made.
// A caller that leaves before the answer drops the reply; the value is then discarded.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<infra::Expected<R, error::Error>> cpu_task(const Context& ctx, F f) {
  auto pool = ctx.cpu_pool();
  if (!pool) co_return infra::unexpected(std::move(pool.error()));
  auto rx = (*pool)->spawn(std::move(f));
  auto r = co_await rx.recv();
  if (!r) co_return infra::unexpected(error::Error::reply_dropped());
  co_return std::move(*r);
}

namespace detail {

// Finished jobs' values on their way back to the runtime. A pool thread that hands a value
// to a waiting task posts to the runtime, and posting wakes an idle worker through a
// condition variable whose signal blocks until the worker woken before has run; on a busy
// machine that stalls the pool thread for milliseconds, once per job. Here only the first
// value of a bunch posts, and one runtime handler answers every value queued meanwhile
// (each answer then goes on that worker, without a further wake-up from the pool).
template <class T>
class ReplyQueue {
 public:
  // Kept for the life of the process, as the runtime and the CPU pool are.
  static ReplyQueue& get() {
    static auto* q = new ReplyQueue;
    return *q;
  }
  void deliver(infra::sync::oneshot::Sender<T> tx, T v, const boost::asio::any_io_executor& ex) {
    bool post = false;
    {
      std::lock_guard lk(mu_);
      items_.emplace_back(std::move(tx), std::move(v));
      post = !posted_;
      posted_ = true;
    }
    // A value queued after the drain took the list finds posted_ false and posts again, so
    // none is left behind.
    if (post) boost::asio::post(ex, [this] { drain(); });
  }

 private:
  using Item = std::pair<infra::sync::oneshot::Sender<T>, T>;
  void drain() {
    std::vector<Item> items;
    {
      std::lock_guard lk(mu_);
      items.swap(items_);
      posted_ = false;
    }
    for (auto& [tx, v] : items) (void)tx.send(std::move(v));
  }
  std::mutex mu_;
  std::vector<Item> items_;
  bool posted_ = false;
};

}  // namespace detail

// cpu_task for stages that run many jobs at once: the values come back through one shared
// runtime wake-up per bunch rather than one per job. Same answers as cpu_task.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<infra::Expected<R, error::Error>> cpu_task_gathered(const Context& ctx, F f) {
  auto pool = ctx.cpu_pool();
  if (!pool) co_return infra::unexpected(std::move(pool.error()));
  auto [tx, rx] = infra::sync::oneshot::channel<R>();
  // The pool's own reply carries nothing and nobody waits on it.
  (void)(*pool)->spawn([f = std::move(f), tx = std::move(tx), ex = ctx.runtime().executor()]() mutable {
    detail::ReplyQueue<R>::get().deliver(std::move(tx), f(), ex);
    return infra::Unit{};
  });
  auto r = co_await rx.recv();
  if (!r) co_return infra::unexpected(error::Error::reply_dropped());
  co_return std::move(*r);
}

}  // namespace syncer::context
