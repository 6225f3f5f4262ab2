// Commands per second through the dispatcher round trip (submit, task, response
// queue, get_response), beside a plain mutex+condvar queue round trip of the
// same shape: 10 request threads, 4 runtime workers, a response queue of 200
// and 10 response threads.

#include <benchmark/benchmark.h>
#include <velmar.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dispatcher.h"

namespace {

constexpr int kRequesters = 10;
constexpr int kResponders = 10;
constexpr uint32_t kCap = 200;
constexpr uint64_t kBatch = 20000;

void BM_DispatcherRoundTrip(benchmark::State& state) {
  Dispatcher* disp = nullptr;
  if (new_dispatcher(4, 8, kCap, &disp, 1, "bench") != 0) {
    state.SkipWithError("no dispatcher");
    return;
  }
  auto* d = disp->d.get();
  for (auto _ : state) {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> next{1};
    std::vector<std::thread> threads;
    for (int i = 0; i < kResponders; ++i) {
      threads.emplace_back([&] {
        while (received.fetch_add(1) < kBatch) {
          Value v{};
          get_response(disp, &v);
          free_err_info(v.err_ptr);
        }
      });
    }
    for (int i = 0; i < kRequesters; ++i) {
      threads.emplace_back([&] {
        for (uint64_t id = next.fetch_add(1); id <= kBatch; id = next.fetch_add(1)) {
          d->submit(syncer_ipc::IpcRequest{id, syncer_ipc::cmd::AllocMem{}});
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  shutdown_dispatcher(disp);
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
  for (auto _ : state) {
    CvQueue<uint64_t> requests(1u << 20);
    CvQueue<uint64_t> responses(kCap);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([&] {
        while (auto r = requests.pop()) responses.push(*r);
      });
    }
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> next{1};
    std::vector<std::thread> threads;
    for (int i = 0; i < kResponders; ++i) {
      threads.emplace_back([&] {
        while (received.fetch_add(1) < kBatch) benchmark::DoNotOptimize(responses.pop());
      });
    }
    for (int i = 0; i < kRequesters; ++i) {
      threads.emplace_back([&] {
        for (uint64_t id = next.fetch_add(1); id <= kBatch; id = next.fetch_add(1)) {
          requests.push(id);
        }
      });
    }
    for (auto& t : threads) t.join();
    requests.close();
    for (auto& t : workers) t.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

}  // namespace

BENCHMARK(BM_MutexCondvarRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DispatcherRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
