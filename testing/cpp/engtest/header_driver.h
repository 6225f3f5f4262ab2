// The service's side of the engine's C interface: requests are issued from a pool of
// threads and answers are routed by request id by threads blocked in get_response.
// Only velmar.h is used, so it serves tests of the shared library too.
//
//   engtest::HeaderDriver drv(dispatcher);
//   Value v = drv.call([&](uint64_t r) { start_file(r, d, bkp, "/a", stat, "File64K"); });
#pragma once

#include <velmar.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engtest {

class HeaderDriver {
 public:
  explicit HeaderDriver(::Dispatcher* d, int threads = 10) : d_(d) {
    for (int i = 0; i < threads; ++i) rsp_.emplace_back([this] { respond(); });
    for (int i = 0; i < threads; ++i) req_.emplace_back([this] { request(); });
  }
  ~HeaderDriver() { stop(); }
  HeaderDriver(const HeaderDriver&) = delete;
  HeaderDriver& operator=(const HeaderDriver&) = delete;

  // Submits from a request thread; the future holds the answer.
  std::future<Value> submit(std::function<void(uint64_t)> f) {
    std::lock_guard lk(mu_);
    uint64_t id = next_++;
    auto fut = waiting_[id].get_future();
    jobs_.push_back([f = std::move(f), id] { f(id); });
    cv_.notify_one();
    return fut;
  }
  Value call(std::function<void(uint64_t)> f, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto fut = submit(std::move(f));
    EXPECT_EQ(fut.wait_for(limit), std::future_status::ready);
    return fut.get();
  }
  // Stops the request threads, shuts the dispatcher down and joins the answer threads.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_all();
    }
    for (auto& t : req_) t.join();
    shutdown_dispatcher(d_);
    for (auto& t : rsp_) t.join();
  }

 private:
  void request() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopped_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  void respond() {
    for (;;) {
      Value v{};
      if (get_response(d_, &v) != 0 || v.dispatcher_shutdown) return;
      std::promise<Value> p;
      {
        std::lock_guard lk(mu_);
        auto it = waiting_.find(v.reqid);
        if (it == waiting_.end()) continue;
        p = std::move(it->second);
        waiting_.erase(it);
      }
      p.set_value(v);
    }
  }

  ::Dispatcher* d_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<uint64_t, std::promise<Value>> waiting_;
  uint64_t next_ = 1;
  bool stopped_ = false;
  std::vector<std::thread> rsp_, req_;
};

// The answer's error code (0 for success) and text; releases the error record.
struct Outcome {
  int64_t code = 0;
  std::string text;
};
inline Outcome outcome(Value& v) {
  Outcome o;
  if (!v.err_ptr) return o;
  o.code = v.err_ptr->code;
  o.text = v.err_ptr->msg.ptr ? std::string(reinterpret_cast<const char*>(v.err_ptr->msg.ptr), v.err_ptr->msg.len)
                              : std::string();
  free_err_info(v.err_ptr);
  v.err_ptr = nullptr;
  return o;
}

}  // namespace engtest
