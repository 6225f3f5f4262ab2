#include <gtest/gtest.h>

#include <thread>

#include "screener/test_fixture.h"
#include "svcerror/fs_error.h"

namespace screener::testing {
namespace {

using types::ChType;
using types::ObjType;

template <class P>
bool WaitUntil(P pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class ScreenerBatch : public ScreenerTest {
 protected:
  // Waits until the batcher took n items and armed its next idle timer.
  void BatcherIdleAfter(uint64_t n) {
    ASSERT_TRUE(WaitUntil([&] { return w->itemsTaken.load() >= n; }));
    ASSERT_TRUE(clock.fc->AwaitPending(1));
  }
  // Registers and records items as the batcher would, and hands them out.
  spec::ItemList HandOut(spec::ItemList items) {
    for (auto& i : items) {
      if (!i->Err) i->CCSeqID = *s->registerWithConflictChecker(i->RelativePath, operationOf(*i));
    }
    auto out = w->addInTlog(items);
    EXPECT_TRUE(out.ok());
    w->doneWg.Add(static_cast<int>(out->size()));
    return *out;
  }
};

TEST_F(ScreenerBatch, CutByCountThenByIdleTime) {
  Build();
  StartBatcher();
  std::thread producer([&] {
    for (int i = 0; i < 450; ++i) w->sendItem(MakeItem("f" + std::to_string(1000 + i)));
  });
  EXPECT_EQ(s->NextBatch().size(), 200u);
  EXPECT_EQ(s->NextBatch().size(), 200u);
  producer.join();
  BatcherIdleAfter(450);
  clock.fc->Advance(std::chrono::milliseconds(1900));
  EXPECT_EQ(s->itemListCh.Len(), 0u);
  clock.fc->Advance(std::chrono::milliseconds(100));
  auto last = s->NextBatch();
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(last.back()->RelativePath, "f1449");
  EXPECT_EQ(InFlight().size(), 450u);
  ASSERT_TRUE(WaitUntil([&] { return w->itemWg.Count() == 0; }));  // lowered just after the hand-out
  EXPECT_EQ(w->doneWg.Count(), 450);
  // Sequence ids from the checker, registered under the set's destination.
  auto ops = checker->OpenedOps();
  ASSERT_EQ(ops.size(), 450u);
  EXPECT_EQ(last.back()->CCSeqID, 450u);
  EXPECT_EQ(ops[0].path, "/dest/f1000");
  EXPECT_EQ(ops[0].op, conflictchecker::spec::ConflictCheckOperation::FileChange);
  EXPECT_EQ(w->telemetry.FileAdded.load(), 450u);
  // The end of the walk closes the item queue; the batch queue follows.
  w->itemCh.Close();
  EXPECT_TRUE(s->NextBatch().empty());
}

TEST_F(ScreenerBatch, ItemsEveryNineteenTenthsAreCutOnlyByCount) {
  Build();
  StartBatcher();
  w->startConsumerChLogger = true;
  for (int i = 0; i < 200; ++i) {
    w->sendItem(MakeItem("f" + std::to_string(i)));
    BatcherIdleAfter(i + 1);
    if (i < 199) {
      ASSERT_EQ(s->itemListCh.Len(), 0u) << i;
      clock.fc->Advance(std::chrono::milliseconds(1900));
    }
  }
  EXPECT_EQ(s->NextBatch().size(), 200u);
  EXPECT_FALSE(log->Contains("No change received"));
  clock.fc->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return log->Contains("No change received from scanner in last 2.00 seconds"); }));
}

TEST_F(ScreenerBatch, ErrorItemsAndMarkersNeverLeave) {
  auto p = BaseParams();
  p.BatchSize = 3;
  Build(p);
  StartBatcher();
  for (const char* n : {"e1", "e2", "e3"}) {
    auto i = MakeItem(n);
    i->Err = kit::New("listing failed");
    w->sendItem(i);
  }
  ASSERT_TRUE(WaitUntil([&] { return w->itemWg.Count() == 0; }));
  EXPECT_EQ(w->doneWg.Count(), 0);
  EXPECT_EQ(s->itemListCh.Len(), 0u);
  EXPECT_TRUE(checker->OpenedOps().empty());
  auto f = Failed();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].FailStage, 1);
  EXPECT_TRUE(InFlight().empty());
  EXPECT_FALSE(w->waitForUpload());  // not held up by them
  EXPECT_EQ(w->telemetry.FileAdded.load(), 0u);
}

TEST_F(ScreenerBatch, RegistrationFailureEndsTheBatcher) {
  Build();
  checker->FailOpen(svctest::CheckerError("checker closed", false));
  StartBatcher();
  w->sendItem(MakeItem("a"));
  EXPECT_TRUE(s->NextBatch().empty());
  EXPECT_EQ(s->GetError().Text(), "failed to register with conflict checker: checker closed");
  EXPECT_TRUE(w->aborted());
  EXPECT_EQ(w->itemWg.Count(), 0);
  EXPECT_EQ(w->doneWg.Count(), 0);
  EXPECT_TRUE(InFlight().empty());
  EXPECT_TRUE(log->Contains("Error=Failed to register with conflict checker"));
}

TEST_F(ScreenerBatch, OnlyAbortableClearanceErrorsAbort) {
  Build();
  checker->FailClearance(1, svctest::CheckerError("path busy", false));
  checker->FailClearance(2, kit::Wrap(svctest::CheckerError("recorded failure", true), "ctx"));
  EXPECT_EQ(s->WaitForConflict(1).Text(), "path busy");
  EXPECT_FALSE(w->aborted());
  EXPECT_FALSE(s->GetError());
  EXPECT_EQ(s->WaitForConflict(2).Text(), "ctx: recorded failure");
  EXPECT_TRUE(w->aborted());
  EXPECT_TRUE(s->estimator->aborted());
  EXPECT_EQ(s->GetError().Text(), "ctx: recorded failure");
  EXPECT_FALSE(s->WaitForConflict(3));
}

TEST_F(ScreenerBatch, DoneBatch) {
  struct Case {
    const char* name;
    std::function<spec::ItemList()> items;  // handed out before acknowledgement
    std::function<void(spec::ItemList&)> ack;  // what the upload side did
    std::string wantErr;
    std::function<void()> check;
  };
  auto skipCodeErr = [] { return ::errors::NewFsError(kit::NewPathError("open", "x", EACCES), 300005); };
  struct Skippable : kit::ErrorValue, types::SkippableErrors {
    std::string Text() const override { return "file locked"; }
    bool IsSkippable() const override { return true; }
  };
  const std::vector<Case> cases = {
      {"empty list", [] { return spec::ItemList{}; }, [](spec::ItemList&) {}, "",
       [&] { EXPECT_TRUE(checker->ClosedOps().empty()); }},
      {"third release fails",
       [&] { return spec::ItemList{MakeItem("a"), MakeItem("b"), MakeItem("c"), MakeItem("d")}; },
       [&](spec::ItemList&) { checker->FailClose(3, kit::New("op 3 unknown")); }, "op 3 unknown",
       [&] {
         EXPECT_EQ(checker->ClosedOps().size(), 4u);
         EXPECT_EQ(checker->OpenCount(), 1u);  // every other operation released
         EXPECT_EQ(InFlight().size(), 4u);     // and no row changed
         EXPECT_FALSE(Row("a").has_value());
       }},
      {"added and modified",
       [&] { return spec::ItemList{MakeItem("a"), MakeItem("d", ObjType::Folder), MakeItem("l", ObjType::SoftLinkFile, ChType::Modified)}; },
       [](spec::ItemList& l) { for (auto& i : l) i->NewCksum = "ck"; }, "",
       [&] {
         EXPECT_TRUE(InFlight().empty());
         auto r = Row("a");
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->DataCD, "d:a");
         EXPECT_EQ(r->Size, 10u);
         auto st = w->telemetry.Copy();
         EXPECT_EQ(st.FilesSynced, 1u);
         EXPECT_EQ(st.FoldersSynced, 1u);
         EXPECT_EQ(st.SpecialFilesSynced, 1u);
         auto infos = fileSync->Infos();
         ASSERT_EQ(infos.size(), 3u);
         EXPECT_EQ(infos[0].FsetName, "set1");
         EXPECT_EQ(infos[0].RelativePath, "a");
         EXPECT_EQ(infos[0].Size, 10u);
       }},
      {"failed deletion",
       [&] { return spec::ItemList{MakeItem("x", ObjType::RegularFile, ChType::Deleted)}; },
       [](spec::ItemList& l) { l[0]->Err = kit::New("delete refused"); }, "",
       [&] {
         auto f = Failed();
         ASSERT_EQ(f.size(), 1u);
         EXPECT_EQ(f[0].FailStage, 2);
         EXPECT_EQ(checker->ClosedOps().back().second, 1u);
         auto st = w->telemetry.Copy();
         EXPECT_EQ(st.FileMissed, 1u);
         EXPECT_EQ(st.UploadFailedCount, 1u);
         EXPECT_NE(Read(P("missed.log")).find("/src/x, FileSize = 10 bytes, Error = delete refused"), std::string::npos);
       }},
      {"skippable error on a folder",
       [&] { return spec::ItemList{MakeItem("d", ObjType::Folder)}; },
       [](spec::ItemList& l) { l[0]->Err = kit::Make<Skippable>(); }, "",
       [&] {
         auto st = w->telemetry.Copy();
         EXPECT_EQ(st.FileSkipped, 1u);
         EXPECT_EQ(st.FolderSkipped, 0u);
         EXPECT_EQ(st.UploadFailedCount, 0u);
         EXPECT_EQ(Failed().size(), 1u);
         EXPECT_NE(Read(P("skipped.log")).find("Error = file locked"), std::string::npos);
       }},
      {"skip code leaves no row",
       [&] { return spec::ItemList{MakeItem("p", ObjType::Pipe), MakeItem("f")}; },
       [&](spec::ItemList& l) { for (auto& i : l) i->Err = skipCodeErr(); }, "",
       [&] {
         EXPECT_TRUE(Failed().empty());
         EXPECT_TRUE(InFlight().empty());
         auto st = w->telemetry.Copy();
         EXPECT_EQ(st.SpecialFilesSkipped, 1u);
         EXPECT_EQ(st.FileSkipped, 1u);
         EXPECT_EQ(Read(P("missed.log")), "");
       }},
      {"empty-folder deletion",
       [&] {
         fset::spec::Entry e;
         e.Path = "e";
         e.Type = ObjType::Folder;
         EXPECT_FALSE(smap->Insert({e}));
         w->updateEmptyDirTelemetry(*MakeItem("e", ObjType::Folder, ChType::NoChange));
         auto i = MakeItem("e", ObjType::Folder, ChType::Deleted);
         i->Flag = types::EmptyDir;
         return spec::ItemList{i};
       },
       [](spec::ItemList&) {}, "",
       [&] {
         EXPECT_FALSE(Row("e").has_value());
         EXPECT_EQ(w->telemetry.FoldersSynced.load(), 0u);
         EXPECT_EQ(checker->OpenedOps()[0].op, conflictchecker::spec::ConflictCheckOperation::FolderDelete);
       }},
      {"abandoned item keeps its row",
       [&] { return spec::ItemList{MakeItem("a")}; }, [](spec::ItemList& l) { l[0]->Aborted = true; }, "",
       [&] {
         EXPECT_EQ(InFlight().size(), 1u);
         EXPECT_FALSE(Row("a").has_value());
         EXPECT_EQ(w->telemetry.FilesSynced.load(), 0u);
         EXPECT_EQ(checker->OpenCount(), 0u);
       }},
  };
  for (const auto& c : cases) {
    auto p = BaseParams();
    p.SkipScreenerLookupErrors = {300005};
    Build(p);
    std::ofstream(P("missed.log"), std::ios::trunc).close();
    std::ofstream(P("skipped.log"), std::ios::trunc).close();
    auto list = HandOut(c.items());
    c.ack(list);
    auto err = s->DoneBatch(list);
    EXPECT_EQ(err.Text(), c.wantErr) << c.name;
    EXPECT_EQ(w->doneWg.Count(), 0) << c.name;
    c.check();
    s.reset();
    ASSERT_FALSE(smap->Drop());
    checker = std::make_shared<svctest::FakeConflictChecker>();
    fileSync = std::make_shared<svctest::RecordingFileSync>();
  }
}

TEST_F(ScreenerBatch, StateMapFailureKeepsWrittenRows) {
  auto fsm = BuildFailing();
  auto list = HandOut({MakeItem("a"), MakeItem("b", ObjType::RegularFile, ChType::Deleted)});
  fsm->failWith = kit::New("disk full");
  fsm->failAfterWrites = 0;
  list[1]->Err = kit::New("upload failed");
  EXPECT_EQ(s->DoneBatch(list).Text(), "disk full");
  EXPECT_TRUE(w->aborted());
  EXPECT_TRUE(log->Contains("Error=Error in inserting failed entries in smap"));
  EXPECT_EQ(InFlight().size(), 2u);  // both items are looked at again next time
  EXPECT_EQ(w->doneWg.Count(), 0);
}

TEST_F(ScreenerBatch, AbortWhileBatchWaitsForRoom) {
  auto p = BaseParams();
  p.BatchSize = 1;
  Build(p);
  StartBatcher();
  for (int i = 0; i < 11; ++i) w->sendItem(MakeItem("f" + std::to_string(i)));
  // Ten batches fill the queue; the eleventh has its row and waits.
  ASSERT_TRUE(WaitUntil([&] { return InFlight().size() == 11; }));
  EXPECT_EQ(w->itemWg.Count(), 1);
  s->Abort();
  w->joinThreads();
  size_t batches = 0;
  while (!s->NextBatch().empty()) ++batches;
  EXPECT_EQ(batches, 10u);
  EXPECT_EQ(InFlight().size(), 11u);
  EXPECT_EQ(w->itemWg.Count(), 0);
  EXPECT_EQ(w->doneWg.Count(), 10);  // what the backup job holds
  EXPECT_TRUE(log->Contains("Abort detected before sending items to shuttle"));
  EXPECT_EQ(w->waitForUpload().Text(), "Received abort");
}

TEST_F(ScreenerBatch, AbortSettlesTheUnfinishedBatch) {
  Build();
  StartBatcher();
  for (int i = 0; i < 5; ++i) w->sendItem(MakeItem("f" + std::to_string(i)));
  BatcherIdleAfter(5);
  EXPECT_EQ(w->itemWg.Count(), 5);
  s->Abort();
  w->joinThreads();
  EXPECT_EQ(w->itemWg.Count(), 0);
  EXPECT_EQ(w->doneWg.Count(), 0);
  EXPECT_TRUE(InFlight().empty());  // dropped with no state-map write
  EXPECT_TRUE(s->NextBatch().empty());
  EXPECT_TRUE(log->Contains("Aborting item channel consumer"));
}

TEST_F(ScreenerBatch, PausedBatcherLeavesOnAbort) {
  Build();
  s->Pause();
  StartBatcher();
  ASSERT_TRUE(WaitUntil([&] { return log->Contains("Stage=consumeItemCh"); }));
  s->Abort();
  w->joinThreads();
  EXPECT_TRUE(s->NextBatch().empty());
  EXPECT_TRUE(log->Contains("message=Resuming"));
}

TEST_F(ScreenerBatch, DriverPlaysTheBackupJob) {
  auto p = BaseParams();
  p.BatchSize = 7;
  Build(p);
  StartBatcher();
  std::thread producer([&] {
    for (int i = 0; i < 20; ++i) w->sendItem(MakeItem("f" + std::to_string(10 + i)));
    w->sendItem(MakeItem("gone", ObjType::RegularFile, ChType::Deleted));
    // The walk's end: once every item is cut, close the item queue.
    w->itemWg.Wait();
    w->itemCh.Close();
  });
  std::thread pump([&] {  // the idle timer cuts the tail
    while (!w->telemetry.ScanComplete.load()) {
      if (clock.fc->AwaitPending(1, std::chrono::milliseconds(10))) clock.fc->Advance(std::chrono::seconds(2));
    }
  });
  svctest::ScreenerDriver driver(*s, 5, [](spec::Item& i) {
    if (i.RelativePath == "f12") i.Err = kit::New("read failed");
    i.NewCksum = "ck";
  });
  auto r = driver.Run();
  producer.join();
  pump.join();
  EXPECT_EQ(r.items.size(), 21u);
  size_t total = 0;
  for (size_t b : r.batchSizes) {
    EXPECT_LE(b, 7u);
    total += b;
  }
  EXPECT_EQ(total, 21u);
  EXPECT_TRUE(r.doneErrors.empty());
  EXPECT_FALSE(w->waitForUpload());
  EXPECT_TRUE(InFlight().empty());
  EXPECT_EQ(Failed().size(), 1u);
  EXPECT_TRUE(Row("f11").has_value());
  EXPECT_EQ(w->telemetry.FilesSynced.load(), 19u);
}

}  // namespace
}  // namespace screener::testing
