#include <gtest/gtest.h>

#include "screener/test_fixture.h"

namespace screener::testing {
namespace {

using types::ChType;
using types::ObjType;
using Counter = uint64_t types::ScanStats::*;

using ScreenerStats = ScreenerTest;

int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(kit::Now().time_since_epoch()).count(); }

TEST_F(ScreenerStats, BucketEdges) {
  Build();
  struct Case {
    ObjType type;
    uint64_t size;
    int64_t age;
    size_t sizeBucket, ageBucket;
  } cases[] = {
      {ObjType::RegularFile, 1024, 0, 0, 0},
      {ObjType::RegularFile, 1025, 7776000, 1, 0},
      {ObjType::RegularFile, 16777216, 7776001, 4, 1},
      {ObjType::RegularFile, 16777217, 63072001, 5, 5},
      {ObjType::RegularFile, 0, -100, 0, 0},  // modified in the future
      {ObjType::SoftLinkFile, 40, 31536000, 0, 3},
      {ObjType::SoftLinkFile, 5000, 31536001, 0, 4},  // a link chooses by size 0
  };
  for (const auto& c : cases) {
    auto item = MakeItem("f", c.type, ChType::Added, c.size);
    item->Stat.MTime = Now() - c.age;
    auto before = w->telemetry.Copy();
    w->upFileBucketTelemetry(*item);
    auto after = w->telemetry.Copy();
    EXPECT_EQ(after.FileScanned, before.FileScanned + 1);
    EXPECT_EQ(after.FileDistBySize[c.sizeBucket].Count, before.FileDistBySize[c.sizeBucket].Count + 1) << c.size;
    EXPECT_EQ(after.FileDistBySize[c.sizeBucket].Size, before.FileDistBySize[c.sizeBucket].Size + c.size);
    EXPECT_EQ(after.FileDistByAge[c.ageBucket].Count, before.FileDistByAge[c.ageBucket].Count + 1) << c.age;
    EXPECT_EQ(after.FileDistByAge[c.ageBucket].Size, before.FileDistByAge[c.ageBucket].Size + c.size);
  }
  auto st = w->telemetry.Copy();
  EXPECT_EQ(st.FileDistBySize[0].SizeStr, "0-1KB");
  EXPECT_EQ(st.FileDistByAge[5].AgeStr, "> 2 Years");
  EXPECT_EQ(getLevel("."), 0u);
  EXPECT_EQ(getLevel(""), 0u);
  EXPECT_EQ(getLevel("a"), 1u);
  EXPECT_EQ(getLevel("a/b/c"), 3u);
}

TEST_F(ScreenerStats, RegisteredItemsCountByTypeAndChange) {
  Build();
  struct Case {
    ObjType type;
    ChType ch;
    uint64_t size, prevSize;
    std::vector<std::pair<Counter, uint64_t>> want;
    bool changedDist;  // counted in the changed-file distributions
  } cases[] = {
      {ObjType::Folder, ChType::Added, 0, 0, {{&types::ScanStats::FolderAdded, 1}}, false},
      {ObjType::Folder, ChType::Modified, 0, 0, {{&types::ScanStats::FolderModified, 1}}, false},
      {ObjType::Folder, ChType::Deleted, 0, 0, {{&types::ScanStats::FolderDeleted, 1}}, false},
      {ObjType::Folder, ChType::StatModified, 0, 0, {{&types::ScanStats::FolderStatModified, 1}}, false},
      {ObjType::RegularFile, ChType::Added, 5000, 0,
       {{&types::ScanStats::FileAdded, 1}, {&types::ScanStats::DataScan, 5000}}, true},
      {ObjType::RegularFile, ChType::Modified, 300, 200,
       {{&types::ScanStats::FileModified, 1}, {&types::ScanStats::DataScan, 300},
        {&types::ScanStats::FileModifiedPrevSize, 200}},
       true},
      {ObjType::RegularFile, ChType::Deleted, 70, 70,
       {{&types::ScanStats::FileDeleted, 1}, {&types::ScanStats::DataDeleted, 70}}, true},
      {ObjType::RegularFile, ChType::StatModified, 5, 5, {{&types::ScanStats::FileStatModified, 1}}, true},
      {ObjType::Pipe, ChType::Added, 0, 0, {{&types::ScanStats::SpecialFileAdded, 1}}, true},
      {ObjType::SoftLinkFile, ChType::Modified, 9, 0, {{&types::ScanStats::SpecialFileModified, 1}}, true},
      {ObjType::Socket, ChType::Deleted, 0, 0, {{&types::ScanStats::SpecialFileDeleted, 1}}, true},
      {ObjType::CharDevice, ChType::StatModified, 0, 0, {{&types::ScanStats::FileStatModified, 1}}, true},
      {ObjType::RegularFile, ChType::NoChange, 0, 0, {}, true},
      {ObjType::Unknown, ChType::Added, 0, 0, {}, false},
  };
  for (const auto& c : cases) {
    auto item = MakeItem("x", c.type, c.ch, c.size);
    item->Stat.PrevSize = c.prevSize;
    auto before = w->telemetry.Copy();
    w->populateTelemetryStats(*item);
    auto after = w->telemetry.Copy();
    uint64_t wantSum = 0;
    for (auto [f, v] : c.want) {
      EXPECT_EQ(after.*f - before.*f, v) << types::String(c.type) << "/" << types::String(c.ch);
      wantSum += v;
    }
    uint64_t gotSum = 0;
#define SUM(n) gotSum += after.n - before.n;
    SCREENER_COUNTERS(SUM)
#undef SUM
    EXPECT_EQ(gotSum, wantSum) << types::String(c.type) << "/" << types::String(c.ch);
    uint64_t dist = 0;
    for (size_t i = 0; i < 6; ++i) dist += after.FileChangedDistBySize[i].Count - before.FileChangedDistBySize[i].Count;
    EXPECT_EQ(dist, c.changedDist ? 1u : 0u) << types::String(c.type) << "/" << types::String(c.ch);
  }
  EXPECT_TRUE(log->Contains("unexpected change type NoChange"));
  EXPECT_TRUE(log->Contains("unexpected object type Unknown"));
  EXPECT_EQ(w->telemetry.Copy().FileChangedDistBySize[1].Count, 1u);  // the 5000-byte file
  // Empty-folder deletions are not counted at all.
  auto before = w->telemetry.Copy();
  auto gone = MakeItem("e", ObjType::Folder, ChType::Deleted);
  gone->Flag = types::EmptyDir;
  w->populateTelemetryStats(*gone);
  EXPECT_EQ(w->telemetry.Copy().FolderDeleted, before.FolderDeleted);
}

TEST_F(ScreenerStats, AddedFolderFoundEmpty) {
  Build();
  auto d = MakeItem("d", ObjType::Folder, ChType::Added);
  w->upFolderBucketTelemetry(*d);
  w->populateTelemetryStats(*d);
  w->updateEmptyDirTelemetry(*d);
  auto st = w->telemetry.Copy();
  EXPECT_EQ(st.FolderAdded, 0u);
  EXPECT_EQ(st.AddedEmptyFolders, 1u);
  EXPECT_EQ(st.EmptyFolders, 1u);
  EXPECT_EQ(st.FolderScanned, 1u);
  EXPECT_EQ(st.FolderDistByAge[0].Count, 0u);  // taken out of its age bucket again
  auto same = MakeItem("u", ObjType::Folder, ChType::NoChange);
  w->updateEmptyDirTelemetry(*same);
  EXPECT_EQ(w->telemetry.Copy().FoldersSynced, 1u);

  auto f = MakeItem("f", ObjType::RegularFile, ChType::NoChange, 33);
  w->updateUnchangedItemTelemetry(*f);
  w->updateUnchangedItemTelemetry(*same);
  w->updateUnchangedItemTelemetry(*MakeItem("l", ObjType::SoftLinkFolder, ChType::NoChange));
  st = w->telemetry.Copy();
  EXPECT_EQ(st.FileUnchanged, 1u);
  EXPECT_EQ(st.DataUnchanged, 33u);
  EXPECT_EQ(st.FolderUnchanged, 1u);
  EXPECT_EQ(st.SpecialFileUnchanged, 1u);

  w->updateMaxWidthAndDepth(10, 2);
  w->updateMaxWidthAndDepth(4, 7);
  st = w->telemetry.Copy();
  EXPECT_EQ(st.MaxWidth, 10u);
  EXPECT_EQ(st.MaxDepth, 7u);
}

TEST_F(ScreenerStats, GetStatsRunsUntilTheWalkEnds) {
  Build();
  StartBatcher();
  for (int i = 0; i < 16; ++i) w->upFileBucketTelemetry(*MakeItem("f"));
  clock.fc->Advance(std::chrono::seconds(4));
  auto a = s->GetStats();
  EXPECT_EQ(a.ScanDuration, 4);
  EXPECT_EQ(a.ScanRate, 4u);
  EXPECT_FALSE(a.ScanComplete);
  EXPECT_FALSE(a.SnapshotSuccess);  // a live backup
  clock.fc->Advance(std::chrono::seconds(4));
  EXPECT_EQ(s->GetStats().ScanDuration, 8);
  w->itemCh.Close();  // the walk's end: the batcher finishes the figures
  w->joinThreads();
  EXPECT_TRUE(s->NextBatch().empty());
  clock.fc->Advance(std::chrono::seconds(10));
  auto z = s->GetStats();
  EXPECT_TRUE(z.ScanComplete);
  EXPECT_EQ(z.ScanDuration, 8);
  EXPECT_EQ(z.ScanRate, 2u);
  EXPECT_TRUE(log->Contains("Exiting item channel consumer"));
}

}  // namespace
}  // namespace screener::testing

namespace screener::testing {
namespace {

TEST(ScreenerPaths, JoinClean) {
  struct Case {
    const char* base;
    const char* rel;
    const char* want;
  } cases[] = {
      {"/dest", "a/b", "/dest/a/b"}, {"/dest", ".", "/dest"},        {"/dest/", "a", "/dest/a"},
      {"/", "a", "/a"},              {"/dest", "a//b/./c", "/dest/a/b/c"}, {"/dest", "a/../../x", "/x"},
      {"/d//e/", "f", "/d/e/f"},     {"", "a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinClean(c.base, c.rel), c.want) << c.base << " + " << c.rel;
}

}  // namespace
}  // namespace screener::testing
