// Estimation, the journal position and the sync-event receiver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "backup/filesyncinfo.h"
#include "backup/stats.h"
#include "backup/test_job.h"
#include "journal/journal.h"
#include "svctest/scripted_journal.h"

namespace brackwell::backup {
namespace {

using screener::spec::ItemSyncInfo;
using svctest::ScriptedBackupJob;
using svctest::ScriptedFset;
using types::ChType;
using types::ObjType;

types::ScanStats Estimate(uint64_t added, uint64_t special, uint64_t scan, uint64_t prev, uint64_t deleted) {
  types::ScanStats s;
  s.FileAdded = added;
  s.SpecialFileAdded = special;
  s.DataScan = scan;
  s.FileModifiedPrevSize = prev;
  s.DataDeleted = deleted;
  return s;
}

TEST(Estimation, SumsEverySetAndSkipsTheSystemStateSet) {
  testjob::Parts p;
  ScriptedBackupJob job;
  auto docs = job.NewFset("/Docs");
  docs->Update([](ScriptedFset::Script& s) { s.estimate = Estimate(3, 1, 100, 10, 5); });
  auto safari = job.NewFset("/{{Safari$}}");  // macOS system state is estimated like any set
  safari->Update([](ScriptedFset::Script& s) { s.estimate = Estimate(2, 0, 50, 0, 1); });
  auto win = job.NewFset("/{{WinSysState$}}");
  win->Update([](ScriptedFset::Script& s) { s.estimate = Estimate(1000, 0, 1000, 0, 0); });
  p.dataPlaneStats.AggregatedEstimationStats.EstimatedTotalFiles = 1;  // the totals are added to
  JobView v = p.View();
  doEstimate(v, {{"/Docs", docs}, {"/{{Safari$}}", safari}, {"/{{WinSysState$}}", win}}, true);
  const auto& e = p.dataPlaneStats.AggregatedEstimationStats;
  EXPECT_TRUE(e.EstimationDone);
  EXPECT_EQ(e.EstimatedTotalFiles, 1u + 4 + 2);
  EXPECT_EQ(e.EstimatedTotalSize, 150u);
  EXPECT_EQ(e.FileModifiedPrevSize, 10u);
  EXPECT_EQ(e.DataDeleted, 6u);
  EXPECT_EQ(job.journal->Count("fset:/{{WinSysState$}}:Estimate"), 0u);
  EXPECT_TRUE(p.log->Contains("Skipping estimation for system state fset"));
}

TEST(Estimation, OneFailureLeavesEveryTotalAtZero) {
  testjob::Parts p;
  ScriptedBackupJob job;
  auto a = job.NewFset("/A");  // estimated before the failing one
  a->Update([](ScriptedFset::Script& s) { s.estimate = Estimate(3, 1, 100, 10, 5); });
  auto b = job.NewFset("/B");
  b->Update([](ScriptedFset::Script& s) { s.estimateErr = kit::New("walk failed"); });
  auto c = job.NewFset("/C");
  JobView v = p.View();
  doEstimate(v, {{"/A", a}, {"/B", b}, {"/C", c}}, true);
  const auto& e = p.dataPlaneStats.AggregatedEstimationStats;
  EXPECT_FALSE(e.EstimationDone);
  EXPECT_EQ(e.EstimatedTotalFiles, 0u);
  EXPECT_EQ(e.EstimatedTotalSize, 0u);
  EXPECT_EQ(e.FileModifiedPrevSize, 0u);
  EXPECT_EQ(e.DataDeleted, 0u);
  EXPECT_EQ(job.journal->Count("fset:/C:Estimate"), 0u) << "the task ends at the failure";
  EXPECT_TRUE(p.log->Contains("error=Failed to estimate backup Cause=walk failed"));
}

ItemSyncInfo Item(std::string fset, std::string rel, ObjType o, ChType c, uint64_t size = 0, uint64_t prev = 0) {
  return {std::move(fset), "/src", std::move(rel), o, c, size, prev};
}

TEST(SyncEvents, CountersForcedListAndExtensionStatistics) {
  auto syncer = std::make_shared<testjob::RecordingSyncer>();
  fileSyncInfo info(std::map<std::string, spec::StringList>{{"Docs", {"a.txt", "dir/b.txt"}},
                                                            {"{{Safari$}}", {"History.db"}}},
                    syncer);
  ASSERT_TRUE(info.GetForceResyncInfoSuccessful().has_value());
  EXPECT_TRUE(info.GetForceResyncInfoSuccessful()->empty());

  struct Case {
    ItemSyncInfo item;
    spec::FileSyncStats after;  // counters after the item
  };
  const Case cases[] = {
      {Item("Docs", "a.txt", ObjType::RegularFile, ChType::Added, 10), {1, 0, 0}},
      {Item("Docs", "a.txt", ObjType::RegularFile, ChType::Modified, 12, 10), {1, 1, 0}},  // reported twice
      {Item("Docs", "other.txt", ObjType::RegularFile, ChType::StatModified), {1, 2, 0}},
      {Item("Docs", "gone", ObjType::Pipe, ChType::Deleted), {1, 2, 1}},
      {Item("Docs", "folder", ObjType::Folder, ChType::Added), {1, 2, 1}},
      {Item("Docs", "link", ObjType::SoftLinkFile, ChType::Added), {2, 2, 1}},
      {Item("Docs", "dlink", ObjType::SoftLinkFolder, ChType::Added), {3, 2, 1}},
      {Item("Docs", "odd", ObjType::Unknown, ChType::Added), {3, 2, 1}},
      {Item("Docs", "renamed", ObjType::RegularFile, ChType::AddedRenameTarget), {3, 2, 1}},
      {Item("{{Safari$}}", "History.db", ObjType::RegularFile, ChType::Added, 7), {3, 2, 1}},
      {Item("Docs", "dev", ObjType::CharDevice, ChType::Modified), {3, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.RelativePath);
    info.Info(c.item);
    EXPECT_EQ(info.GetFileSyncStats(), c.after);
  }
  auto done = info.GetForceResyncInfoSuccessful();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, (std::map<std::string, std::vector<std::string>>{{"Docs", {"a.txt", "a.txt"}},
                                                                    {"{{Safari$}}", {"History.db"}}}));
  // Only regular files reach the extension statistics, the system-state one included.
  auto ops = syncer->Ops();
  std::vector<std::string> paths;
  for (const auto& op : ops) paths.push_back(op.FsetName + ":" + op.RelPath);
  EXPECT_EQ(paths, (std::vector<std::string>{"Docs:a.txt", "Docs:a.txt", "Docs:other.txt", "Docs:renamed",
                                             "{{Safari$}}:History.db"}));
  EXPECT_EQ(ops[1].Size, 12u);
  EXPECT_EQ(ops[1].PrevSize, 10u);
  EXPECT_EQ(ops[1].ChangeType, ChType::Modified);
}

TEST(SyncEvents, WithoutForcedPathsNoSuccessList) {
  fileSyncInfo info(std::nullopt, nullptr);
  info.Info(Item("Docs", "a.txt", ObjType::RegularFile, ChType::Added));
  EXPECT_FALSE(info.GetForceResyncInfoSuccessful().has_value());
  EXPECT_EQ(info.GetFileSyncStats().FilesAdded, 1u);
}

TEST(SyncEvents, ConcurrentReportsAndReads) {
  fileSyncInfo info(std::map<std::string, spec::StringList>{{"Docs", {"f"}}}, nullptr);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) info.Info(Item("Docs", "f", ObjType::RegularFile, ChType::Added));
    });
  }
  for (int i = 0; i < 200; ++i) {
    info.GetFileSyncStats();
    info.GetForceResyncInfoSuccessful();
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(info.GetFileSyncStats().FilesAdded, 2000u);
  EXPECT_EQ(info.GetForceResyncInfoSuccessful()->at("Docs").size(), 2000u);
}

// ---- Journal position.

kit::Slice<spec::Fset> OneSet() {
  spec::Fset f;
  f.Name = "Docs";
  return {f};
}

TEST(JournalInfo, OneRecordFromTheLayer) {
  svctest::JournalScope scope;
  scope.layer->dev = 42;
  scope.layer->head = 1000;
  auto log = std::make_shared<svctest::CapturingLogger>();
  auto got = CollectJournalInfo(log, OneSet());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].FseventsGuid, "0A1B2C3D-0000-1111-2222-333344445555");
  EXPECT_EQ(got[0].FseventsId, "1000");
  EXPECT_EQ(got[0].FseventsDevId, 42u);
  EXPECT_EQ(got[0].DriveName, "");
  EXPECT_EQ(got[0].UsnJournalFirstUsn, 0u);
  EXPECT_TRUE(log->Contains("message=FSEventsInit Collected FSEvents: DevID=42"));
}

TEST(JournalInfo, EmptyListCases) {
  struct Case {
    const char* name;
    bool sets;
    bool logger;
    kit::Error devErr;
    std::string uuid;
    int queries;
    std::string logged;  // a line that must be there
  };
  const Case cases[] = {
      {"no sets", false, true, {}, "U", 0, ""},
      {"no logger", true, false, {}, "U", 0, ""},
      {"device failure", true, true, kit::New("lstat /: denied"), "U", 1,
       "Error=FSEventsInit Failed to get fseventsdeviceID: %v=lstat /: denied"},
      {"no volume", true, true, {}, "", 1, "Error=FSEventsInit Failed to get UUID from FSEvents daemon="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svctest::JournalScope scope;
    scope.layer->devErr = c.devErr;
    scope.layer->uuid = c.uuid;
    auto log = c.logger ? std::make_shared<svctest::CapturingLogger>() : nullptr;
    auto got = CollectJournalInfo(log, c.sets ? OneSet() : kit::Slice<spec::Fset>());
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(got.IsNil()) << "an empty list, written []";
    EXPECT_EQ(scope.layer->deviceQueries.load(), c.queries);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log->Contains(c.logged)) << c.logged;
    }
  }
}

TEST(JournalInfo, ThisPlatformsLayer) {
  // The production layer: the device of "/", its volume, and event id 0.
  auto prev = journal::SetLayer(journal::NewProductionLayer());
  struct stat st {};
  ASSERT_EQ(::lstat("/", &st), 0);
  auto got = CollectJournalInfo(std::make_shared<svctest::CapturingLogger>(), OneSet());
  journal::SetLayer(prev);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].FseventsId, "0");
  EXPECT_EQ(got[0].FseventsDevId, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(got[0].FseventsGuid.size(), 36u);
}

}  // namespace
}  // namespace brackwell::backup

namespace brackwell::backup {
namespace {

// The scripted data-mover job the front-end's job tests drive.
TEST(ScriptedBackupJob, StartBackupHoldsUntilReleasedOrAborted) {
  ScriptedBackupJob job;
  auto a = job.NewFset("/A");
  auto b = job.NewFset("/B");
  a->Update([](ScriptedFset::Script& s) {
    s.holdStart = true;
    s.startErr = kit::New("scripted");
  });
  b->Update([](ScriptedFset::Script& s) { s.holdStart = true; });

  kit::Error ea, eb;
  std::thread ta([&] { ea = a->StartBackup(); });
  ASSERT_TRUE(a->WaitStarted());
  a->Release();
  ta.join();
  EXPECT_EQ(ea.Text(), "scripted");

  std::thread tb([&] { eb = b->StartBackup(); });
  ASSERT_TRUE(b->WaitStarted());
  job.Abort();  // aborts every set
  tb.join();
  EXPECT_EQ(eb.Text(), "fset backup aborted");
  EXPECT_EQ(job.journal->Calls(), (std::vector<std::string>{"fset:/A:StartBackup", "fset:/B:StartBackup", "Abort",
                                                             "fset:/A:Abort", "fset:/B:Abort"}));

  // Without scripted sets InitFsets makes one per record that is not ignorable.
  ScriptedBackupJob fresh;
  std::map<std::string, ::spec::FsetParams> params;
  params["/X"].FsetInfo = std::make_shared<types::Fset>();
  params["/Y"].FsetInfo = std::make_shared<types::Fset>();
  params["/Y"].FsetInfo->IsIgnorable = true;
  auto sets = fresh.InitFsets(params);
  ASSERT_TRUE(sets.ok());
  EXPECT_EQ(sets->size(), 1u);
  EXPECT_TRUE(sets->contains("/X"));
}

}  // namespace
}  // namespace brackwell::backup
