// MIME detection: detections per second over 20,000 real files of mixed
// types (SVC_MIME_BENCH_N to change) from 8 threads, with a pool of 1 and of
// the core count, beside plain 4 KiB reads of the same files in the same run.
// The figures are the ratios of the Detect rows to the PlainRead row.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fs/linuxfs.h"
#include "mime/mime.h"

namespace {

namespace fs = std::filesystem;
constexpr int kThreads = 8;

int N() {
  const char* v = std::getenv("SVC_MIME_BENCH_N");
  return v != nullptr ? std::atoi(v) : 20000;
}

const fs::path& Dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("velmar_mime_bench_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    const std::string kinds[] = {
        std::string("plain words of a text file\n", 27),
        std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 33),
        "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n",
        std::string("PK\x03\x04\x14\0\0\0\x08\0", 10) + std::string(200, 'x'),
        std::string(4096, '\x01'),
        "{\"json\": [1, 2, 3]}\n",
        "#!/bin/sh\necho hello\n",
    };
    for (int i = 0; i < N(); ++i) {
      std::ofstream(p / ("f" + std::to_string(i)), std::ios::binary) << kinds[i % 7] << std::string(i % 5000, ' ');
    }
    return p;
  }();
  return d;
}

template <class F>
void RunThreads(F f) {
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < N(); i += kThreads) f(i);
    });
  }
  for (auto& t : ts) t.join();
}

void BM_Detect(benchmark::State& state) {
  auto pool = magicmime::NewMagicPool(static_cast<int>(state.range(0)), "", "/usr/lib/file");
  if (!pool.ok()) std::abort();
  mime::Params p;
  p.FS = std::make_shared<linuxfs::LinuxFS>();
  p.MagicMimePool = *pool;
  p.Fset = std::make_shared<types::Fset>();
  p.Fset->IOPath = Dir().string();
  auto d = *mime::NewMimeTypeDetector(p);
  for (auto _ : state) {
    RunThreads([&](int i) {
      auto r = d->GetMimeType({"f" + std::to_string(i), types::ObjType::RegularFile, 0});
      benchmark::DoNotOptimize(r);
    });
  }
  (*pool)->Close();
  state.SetItemsProcessed(state.iterations() * N());
}
BENCHMARK(BM_Detect)->Arg(1)->Arg(2)->Arg(4)->Arg(static_cast<int>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state) {
    RunThreads([&](int i) {
      char buf[4096];
      int fd = ::open((Dir() / ("f" + std::to_string(i))).c_str(), O_RDONLY);
      benchmark::DoNotOptimize(::pread(fd, buf, sizeof buf, 0));
      ::close(fd);
    });
  }
  state.SetItemsProcessed(state.iterations() * N());
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
