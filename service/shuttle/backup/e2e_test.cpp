// A set run end to end: a real tree walked by the real screener with its
// state map and the engine session's conflict checker, uploaded through the
// run's pools into the fake libvelmar; then a second run over the same state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "backup/fset.h"
#include "conflictchecker/adapter.h"
#include "control.h"
#include "filter/halvo.h"
#include "fs/linuxfs.h"
#include "fsetlist/fsetlist.h"
#include "logger/missed_file.h"
#include "metaio/metaio.h"
#include "screener/screener.h"
#include "svctest/capturing_logger.h"
#include "svctest/temp_dir.h"

namespace {

using ::testing::IsEmpty;

class Progress : public spec::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

class EndToEnd : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    before_ = fakevelmar::leaks();
    fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
    fakevelmar::set_max_small_attr_size(512);
    fakevelmar::set_sync_method_rule(fakevelmar::SyncMethodRule{64 << 10, "File1M"});
    log_ = std::make_shared<svctest::CapturingLogger>();
    std::filesystem::create_directories(P("src"));
    std::filesystem::create_directories(P("cfg"));
  }
  void TearDown() override {
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_EQ(fakevelmar::leaks(), before_);
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
    TempDirTest::TearDown();
  }

  // One set run with a fresh screener over the set's state map.
  kit::Error runOnce(backup::backupJob& job, fsetlist::FsetState state) {
    auto set = std::make_shared<types::Fset>();
    set->Name = "set1";
    set->SourcePath = P("src");
    set->IOPath = P("src");
    set->DestPath = "/dest";
    std::shared_ptr<types::FsetEntry> entry;
    if (kit::Error e = fsetlist::NewFsetEntry(set, state, job.lu, job.fsetList, false, &entry)) return e;
    auto meta = std::make_shared<metaio::refMetaIoHandler>();
    meta->fs = std::make_shared<linuxfs::LinuxFS>();
    meta->fset = set;
    auto filter = halvo::NewFilter(log_, set->SourcePath, {}, {});
    if (!filter.ok()) return filter.error();
    auto cc = conflictchecker::New(job.lu);
    if (!cc.ok()) return cc.error();
    screener::spec::Params sp;
    sp.MetaHandle = meta;
    sp.FilterHandle = std::shared_ptr<filter::Filter>(std::move(*filter));
    sp.SnapInfo = job.snapInfo;
    sp.MLogger = logger::NewMissedFileLogger(dir_, "missed.log", logger::kBackupLog, {});
    sp.SkipFileLogger = logger::NewMissedFileLogger(dir_, "skipped.log", logger::kBackupLog, {});
    sp.Logger = log_;
    sp.ProgressLogger = std::make_shared<Progress>();
    sp.Fset = entry;
    sp.ConflictChecker = *cc;
    sp.ConfigDirPath = P("cfg");
    sp.JobID = 9;
    sp.BackupSpecialFiles = types::SpecialFileType::KeepAll;
    sp.ScanWorkersCount = 8;
    sp.BatchTime = std::chrono::milliseconds(50);
    auto scr = screener::getScreenerObj(&sp, false);
    if (!scr.ok()) return scr.error();
    auto smap = (*scr)->GetSmapHandle();
    if (!smap.ok()) return smap.error();

    spec::FsetParams fp;
    fp.ReadHandler = dataio::NewReadHandler(std::make_shared<linuxfs::LinuxFS>(), set, log_);
    fp.FileWorkerCount = 16;
    fp.FileDeleteWorkerCount = 16;
    fp.DoneQueueTimeThreshold = std::chrono::milliseconds(50);
    fp.FeatureParams.AttrBackupOption = types::AttrBackupCksum;
    backup::fsetSettings s;
    s.input = &fp;
    s.smapHandle = *smap;
    s.screener = *scr;
    s.fset = entry;
    s.snapInfo = job.snapInfo;
    s.lu = job.lu;
    s.fsetList = job.fsetList;
    s.progressLogger = job.progressLogger;
    s.pauser = job.pauser;
    s.logger = log_;
    s.maxSmallAttrSize = 512;
    auto run = backup::newFset(s);
    if (!run.ok()) return run.error();
    kit::Error e = (*run)->StartBackup();
    (*smap)->Close();
    return e;
  }

  std::shared_ptr<svctest::CapturingLogger> log_;
  std::vector<std::string> before_;
};

TEST_F(EndToEnd, TreeOfAThousandObjectsThenOnlyTheRoot) {
  // 10 folders of 97 small files, 6 block files, 10 links, a FIFO, an empty folder.
  std::map<std::string, std::string> small, block;
  for (int d = 0; d < 10; ++d) {
    std::string dir = "d" + std::to_string(d);
    std::filesystem::create_directories(P("src/" + dir));
    for (int f = 0; f < 97; ++f) {
      std::string rel = dir + "/f" + std::to_string(f);
      std::string body(static_cast<size_t>((d * 97 + f) % 3000), static_cast<char>('a' + f % 26));
      std::ofstream(P("src/" + rel), std::ios::binary) << body;
      small[rel] = body;
    }
  }
  for (int b = 0; b < 6; ++b) {
    std::string rel = "big" + std::to_string(b);
    std::string body((1 << 20) * (b + 1) / 2 + 100 + b, static_cast<char>('A' + b));
    std::ofstream(P("src/" + rel), std::ios::binary) << body;
    block[rel] = body;
  }
  for (int l = 0; l < 10; ++l) std::filesystem::create_symlink("d0/f" + std::to_string(l), P("src/l" + std::to_string(l)));
  ASSERT_EQ(::mkfifo(P("src/fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(P("src/empty"));
  // 10 + 970 + 6 + 10 + 1 + 1 = 998 objects below the root, 999 with it.

  backup::Params p;
  p.Host = "https://127.0.0.1:1";
  p.CSetID = 5;
  p.StorageID = 4;
  p.TenantID = "t";
  p.SessionID = "s";
  p.RefreshToken = "r";
  p.StdoutLogger = true;
  p.JobID = 9;
  p.SqliteHCRootDir = P("hc");
  p.MemLimit = 256;
  p.WorkloadType = spec::WorkloadEndPoint;
  p.Logger = log_;
  p.ProgressLogger = std::make_shared<Progress>();
  p.ConfigDirPath = P("cfg");
  p.IOThreads = 2;
  p.BlockingThreads = 8;
  auto j = backup::NewBackupJob(p);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  auto* job = dynamic_cast<backup::backupJob*>(j->get());

  ASSERT_FALSE(runOnce(*job, fsetlist::FsetState::Added));

  std::map<std::string, int> blobs;
  for (auto& b : fakevelmar::blobs()) {
    ++blobs[b.path];
    std::string rel = b.path.substr(std::string("/dest/").size());
    if (auto it = small.find(rel); it != small.end()) {
      EXPECT_EQ(b.bytes, it->second) << rel;
      ASSERT_EQ(b.checksums.size(), 1u) << rel;
      EXPECT_EQ(b.checksums.begin()->second.size(), 32u);
    } else {
      EXPECT_TRUE(rel == "fifo" || rel.rfind("l", 0) == 0) << rel;  // special files go whole, with no bytes
      EXPECT_EQ(b.bytes, "");
    }
  }
  EXPECT_EQ(blobs.size(), small.size() + 11);
  for (auto& [path, n] : blobs) EXPECT_EQ(n, 1) << path;

  std::map<std::string, int> files;
  for (auto& f : fakevelmar::files()) {
    ++files[f.path];
    std::string rel = f.path.substr(std::string("/dest/").size());
    ASSERT_TRUE(block.count(rel)) << rel;
    EXPECT_EQ(f.sync_method, "File1M");
    EXPECT_TRUE(f.committed && f.closed);
    uint64_t next = 0;
    for (auto& b : f.blocks) {
      EXPECT_EQ(b.offset, next);
      next += b.length;
    }
    EXPECT_EQ(next, block[rel].size());
  }
  EXPECT_EQ(files.size(), block.size());

  std::map<std::string, int> folders;
  for (auto& c : fakevelmar::journal_of("create_folder")) {
    auto at = c.args.find("path=\"");
    ASSERT_NE(at, std::string::npos);
    folders[c.args.substr(at + 6, c.args.find('"', at + 6) - at - 6)]++;
  }
  EXPECT_EQ(folders.size(), 12u);   // root, 10 folders, the empty one
  EXPECT_EQ(folders["/dest"], 2);   // the root object and the set's commit
  EXPECT_EQ(folders["/dest/empty"], 1);

  // A second run over the same state finds nothing changed but the root.
  size_t blobsBefore = fakevelmar::blobs().size(), filesBefore = fakevelmar::files().size();
  size_t foldersBefore = fakevelmar::journal_of("create_folder").size();
  ASSERT_FALSE(runOnce(*job, fsetlist::FsetState::NoChange));
  EXPECT_EQ(fakevelmar::blobs().size(), blobsBefore);
  EXPECT_EQ(fakevelmar::files().size(), filesBefore);
  auto after = fakevelmar::journal_of("create_folder");
  ASSERT_EQ(after.size(), foldersBefore + 2);  // the root object and the set's commit
  for (size_t i = foldersBefore; i < after.size(); ++i) EXPECT_THAT(after[i].args, ::testing::HasSubstr("path=\"/dest\""));

  EXPECT_FALSE(job->EndAndClose(4));
}

}  // namespace
