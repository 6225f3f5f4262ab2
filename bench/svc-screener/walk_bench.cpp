// Full walks of a generated tree against a plain walk of the same tree, in one
// run. The tree (default 200,000 files, SVC_SCREENER_WALK_BENCH_FILES) has a
// folder per 20 files of mixed fan-out, four folders of 5,000 files and a
// chain 200 deep; it is made once from a fixed seed and kept in the temporary
// folder for later runs. One untimed plain pass warms the caches, then:
//   PlainWalk     recursive opendir/readdir/fstatat(AT_SYMLINK_NOFOLLOW), one thread
//   FirstWalk     the screener's first full walk with default parameters, every
//                 batch taken and acknowledged into the real state map
//   NoChangeWalk  the second walk of the unchanged tree over that map
// A screener walk has two times: "scan" ends when every folder is listed and
// every item sent, "end" when the job's last batch came back empty (it holds
// the batcher's idle cut of the last, partial batch). The run ends with the
// entries per second of each and the ratios to the plain walk, and the
// processor time per entry of each (all threads), which a loaded machine
// does not distort.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter/halvo.h"
#include "fs/linuxfs.h"
#include "logger/missed_file.h"
#include "metaio/metaio.h"
#include "screener/internal.h"
#include "screener/screener.h"
#include "screener/test_fixture.h"
#include "smap/fset.h"
#include "svctest/null_logger.h"
#include "svctest/screener_fakes.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSeed = 20261216;
constexpr int kChainDepth = 200;
constexpr int kBigFolders = 4;

struct Tree {
  std::string root;
  uint64_t files = 0;
  uint64_t folders = 0;  // below the root
  uint64_t entries() const { return files + folders; }
};

Tree g_tree;
std::string g_work;        // state map (cfg), logs; removed at the end
bool g_mapReady = false;   // the first walk filled the state map
double g_plainRate = 0;
double g_plainCpu = 0;  // seconds of processor time per entry, least seen
struct WalkRates {
  double scan = 0, end = 0;
  double cpu = 0;  // as g_plainCpu
};
WalkRates g_first, g_noChange;

uint64_t FilesWanted() {
  const char* v = std::getenv("SVC_SCREENER_WALK_BENCH_FILES");
  const long long n = v != nullptr ? std::atoll(v) : 200000;
  return static_cast<uint64_t>(std::max(n, 1000LL));
}

void WriteFile(const std::string& path, size_t size, bool tagged) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  std::string body(size, 'x');
  if (!body.empty() && ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
  // Some files carry an attribute, as tagged files would; the handler reads them.
  if (tagged) ::fsetxattr(fd, "user.com.apple.metadata:tag", "blue", 4, 0);
  ::close(fd);
}

// Makes the tree under root from the seed. Folders: a random recursive tree
// (new folders hang under a uniformly chosen earlier one, one in ten under a
// few hubs) gives leaves beside wide folders; files spread by log-normal
// weights, so folder sizes range from none to a few hundred.
Tree MakeTree(const std::string& root, uint64_t files) {
  std::mt19937_64 rng(kSeed);
  Tree t;
  t.root = root;
  stdfs::create_directories(root);
  const uint64_t folders = std::max<uint64_t>(files / 20, kChainDepth + kBigFolders + 10);
  const uint64_t bigSize = std::min<uint64_t>(5000, files / 40);
  const uint64_t general = folders - kChainDepth - kBigFolders;

  std::vector<std::string> dirs{""};  // relative; the root first
  for (uint64_t i = 1; i <= general; ++i) {
    const size_t hubs = std::min<size_t>(20, dirs.size());
    const size_t parent = std::uniform_int_distribution<int>(0, 9)(rng) == 0
                              ? std::uniform_int_distribution<size_t>(0, hubs - 1)(rng)
                              : std::uniform_int_distribution<size_t>(0, dirs.size() - 1)(rng);
    std::string rel = (dirs[parent].empty() ? "" : dirs[parent] + "/") + "d" + std::to_string(i);
    if (::mkdir((root + "/" + rel).c_str(), 0755) != 0) std::abort();
    dirs.push_back(std::move(rel));
  }
  std::string chain = "chain";
  std::vector<std::string> chainDirs;
  for (int i = 0; i < kChainDepth; ++i) {
    if (i > 0) chain += "/l" + std::to_string(i);
    if (::mkdir((root + "/" + chain).c_str(), 0755) != 0) std::abort();
    chainDirs.push_back(chain);
  }
  std::vector<std::string> bigDirs;
  for (int i = 0; i < kBigFolders; ++i) {
    const size_t parent = std::uniform_int_distribution<size_t>(0, dirs.size() - 1)(rng);
    std::string rel = (dirs[parent].empty() ? "" : dirs[parent] + "/") + "big" + std::to_string(i);
    if (::mkdir((root + "/" + rel).c_str(), 0755) != 0) std::abort();
    bigDirs.push_back(std::move(rel));
  }

  static const char* const kExt[] = {".txt", ".jpg", ".dat", ".pdf", "", ".tar.gz"};
  std::uniform_int_distribution<size_t> sizeOf(0, 256);
  std::uniform_int_distribution<int> tagOf(0, 15);
  uint64_t made = 0;
  auto put = [&](const std::string& dir, uint64_t index) {
    const std::string name = "f" + std::to_string(index) + kExt[index % std::size(kExt)];
    WriteFile(root + "/" + (dir.empty() ? "" : dir + "/") + name, sizeOf(rng), tagOf(rng) == 0);
    ++made;
  };
  for (const auto& d : chainDirs) put(d, 0);
  for (const auto& d : bigDirs) {
    for (uint64_t i = 0; i < bigSize; ++i) put(d, i);
  }
  const uint64_t rest = files - made;
  std::lognormal_distribution<double> weightOf(0.0, 1.2);
  std::vector<double> weights(dirs.size());
  for (auto& w : weights) w = weightOf(rng);
  std::discrete_distribution<size_t> folderOf(weights.begin(), weights.end());
  std::vector<uint64_t> counts(dirs.size());
  for (uint64_t i = 0; i < rest; ++i) ++counts[folderOf(rng)];
  for (size_t d = 0; d < dirs.size(); ++d) {
    for (uint64_t i = 0; i < counts[d]; ++i) put(dirs[d], i);
  }
  t.files = made;
  t.folders = folders;
  return t;
}

uint64_t PlainWalk(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  uint64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) n += PlainWalk(dir + "/" + e->d_name);
  }
  ::closedir(d);
  return n;
}

// The tree of the wanted size, made when the temporary folder has no finished one.
Tree LoadTree() {
  const uint64_t files = FilesWanted();
  const stdfs::path base = stdfs::temp_directory_path() / "velmar_screener_walk_bench";
  const std::string name = "tree-" + std::to_string(files) + "-" + std::to_string(kSeed);
  const stdfs::path root = base / name;
  const stdfs::path shape = base / (name + ".shape");  // written last: the tree is whole
  Tree t;
  if (std::ifstream in(shape); in >> t.files >> t.folders) {
    t.root = root.string();
    std::fprintf(stderr, "tree: reusing %s\n", t.root.c_str());
    return t;
  }
  std::fprintf(stderr, "tree: making %s (%llu files)\n", root.c_str(), static_cast<unsigned long long>(files));
  stdfs::remove_all(root);
  const auto start = Clock::now();
  t = MakeTree(root.string(), files);
  std::ofstream(shape) << t.files << " " << t.folders << "\n";
  std::fprintf(stderr, "tree: made in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  return t;
}

double CpuSecs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// One walk of the tree by a screener over real parts: the disk's metadata
// handler, the content filter, the state map in g_work, missed- and
// skipped-file logs; the checker answers at once and the driver acknowledges
// every batch.
struct WalkResult {
  double scanSecs = 0, endSecs = 0;
  double cpuSecs = 0;  // of the whole process over the walk, all threads
  svctest::ScreenerDriver::Report report;
  kit::Error err;
  types::FsetStats stats;
  size_t inFlightLeft = 0;
};

WalkResult RunWalk() {
  auto log = std::make_shared<svctest::NullLogger>();
  types::Fset set;
  set.Name = "bench";
  set.SourcePath = g_tree.root;
  set.IOPath = g_tree.root;
  set.DestPath = "/dest";
  auto meta = std::make_shared<metaio::refMetaIoHandler>();
  meta->fs = std::make_shared<linuxfs::LinuxFS>();
  meta->fset = std::make_shared<types::Fset>(set);
  auto filter = halvo::NewFilter(log, set.SourcePath, {}, types::ContentRule{});
  if (!filter.ok()) std::abort();
  auto checker = std::make_shared<svctest::FakeConflictChecker>();
  checker->recordPaths = false;

  screener::spec::Params p;
  p.MetaHandle = meta;
  p.FilterHandle = std::shared_ptr<filter::Filter>(std::move(*filter));
  p.SnapInfo = std::make_shared<screener::testing::TestSnapInfo>();
  p.MLogger = logger::NewMissedFileLogger(g_work, "missed.log", logger::kBackupLog, {});
  p.SkipFileLogger = logger::NewMissedFileLogger(g_work, "skipped.log", logger::kBackupLog, {});
  p.Logger = log;
  p.ProgressLogger = std::make_shared<logger::NoopProgressLog>();
  p.Fset = std::make_shared<screener::testing::TestFsetEntry>(set);
  p.ConflictChecker = checker;
  p.ConfigDirPath = g_work + "/cfg";
  p.JobID = 7;
  auto r = screener::getScreenerObj(&p, false);
  if (!r.ok()) {
    std::fprintf(stderr, "screener: %s\n", r.error().Text().c_str());
    std::abort();
  }
  auto s = std::static_pointer_cast<screener::refScreener>(*r);
  screener::refWalk* w = s->walker.get();

  WalkResult out;
  const double cpuStart = CpuSecs();
  const auto start = Clock::now();
  s->Walk();
  // Start-up queues the root folder before it ends, and a folder's subfolders
  // are counted before the folder is done: dirWg is zero only when all is listed.
  std::thread scanEnd([&] {
    w->walkWg.Wait();
    w->dirWg.Wait();
    out.scanSecs = std::chrono::duration<double>(Clock::now() - start).count();
  });
  svctest::ScreenerDriver driver(*s, 200);
  out.report = driver.Run();
  out.endSecs = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpuSecs = CpuSecs() - cpuStart;
  scanEnd.join();
  w->joinThreads();
  out.err = s->GetError();
  std::vector<fset::spec::UncommitedEntry> inFlight;
  if (s->smap->GetStats(&out.stats) || s->smap->ListInFlight(&inFlight)) std::abort();
  out.inFlightLeft = inFlight.size();
  s->smap->Close();
  return out;
}

// What a walk should have sent: everything Added the first time, the root alone after.
std::string CheckWalk(const WalkResult& r, bool first) {
  if (r.err) return "walk failed: " + r.err.Text();
  if (!r.report.doneErrors.empty() || !r.report.clearanceErrors.empty()) return "batch acknowledgement failed";
  if (r.inFlightLeft != 0) return std::to_string(r.inFlightLeft) + " rows left in flight";
  const uint64_t want = first ? g_tree.entries() + 1 : 1;
  if (r.report.items.size() != want) {
    return "sent " + std::to_string(r.report.items.size()) + " items, want " + std::to_string(want);
  }
  for (const auto& i : r.report.items) {
    if (i->ChType != types::ChType::Added) return "unexpected change of " + i->RelativePath;
    if (!first && i->RelativePath != ".") return "unchanged entry sent: " + i->RelativePath;
  }
  if (r.stats.FileCount != g_tree.files || r.stats.FolderCount != g_tree.folders + 1) {  // and the root's row
    return "state map holds " + std::to_string(r.stats.FileCount) + " files and " +
           std::to_string(r.stats.FolderCount) + " folders";
  }
  return {};
}

void Report(benchmark::State& state, const WalkResult& r, WalkRates& rates) {
  const double n = static_cast<double>(g_tree.entries());
  state.SetIterationTime(r.endSecs);
  rates.scan = std::max(rates.scan, n / r.scanSecs);
  rates.end = std::max(rates.end, n / r.endSecs);
  rates.cpu = rates.cpu == 0 ? r.cpuSecs / n : std::min(rates.cpu, r.cpuSecs / n);
  state.counters["scan_entries_per_s"] = n / r.scanSecs;
  state.counters["end_entries_per_s"] = n / r.endSecs;
  state.counters["cpu_s"] = r.cpuSecs;
  state.counters["batches"] = static_cast<double>(r.report.batchSizes.size());
}

void BM_PlainWalk(benchmark::State& state) {
  for (auto _ : state) {
    const double cpuStart = CpuSecs();
    const auto start = Clock::now();
    const uint64_t n = PlainWalk(g_tree.root);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = (CpuSecs() - cpuStart) / static_cast<double>(n);
    g_plainCpu = g_plainCpu == 0 ? cpu : std::min(g_plainCpu, cpu);
    state.SetIterationTime(secs);
    if (n != g_tree.entries()) {
      state.SkipWithError("plain walk count differs from the tree");
      return;
    }
    g_plainRate = std::max(g_plainRate, static_cast<double>(n) / secs);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_tree.entries()));
}

void BM_FirstWalk(benchmark::State& state) {
  for (auto _ : state) {
    g_mapReady = false;
    stdfs::remove_all(stdfs::path(g_work) / "cfg");
    stdfs::create_directories(stdfs::path(g_work) / "cfg");
    auto r = RunWalk();
    if (auto why = CheckWalk(r, true); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    g_mapReady = true;
    Report(state, r, g_first);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_tree.entries()));
}

void BM_NoChangeWalk(benchmark::State& state) {
  if (!g_mapReady) {
    state.SkipWithError("needs the state map of FirstWalk");
    return;
  }
  for (auto _ : state) {
    auto r = RunWalk();
    if (auto why = CheckWalk(r, false); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    Report(state, r, g_noChange);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_tree.entries()));
}

BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_FirstWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_NoChangeWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_tree = LoadTree();
  std::string tmpl = (stdfs::temp_directory_path() / "velmar_screener_walk_bench_run_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_work = tmpl;
  const uint64_t warmed = PlainWalk(g_tree.root);  // untimed: caches warm for every walk
  std::fprintf(stderr, "tree: %llu files, %llu folders, %llu entries seen by the warming pass\n",
               static_cast<unsigned long long>(g_tree.files), static_cast<unsigned long long>(g_tree.folders),
               static_cast<unsigned long long>(warmed));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_plainRate > 0 && g_first.end > 0 && g_noChange.end > 0) {
    std::printf("entries %llu; plain walk (a) %.0f/s\n", static_cast<unsigned long long>(g_tree.entries()),
                g_plainRate);
    std::printf("first walk (b): scan %.0f/s, end %.0f/s; b/a scan %.3f, end %.3f\n", g_first.scan, g_first.end,
                g_first.scan / g_plainRate, g_first.end / g_plainRate);
    std::printf("no-change walk (c): scan %.0f/s, end %.0f/s; c/a scan %.3f, end %.3f\n", g_noChange.scan,
                g_noChange.end, g_noChange.scan / g_plainRate, g_noChange.end / g_plainRate);
    // The wall-clock ratios hold only for the cores this run was given; the
    // processor time per entry tells what each walk costs whatever the load.
    std::printf("processor time per entry: a %.1f us, b %.1f us, c %.1f us; a/c %.3f (c/a at one core each)\n",
                g_plainCpu * 1e6, g_first.cpu * 1e6, g_noChange.cpu * 1e6, g_plainCpu / g_noChange.cpu);
  }
  stdfs::remove_all(g_work);
  return 0;
}
