// Rebuild of dirty hash-cache files: the engine client over the fake
// libvelmar rebuilds, the in-memory cloud copy keeps files and markers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "control.h"
#include "lumarc/backup.h"
#include "svctest/capturing_logger.h"
#include "svctest/memory_hcbl.h"
#include "svctest/temp_dir.h"

namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class HCRebuild : public svctest::TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    before_ = fakevelmar::leaks();
    log_ = std::make_shared<svctest::CapturingLogger>();
    hc_ = std::make_shared<svctest::MemoryHCBL>();
    p_.LocalStateParams.HCacheType = spec::CloudSQLiteHC;
    p_.LocalStateParams.HCacheConfigDir = dir_;
    p_.LocalStateParams.RebuildDirtyFilesWorkers = 3;

    lumarc::BackupParams bp;
    bp.Host = "https://127.0.0.1:1";
    bp.StorageID = 4;
    bp.CSetID = 5;
    bp.Session = {"r", "s"};
    bp.TenantID = "t";
    bp.WorkloadType = 11;
    bp.IOThreads = 2;
    bp.BlockingThreads = 3;
    bp.IPCChannelCap = 200;
    bp.JobID = 9;
    bp.Logger = lumarc::NewStdoutLogger();
    bp.ServiceLogger = log_;
    auto b = lumarc::NewBackup(bp);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    job_ = std::make_shared<backup::backupJob>();
    job_->params = &p_;
    job_->logger = log_;
    job_->lu = *b;
    job_->hcSyncer = hc_;
  }
  void TearDown() override {
    if (job_) job_->lu->Close();
    job_.reset();
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_EQ(fakevelmar::leaks(), before_);
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
    TempDirTest::TearDown();
  }
  // A dirty file: its marker under the hash-cache name, holding the source path.
  void dirty(const std::string& source, const std::string& hcName) {
    hc_->MarkDirty(hcName, source);
    fakevelmar::script_rebuild_file_hc(source, {hcName, std::nullopt});
  }
  std::vector<std::string> rebuilt() {
    std::vector<std::string> out;
    for (const auto& j : fakevelmar::journal_of("rebuild_file_hc")) out.push_back(j.args);
    return out;
  }

  backup::Params p_;
  std::shared_ptr<svctest::CapturingLogger> log_;
  std::shared_ptr<svctest::MemoryHCBL> hc_;
  std::shared_ptr<backup::backupJob> job_;
  std::vector<std::string> before_;
};

TEST_F(HCRebuild, RebuildsAndSyncsEachFileSkippingPropDbAndMissingSources) {
  for (int i = 0; i < 12; ++i) dirty("/data/f" + std::to_string(i), "hc" + std::to_string(i) + ".db");
  hc_->MarkDirty("prop.db", "prop.db");
  hc_->MarkDirty("gone.db", "/data/gone");
  fakevelmar::script_rebuild_file_hc("/data/gone", {"", fakevelmar::EngineError{100044, "path not found", false}});
  ASSERT_FALSE(job_->rebuildHCFiles());
  auto syncs = hc_->Syncs();
  EXPECT_EQ(syncs.size(), 12u);
  for (const auto& s : syncs) {
    EXPECT_EQ(s.source, dir_ + "/" + s.cloudName);
    EXPECT_FALSE(s.force);
  }
  // prop.db is never asked for; the vanished source keeps its marker.
  EXPECT_EQ(fakevelmar::journal_of("rebuild_file_hc").size(), 13u);
  EXPECT_THAT(hc_->Dirty(), UnorderedElementsAre(std::pair<const std::string, std::string>{"prop.db", "prop.db"},
                                                 std::pair<const std::string, std::string>{"gone.db", "/data/gone"}));
  EXPECT_TRUE(log_->Contains("File not found, HCache rebuild skipped"));
  EXPECT_TRUE(log_->Contains("Dirty HCache files rebuilt successfully"));
}

TEST_F(HCRebuild, NothingDirtyAndLocalMode) {
  ASSERT_FALSE(job_->rebuildHCFiles());
  EXPECT_TRUE(log_->Contains("No dirty HCache files to rebuild"));
  p_.LocalStateParams.HCacheType = spec::SQLiteHC;
  job_->hcSyncer = nullptr;
  EXPECT_FALSE(job_->rebuildHCFiles());
  p_.LocalStateParams.HCacheType = spec::CloudSQLiteHC;
  EXPECT_EQ(job_->rebuildHCFiles().Text(), "hcSyncer is nil");
}

TEST_F(HCRebuild, FailuresTable) {
  struct Case {
    const char* name;
    std::function<void(HCRebuild&)> setup;
    std::string err;
  } cases[] = {
      {"listing", [](HCRebuild& t) { t.hc_->Fail(svctest::MemoryHCBL::Op::ListFilesToRebuild, kit::New("list down")); },
       "failed to get files to rebuild: list down"},
      {"engine",
       [](HCRebuild& t) {
         t.hc_->MarkDirty("bad.db", "/data/bad");
         fakevelmar::script_rebuild_file_hc("/data/bad", {"", fakevelmar::EngineError{100099, "rebuild broke", true}});
       },
       "failed to rebuild HCache file '/data/bad': Error { kind: rebuild broke, abort_hint: true }"},
      {"upload",
       [](HCRebuild& t) {
         t.dirty("/data/up", "up.db");
         t.hc_->Fail(svctest::MemoryHCBL::Op::Sync, kit::New("failed to upload file"), "up.db");
       },
       "failed to sync HCache file 'up.db': failed to upload file"},
      {"a name outside the work folder",
       [](HCRebuild& t) {
         t.hc_->MarkDirty("x.db", "/data/x");
         fakevelmar::script_rebuild_file_hc("/data/x", {"../../etc/x.db", std::nullopt});
       },
       "failed to rebuild HCache file '/data/x': unusable hash-cache file name \"../../etc/x.db\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hc_ = std::make_shared<svctest::MemoryHCBL>();
    job_->hcSyncer = hc_;
    c.setup(*this);
    kit::Error e = job_->rebuildHCFiles();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.err);
  }
}

TEST_F(HCRebuild, FirstErrorWinsAndTheOtherMarkersStay) {
  p_.LocalStateParams.RebuildDirtyFilesWorkers = 1;  // one worker: the order is the list's
  dirty("/data/a", "a.db");
  hc_->MarkDirty("b.db", "/data/b");
  fakevelmar::script_rebuild_file_hc("/data/b", {"", fakevelmar::EngineError{100001, "first", false}});
  hc_->MarkDirty("c.db", "/data/c");
  fakevelmar::script_rebuild_file_hc("/data/c", {"", fakevelmar::EngineError{100001, "second", false}});
  for (int i = 0; i < 5; ++i) dirty("/data/late" + std::to_string(i), "late" + std::to_string(i) + ".db");
  kit::Error e = job_->rebuildHCFiles();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "failed to rebuild HCache file '/data/b': Error { kind: first, abort_hint: false }");
  auto d = hc_->Dirty();
  EXPECT_EQ(d.count("a.db"), 0u);  // rebuilt before the failure: stays rebuilt
  EXPECT_EQ(d.count("b.db"), 1u);
  EXPECT_EQ(d.count("c.db"), 1u);
  EXPECT_EQ(d.count("late4.db"), 1u);
  EXPECT_LT(fakevelmar::journal_of("rebuild_file_hc").size(), 8u);
}

TEST_F(HCRebuild, AbortGivesWorkerAborted) {
  for (int i = 0; i < 4; ++i) dirty("/data/f" + std::to_string(i), "f" + std::to_string(i) + ".db");
  job_->abortCh.Close();
  kit::Error e = job_->rebuildHCFiles();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "worker aborted");
  EXPECT_TRUE(fakevelmar::journal_of("rebuild_file_hc").empty());
  EXPECT_EQ(hc_->Dirty().size(), 4u);
}

}  // namespace
