#pragma once
// The process-wide task runtime: worker threads running tasks (C++20 coroutines on
// Boost.Asio), a blocking pool for file, database and checkpoint work, both named
// "syncer-rt". Code holds a SpannedRuntime: the runtime plus a logging span that every
// task it spawns logs inside.
//
//   auto rt = infra::runtime::get_runtime(4, 50, span);     // first caller's counts hold
//   auto h = rt->spawn(do_work());                          // asio::awaitable<T>
//   auto r = co_await h.join();                             // Expected<T, JoinError>
//   auto b = rt->spawn_blocking([] { return read_file(); });

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include "infra/expected.h"
#include "infra/logger.h"
#include "infra/sync/oneshot.h"

namespace infra::runtime {

namespace asio = boost::asio;

// Why a task gave no value: it was cancelled, or it ended with an exception.
class JoinError {
 public:
  enum class Kind { Cancelled, Panic };
  static JoinError cancelled() { return JoinError(Kind::Cancelled, {}); }
  static JoinError panic(std::string what) { return JoinError(Kind::Panic, std::move(what)); }
  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  // "task was cancelled" / "task panicked: <what>"
  std::string to_string() const;
  // JoinError::Cancelled / JoinError::Panic("<what>")
  std::string debug() const;

 private:
  JoinError(Kind k, std::string w) : kind_(k), what_(std::move(w)) {}
  Kind kind_;
  std::string what_;
};

struct RuntimeStats {
  uint64_t num_workers = 0;
  uint64_t num_alive_tasks = 0;
  uint64_t global_queue_depth = 0;
  uint64_t workers_busy_total_ms = 0;
  // RuntimeStats { num_workers: 4, num_alive_tasks: 0, global_queue_depth: 0, workers_busy_total_ms: 12 }
  std::string debug() const;
};

class Runtime;  // the process-wide runtime; opaque

namespace detail {
asio::any_io_executor task_executor(Runtime& rt, const logger::Span& span);
void task_started(Runtime& rt);
void task_finished(Runtime& rt);
void submit_blocking(Runtime& rt, std::function<void()> job);

struct TaskControl {
  asio::cancellation_signal signal;
  bool aborted = false;  // touched only on the strand
  asio::strand<asio::any_io_executor> strand;
  explicit TaskControl(asio::any_io_executor ex) : strand(std::move(ex)) {}
};
}  // namespace detail

// The join handle of a task. Awaiting join() gives the task's value or why it has
// none; dropping the handle lets the task run on, detached.
template <class T>
class JoinHandle {
 public:
  using Result = Expected<std::conditional_t<std::is_void_v<T>, Unit, T>, JoinError>;

  asio::awaitable<Result> join() {
    auto r = co_await rx_.recv();
    if (!r) co_return unexpected(JoinError::cancelled());
    co_return std::move(*r);
  }
  // Asks the task to stop at its next wait; its join then answers Cancelled. A task that
  // has finished is left alone: its slot's handler no longer has a coroutine behind it.
  void abort() {
    if (auto c = ctl_)
      asio::post(c->strand, [c, done = done_] {
        c->aborted = true;
        if (done && done->load(std::memory_order_acquire)) return;
        c->signal.emit(asio::cancellation_type::all);
        // The spawn passes the cancellation on through a hop queued on this strand that
        // points into c's signal; c must outlive that hop even when every handle is gone.
        asio::post(c->strand, [c] {});
      });
  }
  bool is_finished() const { return done_ && done_->load(std::memory_order_acquire); }

  JoinHandle(sync::oneshot::Receiver<Result> rx, std::shared_ptr<detail::TaskControl> ctl,
             std::shared_ptr<std::atomic<bool>> done)
      : rx_(std::move(rx)), ctl_(std::move(ctl)), done_(std::move(done)) {}

 private:
  sync::oneshot::Receiver<Result> rx_;
  std::shared_ptr<detail::TaskControl> ctl_;
  std::shared_ptr<std::atomic<bool>> done_;
};

class SpannedRuntime {
 public:
  SpannedRuntime(logger::Span span, std::shared_ptr<Runtime> rt) : span_(std::move(span)), rt_(std::move(rt)) {}

  logger::Span span() const { return span_; }
  // An executor that enters this runtime's span around everything it runs.
  asio::any_io_executor executor() const { return detail::task_executor(*rt_, span_); }

  // Starts the coroutine as a task; it logs inside the span every time it runs.
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) const {
    using Result = typename JoinHandle<T>::Result;
    auto [tx, rx] = sync::oneshot::channel<Result>();
    auto ctl = std::make_shared<detail::TaskControl>(executor());
    auto done = std::make_shared<std::atomic<bool>>(false);
    Runtime* rt = rt_.get();
    detail::task_started(*rt);
    auto finish = [rt, done](sync::oneshot::Sender<Result>& tx, Result r) {
      done->store(true, std::memory_order_release);
      (void)tx.send(std::move(r));
      detail::task_finished(*rt);
    };
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(ctl->strand, guarded(ctl, std::move(task)),
                     asio::bind_cancellation_slot(ctl->signal.slot(), [tx = std::move(tx), finish, ctl](std::exception_ptr e) mutable {
                       finish(tx, e ? Result(unexpected(to_join_error(e))) : Result(Unit{}));
                     }));
    } else {
      asio::co_spawn(ctl->strand, guarded(ctl, std::move(task)),
                     asio::bind_cancellation_slot(ctl->signal.slot(), [tx = std::move(tx), finish, ctl](std::exception_ptr e, T v) mutable {
                       finish(tx, e ? Result(unexpected(to_join_error(e))) : Result(std::move(v)));
                     }));
    }
    return JoinHandle<T>(std::move(rx), std::move(ctl), std::move(done));
  }

  // Starts the coroutine detached on `ex`, the strand of a running task of this runtime, and
  // counts it among the runtime's tasks. Tasks that share a strand queue behind each other on
  // the worker already running it instead of each waking an idle worker.
  void spawn_detached_on(const asio::any_io_executor& ex, asio::awaitable<void> task) const {
    Runtime* rt = rt_.get();
    detail::task_started(*rt);
    asio::co_spawn(ex, std::move(task), [rt](const std::exception_ptr&) { detail::task_finished(*rt); });
  }

  // Runs the function on the blocking pool (outside any span); its value comes back
  // through the join handle.
  template <class F, class R = std::invoke_result_t<F>>
  JoinHandle<R> spawn_blocking(F f) const {
    using Result = typename JoinHandle<R>::Result;
    auto [tx, rx] = sync::oneshot::channel<Result>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    Runtime* rt = rt_.get();
    auto _ = span_.enter();  // only while handing over
    detail::task_started(*rt);
    auto txp = std::make_shared<sync::oneshot::Sender<Result>>(std::move(tx));
    detail::submit_blocking(*rt, [f = std::move(f), txp, done, rt]() mutable {
      Result r = run_blocking(f);
      done->store(true, std::memory_order_release);
      (void)txp->send(std::move(r));
      detail::task_finished(*rt);
    });
    return JoinHandle<R>(std::move(rx), nullptr, std::move(done));
  }

  RuntimeStats snapshot_runtime_stats() const;
  // Takes a snapshot, then writes it at INFO (target infra::runtime) when enabled.
  void log_runtime_stats(std::string_view caller_op) const;

  Runtime& runtime() const { return *rt_; }

 private:
  // An abort that came before the task first ran finds no wait to cancel yet: the
  // task checks for it once it runs (on the same strand as the abort).
  template <class T>
  static asio::awaitable<T> guarded(std::shared_ptr<detail::TaskControl> ctl, asio::awaitable<T> task) {
    if (ctl->aborted) throw boost::system::system_error(asio::error::operation_aborted);
    co_return co_await std::move(task);
  }
  static JoinError to_join_error(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      if (se.code() == asio::error::operation_aborted) return JoinError::cancelled();
      return JoinError::panic(se.what());
    } catch (const std::exception& ex) {
      return JoinError::panic(ex.what());
    } catch (...) {
      return JoinError::panic("unknown exception");
    }
  }
  template <class F, class R = std::invoke_result_t<F>>
  static typename JoinHandle<R>::Result run_blocking(F& f) {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        return Unit{};
      } else {
        return f();
      }
    } catch (const std::exception& ex) {
      return unexpected(JoinError::panic(ex.what()));
    } catch (...) {
      return unexpected(JoinError::panic("unknown exception"));
    }
  }

  logger::Span span_;
  std::shared_ptr<Runtime> rt_;
};

// The process-wide runtime with the given span, creating it on the first successful
// call with these counts (later counts are ignored). A failed creation (0 workers or
// the system refusing threads) is returned and leaves nothing behind.
Expected<SpannedRuntime, std::error_code> get_runtime(uint64_t worker_threads, uint64_t blocking_threads,
                                                      logger::Span span);

}  // namespace infra::runtime
