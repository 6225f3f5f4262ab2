// Task round trips and channel hand-overs on the engine runtime, beside the same work
// on plain std::thread workers fed through a mutex + condition-variable queue.
// Each benchmark moves 1,000,000 items; compare items_per_second of the pairs.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "infra/runtime.h"
#include "infra/sync/channel.h"

namespace {

namespace asio = boost::asio;
constexpr int kItems = 1'000'000;

infra::runtime::SpannedRuntime& rt() {
  static auto r = std::move(*infra::runtime::get_runtime(4, 8, {}));
  return r;
}

template <class T>
T block_on(asio::awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt().executor(), std::move(aw), [&p](std::exception_ptr, T v) { p.set_value(std::move(v)); });
  return f.get();
}

asio::awaitable<int> noop(int i) { co_return i; }

// One task at a time: spawn, let it finish, join it.
asio::awaitable<int64_t> spawn_round_trips(int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    auto r = co_await rt().spawn(noop(i)).join();
    sum += *r;
  }
  co_return sum;
}

void BM_Runtime_SpawnJoin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(block_on(spawn_round_trips(kItems)));
  state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}

// The reference: a worker thread takes jobs from a queue; the submitter waits for each.
class ThreadQueue {
 public:
  ThreadQueue() : t_([this] { run(); }) {}
  ~ThreadQueue() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    t_.join();
  }
  void push(std::function<void()> f) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      f();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread t_;
};

void BM_Thread_SubmitWait(benchmark::State& state) {
  ThreadQueue q;
  for (auto _ : state) {
    int64_t sum = 0;
    std::mutex mu;
    std::condition_variable cv;
    for (int i = 0; i < kItems; ++i) {
      bool done = false;
      int out = 0;
      q.push([&, i] {
        std::lock_guard lk(mu);
        out = i;
        done = true;
        cv.notify_one();
      });
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return done; });
      sum += out;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}

asio::awaitable<int64_t> channel_hand_overs(int n, size_t cap) {
  auto [tx, rx] = infra::sync::mpsc::channel<int>(cap);
  auto producer = rt().spawn([](infra::sync::mpsc::Sender<int> tx, int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
  }(std::move(tx), n));
  int64_t sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  (void)co_await producer.join();
  co_return sum;
}

void BM_Runtime_Channel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(block_on(channel_hand_overs(kItems, size_t(state.range(0)))));
  state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}

void BM_Thread_CvQueue(benchmark::State& state) {
  const size_t cap = size_t(state.range(0));
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable not_empty, not_full;
    std::deque<int> q;
    bool closed = false;
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) {
        std::unique_lock lk(mu);
        not_full.wait(lk, [&] { return q.size() < cap; });
        q.push_back(i);
        lk.unlock();
        not_empty.notify_one();
      }
      std::lock_guard lk(mu);
      closed = true;
      not_empty.notify_one();
    });
    int64_t sum = 0;
    for (;;) {
      std::unique_lock lk(mu);
      not_empty.wait(lk, [&] { return closed || !q.empty(); });
      if (q.empty()) break;
      sum += q.front();
      q.pop_front();
      lk.unlock();
      not_full.notify_one();
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}

BENCHMARK(BM_Runtime_SpawnJoin)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Thread_SubmitWait)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Runtime_Channel)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Thread_CvQueue)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
