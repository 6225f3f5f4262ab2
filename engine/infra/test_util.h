#pragma once
// Test helpers: run a coroutine to its end from a test thread, capture log lines.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "infra/logger_internal.h"
#include "infra/runtime.h"

namespace infra::testing {

inline runtime::SpannedRuntime test_runtime(logger::Span span = {}) {
  auto rt = runtime::get_runtime(4, 8, std::move(span));
  if (!rt) std::abort();
  return std::move(*rt);
}

// Runs the coroutine on the runtime and waits for it on the calling (non-worker) thread.
template <class T>
T block_on(const runtime::SpannedRuntime& rt, boost::asio::awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(rt.executor(), std::move(aw), [&p](std::exception_ptr e) {
      if (e) p.set_exception(e);
      else p.set_value();
    });
  } else {
    boost::asio::co_spawn(rt.executor(), std::move(aw), [&p](std::exception_ptr e, T v) {
      if (e) p.set_exception(e);
      else p.set_value(std::move(v));
    });
  }
  return f.get();
}

// Waits (on the test thread) until cond holds. The bound is wall time, generous for
// loaded two-core machines; it only matters when the condition never holds.
template <class F>
void eventually(F cond) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(cond());
}

// Puts a test clock in place for the scope.
struct ClockGuard {
  std::shared_ptr<clock::TestClock> clk = std::make_shared<clock::TestClock>();
  ClockGuard() { clock::set(clk); }
  ~ClockGuard() { clock::reset(); }
};

class CaptureSink : public logger::detail::Sink {
 public:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> v;
  };
  explicit CaptureSink(std::shared_ptr<Lines> l) : lines_(std::move(l)) {}
  void write(std::string_view line) override {
    std::lock_guard lk(lines_->mu);
    lines_->v.emplace_back(line);
  }

 private:
  std::shared_ptr<Lines> lines_;
};

// Installs a capturing log with the filter; lines() flushes and returns what was written.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug", bool local_time = false)
      : lines_(std::make_shared<CaptureSink::Lines>()) {
    logger::detail::install(logger::detail::Filter::parse(filter), local_time, std::make_unique<CaptureSink>(lines_));
  }
  ~LogCapture() { logger::detail::uninstall(); }
  std::vector<std::string> lines() {
    logger::detail::flush();
    std::lock_guard lk(lines_->mu);
    return lines_->v;
  }

 private:
  std::shared_ptr<CaptureSink::Lines> lines_;
};

}  // namespace infra::testing
