// State-map rebuild rows per second: N objects streamed by the fake libvelmar
// through the job's rebuild (reader, routing, writer, state-map rows) beside
// the state map's own batched Insert of the same rows into a fresh map, in one
// run. Each object's file exists, so the rebuild also asks the file system
// for its id, as it does on the machine that backed it up. The ratio rebuild / insert is what the rebuild adds to the writes it
// cannot avoid; the goal is at least 0.7.
// Usage: svc_shuttle_rebuild_bench [objects (100000)]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "backup/backup.h"
#include "backup/fset.h"
#include "control.h"
#include "dataio/read_handler.h"
#include "filter/halvo.h"
#include "fs/linuxfs.h"
#include "logger/missed_file.h"
#include "metaio/metaio.h"
#include "smap/fset.h"
#include "svctest/null_logger.h"
#include "utils/statattr.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

class Progress : public spec::ProgressLog {
 public:
  void Log(const std::string&) override {}
};
class StoreProgress : public storekit::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string statAttr() {
  spec::StatAttr a;
  a.ObjType = static_cast<uint8_t>(types::ObjType::RegularFile);
  a.MetaChDetector = kit::Bytes(std::string(16, 'm'));
  a.DataChDetector = kit::Bytes(std::string(23, 'd'));
  auto b = utils::MarshalStatAttr(a, 1);
  return b.ok() ? *b : std::string();
}

// 1000 entries per folder, as a walk finds them.
std::string rel(int64_t i) { return "d" + std::to_string(i / 1000) + "/f" + std::to_string(i % 1000); }

double rebuild(const std::string& dir, int64_t n) {
  std::vector<fakevelmar::ObjectRecord> stream;
  stream.reserve(static_cast<size_t>(n) + 1);
  fakevelmar::ObjectRecord root;
  root.path = "/bench";
  root.sync_method = "Folder";
  stream.push_back(root);
  const std::string st = statAttr();
  for (int64_t i = 0; i < n; ++i) {
    fakevelmar::ObjectRecord o;
    o.path = "/bench/" + rel(i);
    o.sync_method = "FileBlob";
    o.size = static_cast<uint64_t>(i) * 7;
    o.mtime = 1700000000 + i;
    o.stat_attr = st;
    stream.push_back(std::move(o));
  }
  fakevelmar::reset();
  fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
  fakevelmar::script_commit_snapshot({"snap-1", "snap name"});
  fakevelmar::script_root_listing({{"/", {}}});
  fakevelmar::script_rebuild_stream(std::move(stream));

  auto log = std::make_shared<svctest::NullLogger>();
  backup::Params p;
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
  p.MemLimit = 1024;
  p.WorkloadType = spec::WorkloadEndPoint;
  p.Logger = log;
  p.ProgressLogger = std::make_shared<Progress>();
  p.ConfigDirPath = dir + "/cfg";
  p.IOThreads = 2;
  p.BlockingThreads = 8;
  fsys::create_directories(p.ConfigDirPath);
  auto j = backup::NewBackupJob(p);
  if (!j.ok()) {
    std::fprintf(stderr, "job: %s\n", j.error().Text().c_str());
    std::exit(1);
  }
  std::string src = dir + "/src";
  fsys::create_directories(src);
  spec::FsetParams fp;
  fp.FsetInfo = std::make_shared<types::Fset>();
  fp.FsetInfo->Name = "bench";
  fp.FsetInfo->SourcePath = src;
  fp.FsetInfo->IOPath = src;
  fp.FsetInfo->DestPath = "/bench";
  // The files exist, as on the machine that backed them up: each row gets its id.
  for (int64_t i = 0; i < n; ++i) {
    if (i % 1000 == 0) fsys::create_directories(src + "/d" + std::to_string(i / 1000));
    std::FILE* f = std::fopen((src + "/" + rel(i)).c_str(), "w");
    if (f) std::fclose(f);
  }
  fp.ReadHandler = dataio::NewReadHandler(std::make_shared<linuxfs::LinuxFS>(), fp.FsetInfo, log);
  auto meta = std::make_shared<metaio::refMetaIoHandler>();
  meta->fs = std::make_shared<linuxfs::LinuxFS>();
  meta->fset = fp.FsetInfo;
  fp.MetaHandle = meta;
  auto filter = halvo::NewFilter(log, src, {}, {});
  fp.FilterHandle = std::shared_ptr<filter::Filter>(std::move(*filter));
  fp.MLogger = logger::NewMissedFileLogger(dir, "missed.log", logger::kBackupLog, {});
  fp.FeatureParams.SkipFileLogger = logger::NewMissedFileLogger(dir, "skipped.log", logger::kBackupLog, {});
  std::map<std::string, spec::FsetParams> req{{"/bench", fp}};
  auto t0 = Clock::now();
  auto sets = (*j)->InitFsets(req);
  double took = seconds(t0);
  if (!sets.ok()) {
    std::fprintf(stderr, "rebuild: %s\n", sets.error().Text().c_str());
    std::exit(1);
  }
  (void)(*j)->EndAndClose(4);
  return took;
}

double insert(const std::string& dir, int64_t n) {
  fset::spec::SmapFsetParams p;
  p.ConfigDirPath = dir;
  p.FsetName = "plain";
  p.NConn = 4;
  p.ProgressLogger = std::make_shared<StoreProgress>();
  std::shared_ptr<fset::spec::Fset> s;
  if (auto e = fset::New(nullptr, p, &s)) {
    std::fprintf(stderr, "open: %s\n", e.Text().c_str());
    std::exit(1);
  }
  auto t0 = Clock::now();
  std::vector<fset::spec::Entry> batch;
  for (int64_t i = 0; i < n; ++i) {
    fset::spec::Entry e;
    e.Path = rel(i);
    e.Type = types::ObjType::RegularFile;
    e.SyncMethod = 2;
    e.MTime = 1700000000 + i;
    e.Size = static_cast<uint64_t>(i) * 7;
    e.MetaCD = std::string(16, 'm');
    e.DataCD = std::string(23, 'd');
    batch.push_back(std::move(e));
    if (batch.size() == 1000 || i + 1 == n) {
      if (auto e = s->Insert(batch)) {
        std::fprintf(stderr, "insert: %s\n", e.Text().c_str());
        std::exit(1);
      }
      batch.clear();
    }
  }
  double took = seconds(t0);
  s->Close();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t n = argc > 1 ? std::atoll(argv[1]) : 100000;
  std::string dir = (fsys::temp_directory_path() / ("velmar_rebuild_bench_" + std::to_string(::getpid()))).string();
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  double plain = insert(dir, n);
  double ours = rebuild(dir, n);
  fsys::remove_all(dir);
  double plainRate = static_cast<double>(n) / plain, ourRate = static_cast<double>(n) / ours;
  std::printf("objects %lld\n", static_cast<long long>(n));
  std::printf("state-map Insert, batches of 1000: %.0f rows/s (%.2f s)\n", plainRate, plain);
  std::printf("rebuild through the job:           %.0f rows/s (%.2f s)\n", ourRate, ours);
  std::printf("ratio rebuild / insert: %.2f (goal >= 0.7)\n", ourRate / plainRate);
  return 0;
}
