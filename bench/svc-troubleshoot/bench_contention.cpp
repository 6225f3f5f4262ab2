// What contention sampling costs when it is off: kit::Mutex against a plain
// std::mutex (uncontended lock and unlock), and the kit's capacity-0
// hand-over with sampling off and on. The ratios are printed at the end;
// goal: off within 5% of the plain mutex and of the hand-over.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kit/chan.h"
#include "kit/contention.h"

namespace {

void BM_StdMutex(benchmark::State& st) {
  std::mutex mu;
  for (auto _ : st) {
    mu.lock();
    mu.unlock();
  }
}
BENCHMARK(BM_StdMutex);

void BM_KitMutexSamplingOff(benchmark::State& st) {
  kit::contention::SetSampling(false);
  kit::Mutex mu;
  for (auto _ : st) {
    mu.lock();
    mu.unlock();
  }
}
BENCHMARK(BM_KitMutexSamplingOff);

void HandOver(benchmark::State& st, bool sampling) {
  kit::contention::SetSampling(sampling);
  kit::Chan<int> ch(0);
  std::thread peer([&] {
    while (ch.Recv()) {
    }
  });
  for (auto _ : st) ch.Send(1);
  ch.Close();
  peer.join();
  kit::contention::SetSampling(false);
}

void BM_HandOverSamplingOff(benchmark::State& st) { HandOver(st, false); }
BENCHMARK(BM_HandOverSamplingOff)->UseRealTime();
void BM_HandOverSamplingOn(benchmark::State& st) { HandOver(st, true); }
BENCHMARK(BM_HandOverSamplingOn)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    Ratio("kit mutex off / std::mutex", "BM_KitMutexSamplingOff", "BM_StdMutex");
    Ratio("hand-over on / off", "BM_HandOverSamplingOn/real_time", "BM_HandOverSamplingOff/real_time");
  }

 private:
  void Ratio(const char* label, const std::string& a, const std::string& b) {
    auto x = times_.find(a), y = times_.find(b);
    if (x != times_.end() && y != times_.end() && y->second > 0) {
      std::printf("ratio %-28s = %.3f\n", label, x->second / y->second);
    }
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
