// The service side of the backup data path with the fake libvelmar answering
// at once, beside plain readers of the same files on as many threads, in one
// run:
//   block path: N files through the set run's block reader (MB/s) beside
//     threads pread-ing them into 4 MiB buffers; goal ratio >= 0.9;
//   small path: M files of 1-16 KiB through the small-file path (files/s)
//     beside open + pread + close on the same number of threads; goal >= 0.6.
// Each path also reports the engine client alone making the same calls on the
// fake, the ceiling the fake allows; run / client shows what the run adds.
// BENCH_CALLS=1 first prints the engine client's own latency per call on the fake.
// Usage: svc_shuttle_upload_bench [block files (8)] [block MiB (256)] [small files (100000)] [workers (64)]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "backup/fset.h"
#include "control.h"
#include "fs/linuxfs.h"
#include "fsetlist/fsetlist.h"
#include "logger/logger.h"
#include "smap/fset.h"
#include "svctest/null_logger.h"
#include "svctest/scripted_screener.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

class Progress : public spec::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Plain readers: each thread takes the next file and reads it whole.
double plainRead(const std::vector<std::string>& paths, int threads, size_t bufSize, uint64_t* bytes) {
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> total{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      std::vector<char> buf(bufSize);
      for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
        int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        off_t off = 0;
        for (ssize_t n; (n = ::pread(fd, buf.data(), buf.size(), off)) > 0;) off += n;
        total += static_cast<uint64_t>(off);
        ::close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  *bytes = total.load();
  return seconds(t0);
}

// The engine client's own ceiling on the fake: the same engine calls a run
// makes, from as many threads, with no file read and no run around them.
double clientBlocks(lumarc::BackupOp& lu, int threads, int files, uint64_t bytesPerFile) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  std::atomic<int> next{0};
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < files;) {
        auto f = lu.StartFile("/ceiling/b" + std::to_string(i), lumarc::FileStat{}, "File4M");
        if (!f.ok()) return;
        for (uint64_t off = 0; off < bytesPerFile; off += 4 << 20) {
          auto buf = lu.AllocMem(4 << 20);
          if (!buf.ok()) break;
          (void)(*f)->Write(off, std::move(*buf));
        }
        (void)(*f)->Commit(lumarc::FileStat{});
        (*f)->Close();
      }
    });
  }
  for (auto& t : ts) t.join();
  return seconds(t0);
}

double clientBlobs(lumarc::BackupOp& lu, int threads, const std::vector<uint64_t>& sizes) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  std::atomic<size_t> next{0};
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < sizes.size();) {
        std::string path = "/ceiling/s" + std::to_string(i);
        lumarc::FileStat st;
        st.Size = sizes[i];
        (void)lu.GetSyncMethod(path, st, "", false);
        auto buf = lu.AllocMem(static_cast<uint32_t>(sizes[i]));
        if (!buf.ok()) continue;
        (void)lu.BackupBlobV2(std::move(*buf), path, st, {}, nullptr);
      }
    });
  }
  for (auto& t : ts) t.join();
  return seconds(t0);
}

struct Harness {
  std::string dir;
  backup::Params p;
  std::shared_ptr<spec::BackupJob> job;
  backup::backupJob* bj = nullptr;

  bool open(const std::string& d) {
    dir = d;
    p.Host = "https://127.0.0.1:1";
    p.CSetID = 5;
    p.StorageID = 4;
    p.TenantID = "t";
    p.SessionID = "s";
    p.RefreshToken = "r";
    p.StdoutLogger = true;
    p.LogFilter = "error";
    p.JobID = 9;
    p.SqliteHCRootDir = dir + "/hc";
    p.MemLimit = 4096;
    p.WorkloadType = spec::WorkloadEndPoint;
    p.Logger = std::make_shared<svctest::NullLogger>();
    p.ProgressLogger = std::make_shared<Progress>();
    p.ConfigDirPath = dir + "/cfg";
    p.IOThreads = 4;
    p.BlockingThreads = 16;
    fsys::create_directories(p.ConfigDirPath);
    auto j = backup::NewBackupJob(p);
    if (!j.ok()) {
      std::fprintf(stderr, "job: %s\n", j.error().Text().c_str());
      return false;
    }
    job = *j;
    bj = dynamic_cast<backup::backupJob*>(job.get());
    return true;
  }

  // One run over `items` of the source folder; seconds taken.
  double run(const std::string& src, screener::spec::ItemList items, uint32_t workers) {
    auto set = std::make_shared<types::Fset>();
    set->Name = "bench";
    set->SourcePath = src;
    set->IOPath = src;
    set->DestPath = "/bench";
    std::shared_ptr<types::FsetEntry> entry;
    (void)fsetlist::NewFsetEntry(set, fsetlist::FsetState::Added, bj->lu, bj->fsetList, false, &entry);
    auto scr = std::make_shared<svctest::ScriptedScreener>();
    for (size_t i = 0; i < items.size(); i += 200) {
      scr->Push(screener::spec::ItemList(items.begin() + i, items.begin() + std::min(items.size(), i + 200)));
    }
    scr->Finish();
    spec::FsetParams fp;
    fp.ReadHandler = dataio::NewReadHandler(std::make_shared<linuxfs::LinuxFS>(), set, p.Logger);
    fp.FileWorkerCount = workers;
    fp.FileDeleteWorkerCount = 4;
    backup::fsetSettings s;
    s.input = &fp;
    s.smapHandle = fset::NewEmptySmap();
    s.screener = scr;
    s.fset = entry;
    s.snapInfo = bj->snapInfo;
    s.lu = bj->lu;
    s.fsetList = bj->fsetList;
    s.progressLogger = bj->progressLogger;
    s.pauser = bj->pauser;
    s.logger = p.Logger;
    s.maxSmallAttrSize = 512;
    auto f = backup::newFset(s);
    auto t0 = Clock::now();
    kit::Error e = (*f)->StartBackup();
    double took = seconds(t0);
    if (e) std::fprintf(stderr, "run: %s\n", e.Text().c_str());
    size_t failed = 0;
    for (auto& it : items) failed += it->Err ? 1 : 0;
    if (failed) std::fprintf(stderr, "%zu items failed\n", failed);
    return took;
  }
};

screener::spec::ItemPtr fileItem(const std::string& rel, uint64_t size) {
  auto it = std::make_shared<screener::spec::Item>();
  it->RelativePath = rel;
  it->ObjType = types::ObjType::RegularFile;
  it->ChType = types::ChType::Added;
  it->Stat.Size = size;
  it->Stat.MTime = 1700000000;
  return it;
}

}  // namespace

int main(int argc, char** argv) {
  int blockFiles = argc > 1 ? std::atoi(argv[1]) : 8;
  uint64_t blockMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  int smallFiles = argc > 3 ? std::atoi(argv[3]) : 100000;
  int workers = argc > 4 ? std::atoi(argv[4]) : 64;
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
  fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
  fakevelmar::set_max_small_attr_size(512);
  fakevelmar::set_sync_method_rule(fakevelmar::SyncMethodRule{64 << 10, "File4M"});

  std::string dir = (fsys::temp_directory_path() / ("svc-shuttle-bench-" + std::to_string(::getpid()))).string();
  fsys::create_directories(dir + "/block");
  fsys::create_directories(dir + "/small");
  Harness h;
  if (!h.open(dir)) return 1;

  if (std::getenv("BENCH_CALLS")) {
    auto& lu = *h.bj->lu;
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) (void)lu.GetSyncMethod("/x", lumarc::FileStat{}, "", false);
    std::printf("GetSyncMethod: %.1f us\n", seconds(t0) * 1000);
    t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) lu.FreeMem(std::move(*lu.AllocMem(4096)));
    std::printf("AllocMem+FreeMem: %.1f us\n", seconds(t0) * 1000);
    t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) (void)lu.BackupBlobV2(std::move(*lu.AllocMem(4096)), "/x", {}, {}, nullptr);
    std::printf("AllocMem+BackupBlobV2: %.1f us\n", seconds(t0) * 1000);
  }
  // Block files: the data path reads them in 4 MiB pieces ("File4M").
  std::vector<std::string> bigPaths;
  screener::spec::ItemList bigItems;
  {
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
    for (int f = 0; f < blockFiles; ++f) {
      std::string rel = "b" + std::to_string(f);
      std::ofstream out(dir + "/block/" + rel, std::ios::binary);
      for (uint64_t m = 0; m < blockMiB; ++m) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      bigPaths.push_back(dir + "/block/" + rel);
      bigItems.push_back(fileItem(rel, blockMiB << 20));
    }
  }
  uint64_t plainBytes = 0;
  (void)plainRead(bigPaths, blockFiles, 4 << 20, &plainBytes);  // warm the page cache for both arms
  double tPath = h.run(dir + "/block", bigItems, static_cast<uint32_t>(blockFiles));
  double tPlain = plainRead(bigPaths, blockFiles, 4 << 20, &plainBytes);
  double mbPath = static_cast<double>(blockFiles * (blockMiB << 20)) / 1e6 / tPath;
  double mbPlain = static_cast<double>(plainBytes) / 1e6 / tPlain;
  std::printf("block path: %d x %llu MiB: %.0f MB/s; plain pread 4 MiB: %.0f MB/s; ratio %.2f (goal >= 0.9)\n",
              blockFiles, static_cast<unsigned long long>(blockMiB), mbPath, mbPlain, mbPath / mbPlain);
  double tCeil = clientBlocks(*h.bj->lu, blockFiles, blockFiles, blockMiB << 20);
  double mbCeil = static_cast<double>(blockFiles * (blockMiB << 20)) / 1e6 / tCeil;
  std::printf("  engine client alone on the fake (same calls, no reads): %.0f MB/s; run / client %.2f\n", mbCeil,
              mbPath / mbCeil);
  fsys::remove_all(dir + "/block");

  // Small files of 1-16 KiB.
  std::vector<std::string> smallPaths;
  screener::spec::ItemList smallItems;
  {
    std::string body(16 << 10, 'x');
    for (int f = 0; f < smallFiles; ++f) {
      std::string sub = "s" + std::to_string(f % 100);
      if (f < 100) fsys::create_directories(dir + "/small/" + sub);
      std::string rel = sub + "/f" + std::to_string(f);
      size_t size = 1024 + static_cast<size_t>(f * 2654435761u % (15 << 10));
      std::ofstream(dir + "/small/" + rel, std::ios::binary).write(body.data(), static_cast<std::streamsize>(size));
      smallPaths.push_back(dir + "/small/" + rel);
      smallItems.push_back(fileItem(rel, size));
    }
  }
  (void)plainRead(smallPaths, workers, 16 << 10, &plainBytes);
  tPath = h.run(dir + "/small", smallItems, static_cast<uint32_t>(workers));
  tPlain = plainRead(smallPaths, workers, 16 << 10, &plainBytes);
  double fPath = smallFiles / tPath, fPlain = smallFiles / tPlain;
  std::printf("small path: %d files on %d workers: %.0f files/s; plain open+pread+close: %.0f files/s; ratio %.2f (goal >= 0.6)\n",
              smallFiles, workers, fPath, fPlain, fPath / fPlain);
  std::vector<uint64_t> sizes;
  for (auto& it : smallItems) sizes.push_back(it->Stat.Size);
  double fCeil = smallFiles / clientBlobs(*h.bj->lu, workers, sizes);
  std::printf("  engine client alone on the fake (same calls, no reads): %.0f files/s; run / client %.2f\n", fCeil,
              fPath / fCeil);

  (void)h.job->EndAndClose(4);
  fsys::remove_all(dir);
  return 0;
}
