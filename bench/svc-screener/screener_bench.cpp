// Items through the screener's batch road: sent, cut into batches, recorded in
// flight, taken with NextBatch, cleared and acknowledged with DoneBatch into a
// real state map (the conflict checker answers at once). Beside it, in the same
// run, the same rows written straight to the store (AddInFlight per 200, then
// Done per 200). N items, default 1,000,000 (SVC_SCREENER_BENCH_N). Compare the
// items_per_second of the Screener and Store rows: their ratio is the
// screener's overhead.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter/filter.h"
#include "metaio/metaio.h"
#include "screener/internal.h"
#include "screener/screener.h"
#include "smap/fset.h"
#include "svctest/null_logger.h"
#include "svctest/screener_fakes.h"
#include "types/utils.h"

namespace {

namespace stdfs = std::filesystem;

int64_t N() {
  const char* v = std::getenv("SVC_SCREENER_BENCH_N");
  return v != nullptr ? std::atoll(v) : 1000000;
}

stdfs::path FreshDir(const std::string& name) {
  stdfs::path p = stdfs::temp_directory_path() / ("velmar_screener_bench_" + std::to_string(::getpid())) / name;
  stdfs::remove_all(p);
  stdfs::create_directories(p);
  return p;
}

class AllowAll : public filter::Filter {
 public:
  bool CheckIncludeFolder(std::string_view) const override { return true; }
  bool IsPathAllowed(std::string_view, types::ObjType, const types::ActiveAttr&) const override { return true; }
  bool IsPathStringAllowed(std::string_view) const override { return true; }
};

class NoMeta : public metaio::MetaIOHandler {
 public:
  kit::Result<std::vector<types::DirEntry>> ListDir(const std::string&) override { return kit::New("unused"); }
  fs::Ret<types::DirEntry> LookupPath(const std::string&, bool) override { return {{}, kit::New("unused")}; }
  kit::Error SetWalkType(types::WalkType) override { return nullptr; }
};

std::string PathOf(int64_t i) { return "d" + std::to_string(i / 1000) + "/f" + std::to_string(i % 1000); }

std::shared_ptr<fset::spec::Fset> OpenSmap(const stdfs::path& dir) {
  std::shared_ptr<fset::spec::Fset> s;
  if (auto e = fset::New(nullptr, {dir.string(), "bench", 4, std::make_shared<logger::NoopProgressLog>(), false}, &s)) {
    std::fprintf(stderr, "open: %s\n", e.Text().c_str());
    std::abort();
  }
  return s;
}

void BM_Store(benchmark::State& state) {
  const int64_t n = N();
  for (auto _ : state) {
    state.PauseTiming();
    auto smap = OpenSmap(FreshDir("store"));
    state.ResumeTiming();
    for (int64_t base = 0; base < n; base += 200) {
      std::vector<fset::spec::UncommitedEntry> u;
      std::vector<fset::spec::Entry> e;
      for (int64_t i = base; i < std::min(n, base + 200); ++i) {
        u.push_back({PathOf(i), 0, types::ObjType::RegularFile, {}, {}, {}});
        fset::spec::Entry en;
        en.Path = PathOf(i);
        en.Type = types::ObjType::RegularFile;
        en.MTime = 1700000000;
        en.Size = 10;
        en.MetaCD = std::string(16, 'm');
        en.DataCD = std::string(23, 'd');
        e.push_back(std::move(en));
      }
      if (smap->AddInFlight(u) || smap->Done(e)) std::abort();
    }
    smap->Close();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Screener(benchmark::State& state) {
  const int64_t n = N();
  auto log = std::make_shared<svctest::NullLogger>();
  for (auto _ : state) {
    state.PauseTiming();
    types::Fset set;
    set.Name = "bench";
    set.SourcePath = "/src";
    set.DestPath = "/dest";
    screener::spec::Params p;
    p.MetaHandle = std::make_shared<NoMeta>();
    p.FilterHandle = std::make_shared<AllowAll>();
    p.SnapInfo = std::make_shared<utils::noOpSnapShotInfo>();
    p.MLogger = std::make_shared<logger::noopMissedFileLogger>();
    p.Logger = log;
    p.ProgressLogger = std::make_shared<logger::NoopProgressLog>();
    auto fsetHolder = std::make_shared<types::Fset>(set);
    p.Fset = std::make_shared<utils::noOpFset>(*fsetHolder);
    p.ConflictChecker = std::make_shared<svctest::FakeConflictChecker>();
    p.ConfigDirPath = FreshDir("screener").string();
    auto r = screener::getScreenerObj(&p, false);
    if (!r.ok()) std::abort();
    auto s = std::static_pointer_cast<screener::refScreener>(*r);
    screener::refWalk* w = s->walker.get();
    state.ResumeTiming();

    s->Walk();
    std::thread producer([&] {
      for (int64_t i = 0; i < n; ++i) {
        auto item = std::make_shared<screener::spec::Item>();
        item->RelativePath = PathOf(i);
        item->ObjType = types::ObjType::RegularFile;
        item->ChType = types::ChType::Added;
        item->Stat.Size = 10;
        item->Stat.MTime = 1700000000;
        item->MetaChDetector = std::string(16, 'm');
        item->DataChDetector = std::string(23, 'd');
        w->sendItem(std::move(item));
      }
      w->itemWg.Wait();
      w->itemCh.Close();
    });
    svctest::ScreenerDriver driver(*s, 200);
    auto rep = driver.Run();
    producer.join();
    if (rep.items.size() != static_cast<size_t>(n) || !rep.doneErrors.empty()) std::abort();

    state.PauseTiming();
    w->joinThreads();
    s->smap->Close();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_Store)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Screener)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
