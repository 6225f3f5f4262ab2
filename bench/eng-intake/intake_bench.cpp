// Intake of written blocks: BackupFile::write of 64 KiB and 1 MiB blocks from 10 service
// threads into the chunk queue, drained by a sink stage, beside the same blocks handed
// through the engine's bounded channel alone (one task per block, as write does), and
// the machine's all-core SHA-1 rate (EVP) that the checksum stage after intake runs at.
//
//   eng_intake_bench --rt_threads=1   (and again with 2; the runtime is process-wide)
//
// Goals, read from the summary lines: write at least 0.5x the bare hand-over, and at
// 1 MiB at least the all-core SHA-1 rate, so intake never limits the checksum stage.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include "engtest/loopback_stages.h"
#include "engtest/recording_clients.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "qnspec/sync_config.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"
#include "syncer/context/task_params.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 10;
constexpr uint64_t kBytesPerThread = 8ull << 20;  // per iteration

uint64_t g_rt_threads = 1;
std::map<std::string, double> g_rates;  // bytes per second, by case

struct Intake {
  std::shared_ptr<syncer::context::Context> ctx;
  std::shared_ptr<engtest::LoopbackScript> script = std::make_shared<engtest::LoopbackScript>();
  std::optional<syncer::bkp::pipe::pipeline::Pipeline> pipe;
  waitg::waitgroup::WaitGroup backup_wg;
};

template <class T>
T block_on(const infra::runtime::SpannedRuntime& rt, boost::asio::awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(rt.executor(), std::move(aw), [&p](std::exception_ptr, T v) { p.set_value(std::move(v)); });
  return f.get();
}

Intake& intake() {
  static Intake in = [] {
    Intake i;
    auto rt = std::move(*infra::runtime::get_runtime(g_rt_threads, 8, {}));
    auto p = syncer::bkp::BackupParams::new_("h", 1, 2, {}, "t", 3, "fs");
    i.ctx = *syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                 .with_runtime(rt)
                 .with_client_factory(std::make_shared<engtest::RecordingFactory>())
                 .build();
    std::ifstream in(std::string(VELMAR_TESTING_DIR) + "/fixtures/sync-config/full.json", std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    (void)i.ctx->set_sync_config(qnspec::cset::GetSyncConfigRsp::read_json(body).value());
    auto table = engtest::loopback_stage_table(i.script);
    using R = infra::Expected<syncer::bkp::pipe::pipeline::Pipeline, syncer::error::Error>;
    auto made = block_on(rt, [](std::shared_ptr<syncer::context::Context> c,
                                const syncer::bkp::pipe::pipeline::StageTable* t)
                                 -> boost::asio::awaitable<std::optional<R>> {
      auto r = co_await syncer::bkp::pipe::pipeline::Pipeline::new_(std::move(c), *t);
      co_return std::optional<R>(std::move(r));
    }(i.ctx, &table));
    i.pipe.emplace(std::move(**made));
    return i;
  }();
  return in;
}

std::vector<std::vector<infra::mem::Buffer>> buffers(uint64_t block) {
  std::vector<std::vector<infra::mem::Buffer>> all(kThreads);
  for (auto& v : all)
    for (uint64_t i = 0; i < kBytesPerThread / block; ++i) {
      auto b = infra::mem::Buffer::alloc(block);
      std::memset(b.ptr, 0x33, b.len);
      v.push_back(b);
    }
  return all;
}

void record(benchmark::State& state, const std::string& name, double seconds_total, uint64_t bytes_total) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes_total));
  g_rates[name] = seconds_total > 0 ? bytes_total / seconds_total : 0;
}

void BM_Write(benchmark::State& state) {
  const uint64_t block = static_cast<uint64_t>(state.range(0));
  auto& in = intake();
  double secs = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto bufs = buffers(block);
    std::vector<syncer::bkp::file::FilePtr> files;
    for (int t = 0; t < kThreads; ++t) {
      auto f = syncer::bkp::file::FileInner::new_(std::make_shared<const std::string>("bench/" + std::to_string(t)),
                                                   in.ctx, in.backup_wg, *in.pipe,
                                                   syncer::bkp::FileArgs({}, block == 65536 ? "File64K" : "File1M"),
                                                   nullptr, nullptr);
      files.push_back(*f);
    }
    uint64_t want = in.script->chunks.load() + kThreads * (kBytesPerThread / block);
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t)
      th.emplace_back([&, t] {
        uint64_t off = 0;
        for (auto& b : bufs[t]) {
          (void)files[t]->write(off, b, false);
          off += block;
        }
      });
    for (auto& x : th) x.join();
    while (in.script->chunks.load() < want) std::this_thread::yield();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    secs += s;
    bytes += kThreads * kBytesPerThread;
  }
  record(state, "write/" + std::to_string(block), secs, bytes);
}

void BM_BareChannel(benchmark::State& state) {
  const uint64_t block = static_cast<uint64_t>(state.range(0));
  auto& in = intake();
  auto [tx, rx] = infra::sync::mpsc::channel<infra::mem::Block>(40);
  std::atomic<uint64_t> got{0};
  auto sink = [](infra::sync::mpsc::Receiver<infra::mem::Block> r,
                 std::atomic<uint64_t>* n) -> boost::asio::awaitable<void> {
    while (auto b = co_await r.recv()) n->fetch_add(1);
  };
  auto drained = in.ctx->runtime().spawn(sink(std::move(rx), &got));
  double secs = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto bufs = buffers(block);
    uint64_t want = got.load() + kThreads * (kBytesPerThread / block);
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t)
      th.emplace_back([&, t] {
        for (auto& b : bufs[t]) {
          auto send = [](infra::sync::mpsc::Sender<infra::mem::Block> s,
                         infra::mem::Block blk) -> boost::asio::awaitable<void> {
            auto r = co_await s.send(std::move(blk));
            (void)r;
          };
          (void)in.ctx->runtime().spawn(send(tx, in.ctx->allocator().to_block(b)));
        }
      });
    for (auto& x : th) x.join();
    while (got.load() < want) std::this_thread::yield();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    secs += s;
    bytes += kThreads * kBytesPerThread;
  }
  record(state, "bare/" + std::to_string(block), secs, bytes);
}

void BM_Sha1AllCores(benchmark::State& state) {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<uint8_t> data(1 << 20, 0x5a);
  constexpr int kPerThread = 64;
  double secs = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (unsigned t = 0; t < n; ++t)
      th.emplace_back([&] {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        for (int i = 0; i < kPerThread; ++i) EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(md);
      });
    for (auto& x : th) x.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    secs += s;
    bytes += uint64_t(n) * kPerThread * data.size();
  }
  record(state, "sha1", secs, bytes);
}

BENCHMARK(BM_Write)->Arg(65536)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareChannel)->Arg(65536)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1AllCores)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rt_threads=", 13) == 0) g_rt_threads = std::strtoull(argv[i] + 13, nullptr, 10);
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto gib = [](double r) { return r / (1u << 30); };
  for (uint64_t b : {65536ull, 1ull << 20}) {
    auto w = g_rates["write/" + std::to_string(b)], bare = g_rates["bare/" + std::to_string(b)];
    if (w > 0 && bare > 0)
      std::printf("rt_threads=%llu block=%llu write=%.2f GiB/s bare=%.2f GiB/s ratio=%.2f (goal >= 0.5)\n",
                  (unsigned long long)g_rt_threads, (unsigned long long)b, gib(w), gib(bare), w / bare);
  }
  auto w1 = g_rates["write/1048576"], sha = g_rates["sha1"];
  if (w1 > 0 && sha > 0)
    std::printf("rt_threads=%llu write(1 MiB)=%.2f GiB/s sha1(all cores)=%.2f GiB/s ratio=%.2f (goal >= 1)\n",
                (unsigned long long)g_rt_threads, gib(w1), gib(sha), w1 / sha);
  return 0;
}
