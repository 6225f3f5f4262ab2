// A small worker pool whose futures give results in submission order: the
// caller awaits the futures in the order it submitted, whatever order the
// tasks finish in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kit/chan.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"
#include "kit/sync.h"
#include "kit/thread.h"
#include "logger/logger.h"
#include "logger/panichandler.h"

namespace taskrunner {

// The one value every call of an aborted runner gives; compare with kit::Is.
const kit::Error& ErrAborted();

namespace spec {

template <class R>
class Future {
 public:
  virtual ~Future() = default;
  // The task's result and error; ErrAborted when the runner was aborted
  // before the task finished. Can be called any number of times.
  virtual std::pair<R, kit::Error> Await() = 0;
};

template <class R>
using Task = std::function<std::pair<R, kit::Error>(const kit::Context&)>;

template <class R>
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Abort() = 0;
  // Closes the queue and joins the workers. A Submit afterwards (or racing
  // with it) gives ErrAborted.
  virtual void Shutdown() = 0;
  // Waits while the queue (2 x workers) is full; ErrAborted once aborted.
  virtual kit::Result<std::shared_ptr<Future<R>>> Submit(const kit::Context& ctx, Task<R> task) = 0;
};

}  // namespace spec

template <class R>
class future final : public spec::Future<R> {
 public:
  explicit future(kit::Chan<kit::Unit> abortCh) : doneCh_(0), abortCh_(std::move(abortCh)) {}

  std::pair<R, kit::Error> Await() override {
    kit::RecvCase<kit::Unit> done(doneCh_);
    kit::RecvCase<kit::Unit> aborted(abortCh_);
    if (kit::Select(done, aborted) == 0) return {result_, err_};
    return {R{}, ErrAborted()};
  }

  // Sets the result once, before the completion is signalled.
  void set(std::pair<R, kit::Error> r) {
    once_.Do([&] {
      result_ = std::move(r.first);
      err_ = std::move(r.second);
      doneCh_.Close();
    });
  }

 private:
  R result_{};
  kit::Error err_;
  kit::Chan<kit::Unit> doneCh_;
  kit::Once once_;
  kit::Chan<kit::Unit> abortCh_;
};

template <class R>
class executor final : public spec::Executor<R> {
 public:
  executor(std::shared_ptr<logger::Logger> log, uint32_t workers)
      : tasksCh_(2 * static_cast<size_t>(workers)), abortCh_(0), logger_(std::move(log)) {}
  executor(const executor&) = delete;
  executor& operator=(const executor&) = delete;
  ~executor() override {
    Abort();
    Shutdown();
  }

  kit::Error start(uint32_t workers) {
    logger_->Info({"message", "Starting task runner workers", "Count", workers});
    for (uint32_t n = 0; n < workers; ++n) {
      auto t = kit::Thread::Start([this, n] { ostrand::panichandler::PanicHandler(logger_.get(), [&] { work(n); }); },
                                  kit::ThreadOptions::Named("taskrunner"));
      if (!t.ok()) {
        Abort();
        Shutdown();
        return t.error();
      }
      threads_.push_back(std::move(*t));
    }
    return nullptr;
  }

  void Abort() override { abortOnce_.Do([&] { abortCh_.Close(); }); }

  void Shutdown() override {
    tasksCh_.Close();
    std::vector<kit::Thread> threads;
    {
      std::lock_guard l(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.Join();
  }

  kit::Result<std::shared_ptr<spec::Future<R>>> Submit(const kit::Context& ctx, spec::Task<R> task) override {
    if (aborted()) return ErrAborted();
    auto f = std::make_shared<future<R>>(abortCh_);
    std::function<void()> wrapper = [f, ctx, task = std::move(task)] { f->set(task(ctx)); };
    kit::SendCase<std::function<void()>> put(tasksCh_, std::move(wrapper));
    kit::RecvCase<kit::Unit> ab(abortCh_);
    if (kit::Select(put, ab) != 0 || !put.ok) return ErrAborted();
    return std::shared_ptr<spec::Future<R>>(f);
  }

 private:
  bool aborted() const {
    kit::Unit u;
    bool ok = true;
    return abortCh_.TryRecv(u, ok) && !ok;
  }

  void work(uint32_t n) {
    while (auto task = tasksCh_.Recv()) {
      logger_->Debug({"message", "Task runner worker executing task", "workerID", n});
      if (aborted()) {
        logger_->Info({"message", "Task runner worker aborted", "workerID", n});
        return;
      }
      (*task)();
    }
    logger_->Info({"message", "Task runner worker shutdown", "workerID", n});
  }

  kit::Chan<std::function<void()>> tasksCh_;
  kit::Chan<kit::Unit> abortCh_;
  kit::Once abortOnce_;
  std::shared_ptr<logger::Logger> logger_;
  std::mutex mu_;
  std::vector<kit::Thread> threads_;  // the live workers, joined by Shutdown
};

// A runner of `workers` threads.
template <class R>
kit::Result<std::shared_ptr<spec::Executor<R>>> NewExecutor(std::shared_ptr<logger::Logger> log, uint32_t workers) {
  if (!log) return kit::New("logger is required");
  if (workers == 0) return kit::New("workers must be greater than 0");
  auto e = std::make_shared<executor<R>>(log, workers);
  if (auto err = e->start(workers)) return err;
  return std::shared_ptr<spec::Executor<R>>(e);
}

}  // namespace taskrunner
