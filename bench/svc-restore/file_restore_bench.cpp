// File restore, unordered path: one "File1M" file, one "File8M" file and many
// 64 KiB "FileBlob" files restored over the scripted engine (blocks served
// from memory) through the real write handler, beside a plain writer with the
// same threads and fsync policy (pwrite; fsync every 4 MiB or 16 MiB and per
// file; rename). The figure is Plain time / Restore time (goal: at least 0.9).
// Sizes: SVC_FILE_RESTORE_BENCH_MIB per large file (default 2048) and
// SVC_FILE_RESTORE_BENCH_BLOBS (default 20000). Counters: fsyncs per GiB and
// peak RSS in MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fs/linuxfs.h"
#include "restore/file.h"
#include "svctest/null_logger.h"
#include "svctest/scripted_engine.h"
#include "utils/statattr.h"

namespace {

namespace sfs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;
constexpr int kWorkers = 5;

uint64_t envOr(const char* k, uint64_t d) {
  const char* v = std::getenv(k);
  return v ? std::strtoull(v, nullptr, 10) : d;
}
uint64_t LargeMiB() { return envOr("SVC_FILE_RESTORE_BENCH_MIB", 2048); }
uint64_t Blobs() { return envOr("SVC_FILE_RESTORE_BENCH_BLOBS", 20000); }

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

sfs::path Root(const char* tag) {
  sfs::path p = sfs::temp_directory_path() / (std::string("velmar_file_restore_bench_") + tag + std::to_string(::getpid()));
  sfs::remove_all(p);
  sfs::create_directories(p / "d");
  return p;
}

// 8 MiB of content; every block is a prefix of it.
const std::string& blockData() {
  static const std::string s = [] {
    std::string b(8 * MiB, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  return s;
}

// Counts fsyncs.
class CountingHandler : public dataio::WriteHandler {
 public:
  explicit CountingHandler(std::shared_ptr<dataio::WriteHandler> in) : in_(std::move(in)) {}
  kit::Result<std::shared_ptr<dataio::RestoreFile>> Prepare(const dataio::RestoreObjParams& p) override {
    auto h = in_->Prepare(p);
    if (!h.ok()) return h.error();
    return std::shared_ptr<dataio::RestoreFile>(std::make_shared<Handle>(*h, syncs));
  }
  std::atomic<uint64_t> syncs{0};

 private:
  class Handle : public dataio::RestoreFile {
   public:
    Handle(std::shared_ptr<dataio::RestoreFile> in, std::atomic<uint64_t>& n) : in_(std::move(in)), n_(n) {}
    kit::Error Commit(const kit::Error& e) override { return in_->Commit(e); }
    kit::Error SetStatAndAttr(const types::Stat* s, const types::ActiveAttr* a, const kit::Bytes& u) override {
      return in_->SetStatAndAttr(s, a, u);
    }
    kit::Error Sync() override {
      ++n_;
      return in_->Sync();
    }
    fs::Ret<uint64_t> WriteAt(std::span<const char> d, uint64_t off) override { return in_->WriteAt(d, off); }
    kit::Error WriteSpecial(const kit::Bytes& p) override { return in_->WriteSpecial(p); }

   private:
    std::shared_ptr<dataio::RestoreFile> in_;
    std::atomic<uint64_t>& n_;
  };
  std::shared_ptr<dataio::WriteHandler> in_;
};

class NullMissed : public logger::MissedFileView {
 public:
  kit::Error Close() override { return nullptr; }
  kit::Error Log(const std::string&, const std::string&, const kit::Error&) override { return nullptr; }
  kit::Error Message(const std::string&) override { return nullptr; }
};
class NullProgress : public logger::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

svctest::FixtureNode large(const std::string& path, const std::string& method, uint64_t blockSize) {
  svctest::FixtureNode n;
  n.path = path;
  n.syncMethod = method;
  n.size = n.duSize = LargeMiB() * MiB;
  spec::StatAttr a;
  a.ObjType = 1;
  n.statAttr = *utils::MarshalStatAttr(a, spec::StatAttrV1);
  n.attrs = svctest::StoredAttrs(1700000000LL * 1000000000LL, 0644);
  for (uint64_t off = 0; off < n.size; off += blockSize) {
    n.blocks.push_back({"Block", off, blockSize, blockData().substr(0, blockSize)});
  }
  return n;
}

void BM_Restore(benchmark::State& state) {
  uint64_t bytes = 0, syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sfs::path root = Root("r");
    auto engine = std::make_shared<svctest::ScriptedEngine>();
    std::vector<svctest::FixtureNode> files = {large("/d/f1", "File1M", MiB), large("/d/f8", "File8M", 8 * MiB)};
    std::string blob = blockData().substr(0, 65536);
    for (uint64_t i = 0; i < Blobs(); ++i) {
      auto b = svctest::Blob("/d/b" + std::to_string(i), blob, svctest::StoredAttrs(1700000000LL * 1000000000LL, 0644));
      b.statAttr = files[0].statAttr;
      files.push_back(std::move(b));
    }
    engine->SetTree(svctest::Folder("/", {svctest::Folder("/d", std::move(files))}));
    restore::NewRead = [engine](const lumarc::ReadParams& p) { return engine->NewRead(p); };
    dataio::WriteConfig c;
    c.BaseDirMap = {{"/d", root.string()}};
    c.RestorePaths = {"/d"};
    auto real = dataio::NewWriteHandler(std::make_shared<linuxfs::LinuxFS>(), nullptr, c);
    auto counting = std::make_shared<CountingHandler>(*real);
    restore::Params p;
    p.Host = "https://127.0.0.1:1";
    p.StorageID = 4;
    p.CSetID = 5;
    p.SnapshotID = "snap";
    p.TenantID = "t";
    p.SessionID = "s";
    p.RefreshToken = "r";
    p.JobID = 1;
    p.MemLimit = 100;
    p.WorkloadType = spec::WorkloadEndPoint;
    p.WriteHandler = counting;
    p.RestorePaths = std::vector<std::string>{"/d"};
    p.MLogger = std::make_shared<NullMissed>();
    p.ProgressLogger = std::make_shared<NullProgress>();
    p.Logger = std::make_shared<svctest::NullLogger>();
    p.LogFilePath = (root / "log").string();
    p.LumarcLogDir = root.string();
    p.LumarcLogFileNamePrefix = "engine";
    p.LumarcMaxSizePerLog = 1;
    p.Ctx = kit::Context::Background();
    p.FileWriterWorkerCount = kWorkers;
    auto j = restore::NewRestoreJob(p);
    if (!j.ok()) {
      state.SkipWithError(j.error().Text().c_str());
      return;
    }
    auto job = std::dynamic_pointer_cast<restore::restoreJob>(*j);
    auto top = job->restoreOp()->Start({});
    auto d = (*top)->NextObject();
    state.ResumeTiming();
    for (;;) {
      auto f = d.Value->NextObject();
      if (f.Done || f.Err) break;
      restore::file item(job, std::move(f.Value));
      (void)item.Process(kit::Context::Background());
    }
    state.PauseTiming();
    bytes += job->stats.RestoredData.load();
    syncs += counting->syncs.load();
    (void)job->Close();
    sfs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["fsyncs_per_GiB"] = static_cast<double>(syncs) / (static_cast<double>(bytes) / (1024.0 * MiB));
  state.counters["peak_rss_MiB"] = peakRssMiB();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// pwrite with kWorkers threads per batch, fsync per batch and per file, rename.
uint64_t plainLarge(const sfs::path& dst, uint64_t blockSize, uint64_t threshold, uint64_t& syncs) {
  std::string tmp = dst.string() + ".restored";
  int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  uint64_t size = LargeMiB() * MiB;
  const std::string& data = blockData();
  for (uint64_t batch = 0; batch < size; batch += threshold) {
    uint64_t end = std::min(size, batch + threshold);
    std::atomic<uint64_t> next{batch};
    std::vector<std::thread> ts;
    for (int w = 0; w < kWorkers; ++w) {
      ts.emplace_back([&] {
        for (uint64_t off; (off = next.fetch_add(blockSize)) < end;) {
          if (::pwrite(fd, data.data(), blockSize, static_cast<off_t>(off)) < 0) std::abort();
        }
      });
    }
    for (auto& t : ts) t.join();
    ::fsync(fd);
    ++syncs;
  }
  ::close(fd);
  sfs::rename(tmp, dst);
  return size;
}

void BM_Plain(benchmark::State& state) {
  uint64_t bytes = 0, syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sfs::path root = Root("p");
    state.ResumeTiming();
    bytes += plainLarge(root / "d" / "f1", MiB, 4 * MiB, syncs);
    bytes += plainLarge(root / "d" / "f8", 8 * MiB, 16 * MiB, syncs);
    const std::string& data = blockData();
    for (uint64_t i = 0; i < Blobs(); ++i) {
      sfs::path dst = root / "d" / ("b" + std::to_string(i));
      std::string tmp = dst.string() + ".restored";
      int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      if (::pwrite(fd, data.data(), 65536, 0) < 0) std::abort();
      ::fsync(fd);
      ++syncs;
      ::close(fd);
      sfs::rename(tmp, dst);
      bytes += 65536;
    }
    state.PauseTiming();
    sfs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["fsyncs_per_GiB"] = static_cast<double>(syncs) / (static_cast<double>(bytes) / (1024.0 * MiB));
  state.counters["peak_rss_MiB"] = peakRssMiB();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
