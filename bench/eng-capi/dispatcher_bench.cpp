// Commands per second through the dispatcher round trip, shaped like the
// service's engine client: 10 request threads each submit a command and wait
// for its answer, which one of 10 response threads takes out with get_response
// and routes back by request id. Beside it, the same round trip through a plain
// mutex+condvar request queue served by 4 worker threads and a bounded
// mutex+condvar response queue.

#include <benchmark/benchmark.h>
#include <velmar.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "dispatcher.h"

namespace {

constexpr int kRequesters = 10;
constexpr int kResponders = 10;
constexpr uint32_t kCap = 200;
constexpr uint64_t kPerRequester = 2000;
constexpr uint64_t kBatch = kRequesters * kPerRequester;

// One reply slot per request thread; request ids carry the thread's index.
struct Replies {
  std::vector<std::unique_ptr<std::binary_semaphore>> slots;
  Replies() {
    for (int i = 0; i < kRequesters; ++i) slots.push_back(std::make_unique<std::binary_semaphore>(0));
  }
  void answer(uint64_t reqid) { slots[reqid % kRequesters]->release(); }
  void wait(int i) { slots[i]->acquire(); }
};

uint64_t reqid_of(int thread, uint64_t n) { return (n + 1) * kRequesters + thread; }

void BM_DispatcherRoundTrip(benchmark::State& state) {
  Dispatcher* disp = nullptr;
  if (new_dispatcher(4, 8, kCap, &disp, 1, "bench") != 0) {
    state.SkipWithError("no dispatcher");
    return;
  }
  auto* d = disp->d.get();
  Replies replies;
  std::vector<std::thread> responders;
  for (int i = 0; i < kResponders; ++i) {
    responders.emplace_back([&] {
      for (;;) {
        Value v{};
        get_response(disp, &v);
        if (v.dispatcher_shutdown) return;
        free_err_info(v.err_ptr);
        replies.answer(v.reqid);
      }
    });
  }
  for (auto _ : state) {
    std::vector<std::thread> requesters;
    for (int t = 0; t < kRequesters; ++t) {
      requesters.emplace_back([&, t] {
        for (uint64_t n = 0; n < kPerRequester; ++n) {
          d->submit(syncer_ipc::IpcRequest{reqid_of(t, n), syncer_ipc::cmd::AllocMem{}});
          replies.wait(t);
        }
      });
    }
    for (auto& t : requesters) t.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  shutdown_dispatcher(disp);
  for (auto& t : responders) t.join();
  close_dispatcher(disp);
}

// The reference: bounded mutex+condvar queues and a fixed worker pool.
template <class T>
class CvQueue {
 public:
  explicit CvQueue(size_t cap) : cap_(cap) {}
  void push(T v) {
    std::unique_lock lk(m_);
    not_full_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    not_empty_.notify_one();
  }
  std::optional<T> pop() {
    std::unique_lock lk(m_);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  size_t cap_;
  std::mutex m_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

void BM_MutexCondvarRoundTrip(benchmark::State& state) {
  CvQueue<uint64_t> requests(1u << 20);
  CvQueue<uint64_t> responses(kCap);
  Replies replies;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (auto r = requests.pop()) responses.push(*r);
    });
  }
  std::vector<std::thread> responders;
  for (int i = 0; i < kResponders; ++i) {
    responders.emplace_back([&] {
      while (auto r = responses.pop()) replies.answer(*r);
    });
  }
  for (auto _ : state) {
    std::vector<std::thread> requesters;
    for (int t = 0; t < kRequesters; ++t) {
      requesters.emplace_back([&, t] {
        for (uint64_t n = 0; n < kPerRequester; ++n) {
          requests.push(reqid_of(t, n));
          replies.wait(t);
        }
      });
    }
    for (auto& t : requesters) t.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  requests.close();
  for (auto& t : workers) t.join();
  responses.close();
  for (auto& t : responders) t.join();
}

}  // namespace

BENCHMARK(BM_MutexCondvarRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DispatcherRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
