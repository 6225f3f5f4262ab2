#pragma once
// The process-wide CPU pool for checksums and compression: a fixed number of threads
// (0 = one per logical processor), sized by its first caller.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "infra/expected.h"
#include "infra/sync/oneshot.h"

namespace infra::runtime {

class CpuPool {
 public:
  explicit CpuPool(size_t threads) : pool_(threads) {}
  ~CpuPool() { pool_.join(); }

  // Runs f as one job; its value comes back over the reply. A job that throws sends
  // nothing, so the waiting caller sees the reply closed.
  template <class F, class R = std::invoke_result_t<F>>
  sync::oneshot::Receiver<R> spawn(F f) {
    auto [tx, rx] = sync::oneshot::channel<R>();
    boost::asio::post(pool_, [f = std::move(f), tx = std::move(tx)]() mutable {
      try {
        (void)tx.send(f());
      } catch (...) {
      }
    });
    return std::move(rx);
  }
  size_t threads() const { return threads_; }

 private:
  friend Expected<std::shared_ptr<CpuPool>, std::string> get_cpu_task_executor(uint64_t);
  boost::asio::thread_pool pool_;
  size_t threads_ = 0;
};

// The process-wide pool, built with `threads` threads on the first successful call.
Expected<std::shared_ptr<CpuPool>, std::string> get_cpu_task_executor(uint64_t threads);
// The pool if one was built, else null; never builds one (so a caller that needs no
// CPU work does not fix the pool's size for the rest of the process).
std::shared_ptr<CpuPool> existing_cpu_task_executor();

}  // namespace infra::runtime
