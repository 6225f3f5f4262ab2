// The per-call reporting costs, 8 threads each, beside a plain reference in the same run:
//   SyncerStatValues::update on simple kinds  vs  plain atomic increments on as many counters;
//   Observer::send of latency records (loop draining)  vs  a bounded mutex + deque queue of
//   400 drained by one thread (a full queue drops, as the observer does).
// Compare items_per_second of each pair.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "infra/runtime.h"
#include "syncer/observe.h"
#include "syncer/stats.h"

namespace {

using syncer::observe::SyncerStat;
using syncer::observe::SyncerStatValues;
constexpr int kThreads = 8;
constexpr size_t kCounters = SyncerStat::kSimpleKinds;

SyncerStatValues g_stats;
std::array<std::atomic<uint64_t>, kCounters> g_plain{};

void BM_StatsUpdate(benchmark::State& state) {
  size_t k = static_cast<size_t>(state.thread_index()) * 17;
  for (auto _ : state) {
    g_stats.update(SyncerStat::simple(static_cast<SyncerStat::Kind>(k), 1));
    if (++k == kCounters) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsUpdate)->Threads(kThreads)->UseRealTime();

void BM_PlainAtomicIncrement(benchmark::State& state) {
  size_t k = static_cast<size_t>(state.thread_index()) * 17;
  for (auto _ : state) {
    g_plain[k].fetch_add(1, std::memory_order_relaxed);
    if (++k == kCounters) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAtomicIncrement)->Threads(kThreads)->UseRealTime();

std::shared_ptr<syncer::observe::Observer>& observer() {
  static auto rt = std::move(*infra::runtime::get_runtime(4, 8, {}));
  static auto obs = syncer::observe::spawn_observer(rt);
  return obs;
}

void BM_ObserverSend(benchmark::State& state) {
  auto& obs = observer();
  uint64_t ms = 0;
  for (auto _ : state) obs->send(syncer::observe::QnApiSuccess{static_cast<uint8_t>(ms % 7), ms++});
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
    state.counters["dropped"] = static_cast<double>(obs->counters().send_failure.load());
}
BENCHMARK(BM_ObserverSend)->Threads(kThreads)->UseRealTime();

// The reference queue: bounded, one draining thread.
class MutexQueue {
 public:
  MutexQueue() : drain_([this] { run(); }) {}
  ~MutexQueue() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    drain_.join();
  }
  void send(syncer::observe::Observation o) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= syncer::observe::kObservationQueueCap) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      q_.push_back(std::move(o));
    }
    cv_.notify_one();
  }
  uint64_t dropped() const { return dropped_.load(); }

 private:
  void run() {
    std::unique_lock lk(mu_);
    uint64_t sum = 0;
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) break;
      auto o = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      if (auto* s = std::get_if<syncer::observe::QnApiSuccess>(&o)) sum += s->latency_ms;
      lk.lock();
    }
    benchmark::DoNotOptimize(sum);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<syncer::observe::Observation> q_;
  bool stop_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread drain_;
};

void BM_MutexDequeSend(benchmark::State& state) {
  static MutexQueue q;
  uint64_t ms = 0;
  for (auto _ : state) q.send(syncer::observe::QnApiSuccess{static_cast<uint8_t>(ms % 7), ms++});
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(q.dropped());
}
BENCHMARK(BM_MutexDequeSend)->Threads(kThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
