// Meta I/O over a generated tree of 50,000 files (lstat with attributes, an
// attribute blob, both change detectors per entry) against a plain lstat walk
// of the same tree in the same run. The ratio is the figure.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fs/linuxfs.h"
#include "metaio/metaio.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 500;

std::string g_root;
std::vector<std::string> g_folders;  // relative
double g_metaRate = 0, g_lstatRate = 0;

void MakeTree() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "svcfs-bench-XXXXXX").string();
  g_root = ::mkdtemp(tmpl.data());
  for (int d = 0; d < kFolders; ++d) {
    std::string rel = "dir" + std::to_string(d);
    std::string dir = g_root + "/" + rel;
    ::mkdir(dir.c_str(), 0755);
    g_folders.push_back(rel);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::string p = dir + "/file" + std::to_string(f) + ".txt";
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      std::string body = "content of " + p;
      if (::write(fd, body.data(), body.size()) < 0) std::abort();
      // One file in four carries an attribute, as tagged files would.
      if (f % 4 == 0) ::fsetxattr(fd, "user.com.apple.metadata:tag", "blue", 4, 0);
      ::close(fd);
    }
  }
}

void BM_MetaIO(benchmark::State& state) {
  metaio::refMetaIoHandler h;
  h.fs = std::make_shared<linuxfs::LinuxFS>();
  h.fset = std::make_shared<types::Fset>();
  h.fset->IOPath = g_root;
  uint64_t total = 0;
  double secs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& rel : g_folders) {
      auto r = h.ListDir(rel);
      if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
      for (const auto& e : *r) {
        if (e.MetaChangeDetector.empty()) state.SkipWithError("entry without detectors");
      }
      total += r->size();
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  g_metaRate = static_cast<double>(total) / secs;
}

void BM_PlainLstatWalk(benchmark::State& state) {
  uint64_t total = 0;
  double secs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& rel : g_folders) {
      std::string dir = g_root + "/" + rel;
      DIR* d = ::opendir(dir.c_str());
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        std::string p = dir + "/" + e->d_name;
        if (::lstat(p.c_str(), &st) == 0) benchmark::DoNotOptimize(st.st_mtime);
        ++total;
      }
      ::closedir(d);
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  g_lstatRate = static_cast<double>(total) / secs;
}

BENCHMARK(BM_PlainLstatWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MetaIO)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MakeTree();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_metaRate > 0 && g_lstatRate > 0) {
    std::printf("entries: %d; meta I/O %.0f entries/s; plain lstat walk %.0f entries/s; ratio meta/lstat %.3f\n",
                kFolders * kFilesPerFolder, g_metaRate, g_lstatRate, g_metaRate / g_lstatRate);
  }
  std::filesystem::remove_all(g_root);
  return 0;
}
