// Extension-statistics syncer: operations per second through
// CollectOperations with BackupStats.db on the data disk, beside a bare
// capacity-0 hand-over in the same run. The figure is the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "backup_stats/file_extension_stats.h"
#include "kit/chan.h"

namespace {

namespace fs = std::filesystem;
constexpr int kOps = 200000;

void BM_Syncer(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("velmar_fes_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (auto _ : state) {
    file_extension_stats::StorePtr store;
    bool rebuild = false;
    if (file_extension_stats::InitBackupStatsDL((dir / "BackupStats.db").string(), nullptr, &store, &rebuild)) std::abort();
    file_extension_stats::FileExtensionStats s(nullptr, store, {});
    if (s.Start()) std::abort();
    const char* exts[] = {"a.txt", "b.pdf", "c.jpg", "d.doc", "e", "f.mp4", "g.png", "h.c"};
    for (int i = 0; i < kOps; ++i) {
      s.CollectOperations({uint64_t(i), 0, types::ChType::Added, exts[i % 8], "set" + std::to_string(i % 3)});
    }
    s.EndAndClose();
    store->Close();
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_Syncer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareHandOver(benchmark::State& state) {
  for (auto _ : state) {
    kit::Chan<file_extension_stats::spec::FileSyncOperation> ch(0);
    std::thread t([&] {
      while (ch.Recv()) {
      }
    });
    for (int i = 0; i < kOps; ++i) ch.Send({uint64_t(i), 0, types::ChType::Added, "a.txt", "set"});
    ch.Close();
    t.join();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_BareHandOver)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
