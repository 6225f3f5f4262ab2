#include "infra/runtime.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "infra/cpu_pool.h"
#include "infra/debugfmt.h"

namespace infra::runtime {

std::string JoinError::to_string() const {
  return kind_ == Kind::Cancelled ? "task was cancelled" : "task panicked: " + what_;
}

std::string JoinError::debug() const {
  if (kind_ == Kind::Cancelled) return "JoinError::Cancelled";
  return debugfmt::Tuple("JoinError::Panic").field(what_).finish();
}

std::string RuntimeStats::debug() const {
  return debugfmt::Record("RuntimeStats")
      .field("num_workers", num_workers)
      .field("num_alive_tasks", num_alive_tasks)
      .field("global_queue_depth", global_queue_depth)
      .field("workers_busy_total_ms", workers_busy_total_ms)
      .finish();
}

namespace {

// The runtime's and the pools' threads are never joined: when the process exits they may be
// inside OpenSSL (a TLS write, a digest). OpenSSL's own exit handler would free its state
// under them, so it is kept until the process is gone. The first initialisation decides,
// hence a constructor, before anything else can touch OpenSSL.
__attribute__((constructor)) void keep_openssl_until_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

thread_local int t_worker = -1;

void name_thread() { pthread_setname_np(pthread_self(), "syncer-rt"); }

// A runtime worker asks the scheduler for a short time slice. Its handlers are short and
// hand work on (a finished CPU job to the next stage, a freed slot to the next job); with
// every core busy in the CPU pool, a woken worker with the default slice waits until a
// pool thread's slice is over (about 3 ms on 8 cores) while the pool runs dry behind it:
// a pool thread that wakes the runtime again meanwhile even blocks in the condition
// variable's signal until the worker woken before has run. A shorter slice lets the worker
// preempt at once (Linux 6.12 and later; older kernels ignore it). Policy and nice value
// stay as they are; a real-time policy is left alone.
void ask_short_slice() {
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  if (policy != SCHED_OTHER && policy != SCHED_BATCH && policy != SCHED_IDLE) return;
  struct Attr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime, sched_deadline, sched_period;
  } a{};
  a.size = sizeof a;
  a.sched_policy = static_cast<uint32_t>(policy);
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);  // this thread's
  if (errno != 0) return;
  a.sched_nice = nice;
  a.sched_runtime = 100'000;  // the shortest slice the kernel takes, in ns
  (void)syscall(SYS_sched_setattr, 0, &a, 0);
}

// Threads for blocking work, started on demand up to a maximum; idle ones leave
// after a while.
class BlockingPool {
 public:
  explicit BlockingPool(size_t max) : max_(max) {}
  void submit(std::function<void()> job) {
    std::unique_lock lk(mu_);
    q_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < max_) {
      ++threads_;
      lk.unlock();
      std::thread([this] { run(); }).detach();
      return;
    }
    lk.unlock();
    cv_.notify_one();
  }

 private:
  void run() {
    name_thread();
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !q_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      auto job = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  size_t max_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace

// The io_context is built with concurrency hint 1. It stays fully thread-safe and is still
// run by every worker, but asio's scheduler then no longer wakes an idle worker each time
// one takes a handler with more queued, and a handler posted by a running handler goes to
// that worker's own queue, to run right after it. Our handlers are short hand-offs (a reply
// from the CPU pool, a freed permit, the next block's start): each such wake-up cost a
// futex wake, a worker that ran a few microseconds and slept again, and the preemption of
// a CPU-pool thread on the waker's core. Posts from other threads (the CPU and blocking
// pools, callers) still wake an idle worker, so a worker busy in one handler does not hold
// them back. A handler must not wait for work it posted itself; none blocks anyway.
class Runtime {
 public:
  Runtime(size_t workers, size_t blocking)
      : ctx_(1), work_(asio::make_work_guard(ctx_)), busy_ns_(workers), blocking_(blocking) {
    for (auto& b : busy_ns_) b.store(0);
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this, i] {
        name_thread();
        ask_short_slice();
        t_worker = static_cast<int>(i);
        ctx_.run();
      });
    }
    for (auto& t : threads_) t.detach();
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::atomic<uint64_t>> busy_ns_;
  std::atomic<uint64_t> alive_{0};
  std::atomic<uint64_t> queued_{0};
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
};

namespace {

// Runs handlers on the runtime's workers, entering a span around each and keeping
// the queue and busy-time counters.
class TaskExecutor {
 public:
  using Inner = decltype(asio::require(std::declval<asio::io_context::executor_type>(), asio::execution::blocking.never));

  TaskExecutor(Runtime* rt, logger::Span span)
      : rt_(rt), inner_(asio::require(rt->ctx_.get_executor(), asio::execution::blocking.never)), span_(std::move(span)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return rt_->ctx_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  TaskExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  // A continuation of the current handler may run on this worker next instead of
  // waking another one.
  TaskExecutor require(asio::execution::relationship_t::continuation_t) const {
    TaskExecutor e(*this);
    e.continuation_ = true;
    return e;
  }
  TaskExecutor require(asio::execution::relationship_t::fork_t) const {
    TaskExecutor e(*this);
    e.continuation_ = false;
    return e;
  }
  asio::execution::relationship_t query(asio::execution::relationship_t) const noexcept {
    if (continuation_) return asio::execution::relationship.continuation;
    return asio::execution::relationship.fork;
  }

  template <class F>
  void execute(F f) const {
    rt_->queued_.fetch_add(1, std::memory_order_relaxed);
    auto run = [rt = rt_, span = span_, f = std::move(f)]() mutable {
      rt->queued_.fetch_sub(1, std::memory_order_relaxed);
      logger::Span::Entered entered(span);
      int w = t_worker;
      if (w < 0) {
        f();
        return;
      }
      auto t0 = std::chrono::steady_clock::now();
      f();
      auto dt = std::chrono::steady_clock::now() - t0;
      rt->busy_ns_[static_cast<size_t>(w)].fetch_add(
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(dt).count()),
          std::memory_order_relaxed);
    };
    if (continuation_) asio::require(inner_, asio::execution::relationship.continuation).execute(std::move(run));
    else inner_.execute(std::move(run));
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.rt_ == b.rt_ && a.span_.data() == b.span_.data();
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  Runtime* rt_;
  Inner inner_;
  logger::Span span_;
  bool continuation_ = false;
};

}  // namespace
}  // namespace infra::runtime


namespace infra::runtime {
namespace detail {

asio::any_io_executor task_executor(Runtime& rt, const logger::Span& span) {
  return asio::any_io_executor(TaskExecutor(&rt, span));
}
void task_started(Runtime& rt) { rt.alive_.fetch_add(1, std::memory_order_relaxed); }
void task_finished(Runtime& rt) { rt.alive_.fetch_sub(1, std::memory_order_relaxed); }
void submit_blocking(Runtime& rt, std::function<void()> job) { rt.blocking_.submit(std::move(job)); }

}  // namespace detail

RuntimeStats SpannedRuntime::snapshot_runtime_stats() const {
  RuntimeStats s;
  s.num_workers = rt_->busy_ns_.size();
  for (auto& b : rt_->busy_ns_) {
    uint64_t ns = b.load(std::memory_order_relaxed);
    s.workers_busy_total_ms += (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
  }
  s.num_alive_tasks = rt_->alive_.load(std::memory_order_relaxed);
  s.global_queue_depth = rt_->queued_.load(std::memory_order_relaxed);
  return s;
}

void SpannedRuntime::log_runtime_stats(std::string_view caller_op) const {
  RuntimeStats s = snapshot_runtime_stats();
  VLOG_INFO("infra::runtime")
      .field("op", "log_runtime_stats")
      .field("caller_op", caller_op)
      .field("stats", logger::Display{s.debug()});
}

namespace {
std::mutex g_rt_mu;
std::atomic<Runtime*> g_runtime{nullptr};
std::mutex g_cpu_mu;
std::shared_ptr<CpuPool> g_cpu;
}  // namespace

bool g_runtime_exists() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

Expected<SpannedRuntime, std::error_code> get_runtime(uint64_t worker_threads, uint64_t blocking_threads,
                                                      logger::Span span) {
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (!rt) {
    std::lock_guard lk(g_rt_mu);
    rt = g_runtime.load(std::memory_order_acquire);
    if (!rt) {
      if (worker_threads == 0 || blocking_threads == 0 || worker_threads > 4096)
        return unexpected(std::make_error_code(std::errc::invalid_argument));
      try {
        rt = new Runtime(static_cast<size_t>(worker_threads), static_cast<size_t>(blocking_threads));
      } catch (const std::system_error& e) {
        return unexpected(e.code());
      }
      g_runtime.store(rt, std::memory_order_release);
    }
  }
  // The runtime lives until the process ends; handles never delete it.
  return SpannedRuntime(std::move(span), std::shared_ptr<Runtime>(rt, [](Runtime*) {}));
}

Expected<std::shared_ptr<CpuPool>, std::string> get_cpu_task_executor(uint64_t threads) {
  std::lock_guard lk(g_cpu_mu);
  if (!g_cpu) {
    size_t n = threads ? static_cast<size_t>(threads) : std::max(1u, std::thread::hardware_concurrency());
    if (n > 4096) return unexpected(std::string("cpu pool thread count too large"));
    try {
      auto p = std::make_shared<CpuPool>(n);
      p->threads_ = n;
      g_cpu = std::move(p);
    } catch (const std::exception& e) {
      return unexpected(std::string(e.what()));
    }
  }
  return g_cpu;
}

std::shared_ptr<CpuPool> existing_cpu_task_executor() {
  std::lock_guard lk(g_cpu_mu);
  return g_cpu;
}

}  // namespace infra::runtime

namespace infra::runtime::detail {
// For tests: whether the process-wide runtime exists yet.
bool has_runtime() { return g_runtime_exists(); }
}  // namespace infra::runtime::detail
