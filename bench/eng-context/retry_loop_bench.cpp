// The retry loop's own cost on a successful call: an attempt of about 50 us of CPU work,
// run through retry::run and called directly, 100 calls per iteration on one task.
// Compare items_per_second of the pair (goal: the loop at least 0.97x the direct rate).

#include <benchmark/benchmark.h>

#include <future>

#include "engtest/recording_clients.h"
#include "infra/runtime.h"
#include "syncer/context/retry_loop.h"

namespace {

using syncer::error::Error;
constexpr int kCalls = 100;

struct Side {
  std::string interface_uniqid() { return {}; }
  void report_error(const Error&, const std::string&, uint64_t) {}
  Error to_error(const Error& e) { return e; }
  std::string debug(const Error& e) { return e.debug(); }
};

// About 50 us of arithmetic the compiler cannot drop.
uint64_t work() {
  static std::atomic<uint64_t> sink{0};
  uint64_t x = sink.load(std::memory_order_relaxed) | 1;
  for (int i = 0; i < 60000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  sink.store(x, std::memory_order_relaxed);
  return x;
}

boost::asio::awaitable<infra::Expected<uint64_t, Error>> attempt() { co_return work(); }

std::shared_ptr<syncer::context::Context> context() {
  static auto ctx = [] {
    auto rt = std::move(*infra::runtime::get_runtime(4, 8, {}));
    auto p = syncer::bkp::BackupParams::new_("h", 1, 2, {}, "t", 3, "fs");
    return *syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                .with_runtime(rt)
                .with_client_factory(std::make_shared<engtest::RecordingFactory>())
                .build();
  }();
  return ctx;
}

template <class F>
void run_on_runtime(F make) {
  std::promise<void> done;
  auto ctx = context();
  boost::asio::co_spawn(ctx->runtime().executor(), make(ctx), [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

void BM_Direct(benchmark::State& state) {
  for (auto _ : state) {
    run_on_runtime([](std::shared_ptr<syncer::context::Context>) -> boost::asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await attempt();
        benchmark::DoNotOptimize(r);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_Direct)->UseRealTime();

void BM_ThroughRetryLoop(benchmark::State& state) {
  for (auto _ : state) {
    run_on_runtime([](std::shared_ptr<syncer::context::Context> ctx) -> boost::asio::awaitable<void> {
      Side side;
      for (int i = 0; i < kCalls; ++i) {
        std::string api = "restsdk::QnApi::object_commit";
        qnspec::cset::RetryInfo policy{10, 1000, 2.0f, 60000, 0};
        auto fatal = [ctx] { return ctx->fatal_err(); };
        auto call = [](const syncer::retry::Attempt&) { return attempt(); };
        auto r = co_await syncer::retry::run<uint64_t>(ctx, std::move(api), syncer::retry::CallFamily::Service,
                                                       policy, side, std::move(fatal), std::move(call));
        benchmark::DoNotOptimize(r);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_ThroughRetryLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
