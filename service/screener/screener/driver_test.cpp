#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "metaio/handlers.h"
#include "screener/test_fixture.h"

namespace screener::testing {
namespace {

using types::ChType;
using types::ObjType;
namespace stdfs = std::filesystem;

template <class P>
bool WaitUntil(P pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class FullScanError : public kit::ErrorValue, public metaio::ChangeListError {
 public:
  std::string Text() const override { return "Full scan requested"; }
  bool IsFullScan() const override { return true; }
};

class AcceptAll : public metaio::IChangeListValidator {
 public:
  bool IsCookieValid(const kit::Bytes&) override { return true; }
};

class ScriptedJournal : public metaio::IChangeListHandler {
 public:
  kit::Error initErr;
  kit::Result<std::shared_ptr<metaio::IChangeListItr>> GetIterator() override { return kit::New("no journal here"); }
  kit::Result<kit::Bytes> GetPostWalkJournalState() override { return kit::Bytes("post"); }
  kit::Result<kit::Bytes> GetPreWalkJournalState() override { return kit::Bytes("pre"); }
  kit::Result<std::shared_ptr<metaio::IChangeListValidator>> Init(types::Fset, const kit::Bytes&, bool) override {
    if (initErr) return initErr;
    return std::shared_ptr<metaio::IChangeListValidator>(std::make_shared<AcceptAll>());
  }
};

class AnyWalkMeta : public metaio::refMetaIoHandler {
 public:
  kit::Error SetWalkType(types::WalkType) override { return nullptr; }
};

// Records the change-list writes of the recovery.
class RecordingChangeList : public incrementaldb::spec::IncrementalTree {
 public:
  std::vector<size_t> writes;
  std::vector<incrementaldb::spec::Entry> entries;
  kit::Error AddEntries(std::vector<incrementaldb::spec::Entry>& e) override {
    writes.push_back(e.size());
    entries.insert(entries.end(), e.begin(), e.end());
    return nullptr;
  }
  void Close() override {}
  kit::Error Drop() override { return nullptr; }
  kit::Error GetEntriesForAddModify(std::unique_ptr<incrementaldb::spec::Iterator>*) override { return kit::New("no"); }
  kit::Error GetEntriesForDeletion(std::unique_ptr<incrementaldb::spec::Iterator>*) override { return kit::New("no"); }
  kit::Error GetRemovedRenameSourceEntries(std::vector<std::string>*) override { return nullptr; }
  kit::Error GetResumeCookie(std::string*) override { return nullptr; }
  kit::Error ReInit() override { return nullptr; }
  kit::Error UpdateResumeCookie(const std::string&) override { return nullptr; }
};

using ScreenerDriverTest = ScreenerTest;

TEST_F(ScreenerDriverTest, AbortBeforeWalk) {
  Touch("a");
  Build();
  s->Abort();
  auto r = Drive();
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(s->IsLiveBackup());
  EXPECT_TRUE(log->Contains("Received abort before starting walk"));
  EXPECT_TRUE(log->Contains("Walk complete"));
}

TEST_F(ScreenerDriverTest, UnknownWalkTypeAbortsTheWalk) {
  auto p = BaseParams();
  auto m = std::make_shared<AnyWalkMeta>();
  m->fs = std::make_shared<linuxfs::LinuxFS>();
  m->fset = std::make_shared<types::Fset>(set);
  p.MetaHandle = m;
  p.WalkType = static_cast<types::WalkType>(3);
  Build(p);
  auto r = Drive();
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(s->GetError().Text(), "failed to verify walker instance, aborting backup: invalid walk type '3' found");
  EXPECT_TRUE(s->IsLiveBackup());
}

TEST_F(ScreenerDriverTest, FullScanDecision) {
  struct Case {
    const char* name;
    bool cacheResync;
    lumarc::ResyncMode mode;
    lumarc::ResyncStage stage;
    bool setFullScan, journal;
    bool want;
  } cases[] = {
      {"cache resync", true, lumarc::ResyncMode::ResyncModeOff, lumarc::ResyncStage::DoneStage, false, true, true},
      {"resync in progress", false, lumarc::ResyncMode::ResyncModePart, lumarc::ResyncStage::FullscanStage, false,
       true, true},
      {"resync done, journal", false, lumarc::ResyncMode::ResyncModeFull, lumarc::ResyncStage::DoneStage, false, true,
       false},
      {"set flagged", false, lumarc::ResyncMode::ResyncModeOff, lumarc::ResyncStage::MapResyncStage, true, true, true},
      {"no journal", false, lumarc::ResyncMode::ResyncModeOff, lumarc::ResyncStage::MapResyncStage, false, false, true},
  };
  for (const auto& c : cases) {
    snap->info = {c.mode, c.stage, c.cacheResync};
    auto p = BaseParams();
    entry->fullScan = c.setFullScan;
    if (c.journal) p.ChangeListHandle = std::make_shared<ScriptedJournal>();
    Build(p);
    EXPECT_EQ(w->isFullScan(), c.want) << c.name;
    Close();
  }
}

TEST_F(ScreenerDriverTest, JournalInitOutcomes) {
  Touch("a");
  auto journal = std::make_shared<ScriptedJournal>();
  journal->initErr = kit::Make<FullScanError>();
  auto p = BaseParams();
  p.ChangeListHandle = journal;
  Build(p);
  auto r = Drive();
  EXPECT_EQ(Seen(r), (std::vector<std::string>{"Folder:Added:.", "RegularFile:Added:a"}));  // a folder walk
  EXPECT_EQ(progress->lines.back(), "Converting to full scan as dictated by changelist init fset: 'set1'.");
  EXPECT_EQ(entry->journalState.str(), "pre");
  EXPECT_FALSE(stdfs::exists(P("cfg/7-set1-incremental.db")));
  auto js = s->GetJournalAndSnapState();
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(js->JournalState.str(), "post");
  Close();

  journal->initErr = kit::New("volume unknown");
  Build(p);
  r = Drive();
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(s->GetError().Text(), "failed to do pre-walk processing: failed to init changelist handler: volume unknown");
  EXPECT_FALSE(stdfs::exists(P("cfg/7-set1-incremental.db")));
  Close();

  // An incremental decision keeps the change list until the walk's end drops it.
  journal->initErr = nullptr;
  Build(p);
  r = Drive();
  EXPECT_EQ(s->GetError().Text(), "error populating incremental db: failed to get changelist iterator: no journal here");
  EXPECT_TRUE(log->Contains("Dropping incremental db"));
  EXPECT_FALSE(stdfs::exists(P("cfg/7-set1-incremental.db")));
}

TEST_F(ScreenerDriverTest, EstimateBeforeWalkSharesThePreWalk) {
  Touch("a", "12345");
  Touch("d/b");
  auto p = BaseParams();
  EXPECT_EQ(validateParams(&p).Text(), "");
  Build(p);
  auto [st, err] = s->Estimate();
  EXPECT_EQ(err.Text(), "estimation is not expected for the fset");
  Close();

  p = BaseParams();
  p.UseEstimate = true;
  Build(p);
  auto [est, estErr] = s->Estimate();
  EXPECT_FALSE(estErr);
  EXPECT_EQ(est.FileAdded, 2u);
  EXPECT_EQ(est.FolderAdded, 2u);
  EXPECT_TRUE(est.ScanComplete);
  EXPECT_TRUE(checker->OpenedOps().empty());  // the estimate registers nothing
  auto r = Drive();
  EXPECT_EQ(r.items.size(), 4u);
  EXPECT_TRUE(log->Contains("Prewalk is already done for fset"));
  EXPECT_TRUE(s->IsLiveBackup());
}

TEST_F(ScreenerDriverTest, AbortedWalkWithAnEstimateThatNeverRan) {
  Touch("a");
  auto p = BaseParams();
  p.UseEstimate = true;
  Build(p);
  s->Walk();
  s->Abort();
  while (!s->NextBatch().empty()) {
  }
  w->joinThreads();  // the walk's end does not wait for the estimate
  EXPECT_TRUE(log->Contains("Walk complete"));
  EXPECT_EQ(s->Estimate().second.Text(), "estimate already ended");
}

// Pauses the screener while the root is listed, so the scan workers meet a
// paused gate with their folders.
class PausingMeta : public metaio::refMetaIoHandler {
 public:
  std::function<void()> onRoot;
  kit::Result<std::vector<types::DirEntry>> ListDir(const std::string& dir) override {
    if (dir == "." && onRoot) onRoot();
    return metaio::refMetaIoHandler::ListDir(dir);
  }
};

TEST_F(ScreenerDriverTest, PauseAndAbortReachTheWorkers) {
  for (int i = 0; i < 30; ++i) Touch("d" + std::to_string(i % 3) + "/f" + std::to_string(i));
  auto m = std::make_shared<PausingMeta>();
  m->fs = std::make_shared<linuxfs::LinuxFS>();
  m->fset = std::make_shared<types::Fset>(set);
  auto p = BaseParams();
  p.Smap = fset::NewEmptySmap();
  p.MetaHandle = m;
  Build(p);
  auto plain = Drive();
  Close();

  auto workerPaused = [&] {
    for (const auto& l : log->Records()) {
      if (l.Get("message") == "Pausing" && l.Get("Stage").rfind("processDir of: d", 0) == 0) return true;
    }
    return false;
  };
  Build(p);
  m->onRoot = [&] { s->Pause(); };
  std::thread resume([&] {
    ASSERT_TRUE(WaitUntil(workerPaused));
    s->Resume();
  });
  auto paused = Drive();
  resume.join();
  auto a = Seen(plain), b = Seen(paused);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 34u);
  Close();

  Build(p);
  std::thread abort([&] {
    ASSERT_TRUE(WaitUntil(workerPaused));
    s->Abort();
  });
  auto aborted = Drive();
  abort.join();
  EXPECT_LT(aborted.items.size(), 34u);
  EXPECT_TRUE(log->Contains("Walk complete"));
}

TEST_F(ScreenerDriverTest, RecoveryResumesInFlightRows) {
  Touch("a");
  Touch("b");
  Build();
  Drive();
  Close();
  std::ofstream(P("src/a"), std::ios::app) << "grown";
  Touch("n");
  Build();
  auto abandoned = Drive([](spec::Item& i) { i.Aborted = true; });  // handed out, never acknowledged
  EXPECT_EQ(abandoned.items.size(), 3u);
  EXPECT_EQ(InFlight().size(), 3u);
  Close();
  stdfs::remove(P("src/n"));
  Build();
  auto r = Drive();
  auto seen = Seen(r);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "RegularFile:Deleted:n");
  EXPECT_EQ(seen[1], "Folder:Modified:.");
  EXPECT_EQ(seen[2], "RegularFile:Modified:a");
  EXPECT_TRUE(InFlight().empty());
  EXPECT_FALSE(Row("n").has_value());
  EXPECT_EQ(Row("a")->Size, 6u);
}

TEST_F(ScreenerDriverTest, FailedRowsOfUnknownTypeAreRetyped) {
  Touch("u");
  Build();
  ASSERT_FALSE(smap->Fail({{"u", 1, ObjType::Unknown, {}, {}, {}}, {"gone", 2, ObjType::Unknown, {}, {}, {}}}));
  auto [now, err] = w->getItemWithSourceInfo({"u", 1, ObjType::Unknown, {}, {}, {}});
  EXPECT_FALSE(err);
  EXPECT_TRUE(now.present);
  EXPECT_EQ(now.item, nullptr);  // nothing to send for it
  auto [gone, err2] = w->getItemWithSourceInfo({"gone", 2, ObjType::Unknown, {}, {}, {}});
  EXPECT_FALSE(err2);
  EXPECT_TRUE(gone.present);
  auto f = Failed();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Path, "u");
  EXPECT_EQ(f[0].Type, ObjType::RegularFile);
  EXPECT_EQ(f[0].FailStage, 1);
  // In a walk the recovery sends nothing for them.
  ASSERT_FALSE(smap->Fail({{"gone", 2, ObjType::Unknown, {}, {}, {}}}));
  auto r = Drive();
  EXPECT_EQ(Seen(r), (std::vector<std::string>{"Folder:Added:.", "RegularFile:Added:u"}));
}

TEST_F(ScreenerDriverTest, FailedRowsGoToTheChangeListInWrites) {
  Build();
  std::vector<fset::spec::UncommitedEntry> rows;
  for (int i = 0; i < 3000; ++i) {
    rows.push_back({"f" + std::to_string(i), static_cast<uint8_t>(i % 2 ? 1 : 2), ObjType::RegularFile, {}, {}, {}});
  }
  ASSERT_FALSE(smap->Fail(rows));
  auto db = std::make_shared<RecordingChangeList>();
  s->incrementalDB = db;
  ASSERT_FALSE(w->processFailedPresentItems());
  EXPECT_EQ(db->writes, (std::vector<size_t>{1024, 1024, 952}));
  size_t renames = 0;
  for (const auto& e : db->entries) renames += e.ChType == ChType::AddedRenameTarget;
  EXPECT_EQ(renames, 1500u);
  ASSERT_FALSE(s->estimator->processFailedPresentItems());  // once per screener
  EXPECT_EQ(db->writes.size(), 3u);
}

class FakeSnapshot : public metaio::ISnapshotHandlerV2 {
 public:
  kit::Error initErr, ioErr;
  std::vector<bool> closes;
  kit::Result<std::string> GetIOPath() override {
    if (ioErr) return ioErr;
    return std::string("/snap/src");
  }
  kit::Result<std::string> GetSnapShotMountPath() override { return std::string("/snap"); }
  kit::Result<kit::Bytes> GetState() override { return kit::Bytes("snap2"); }
  kit::Error Init(types::Fset, const kit::Bytes&, bool) override { return initErr; }
  kit::Error Close(bool forceDelete) override {
    closes.push_back(forceDelete);
    return nullptr;
  }
};

TEST_F(ScreenerDriverTest, SnapshotOutcomes) {
  Touch("a");
  struct Case {
    const char* name;
    bool handler;
    kit::Error initErr, ioErr;
    bool liveOnError;
    bool wantLive;
    std::string wantErr;
    std::optional<std::string> wantState;  // stored snapshot state; none: not stored
  } cases[] = {
      {"no handler", false, nullptr, nullptr, false, true, "", std::nullopt},
      {"start fails", true, kit::New("no space"), nullptr, false, true,
       "failed to do pre-walk processing: failed to init snapshot handler: no space", std::nullopt},
      {"start fails, live allowed", true, kit::New("no space"), nullptr, true, true, "", ""},
      {"snapshot used", true, nullptr, nullptr, false, false, "", "snap2"},
      {"path move fails", true, nullptr, kit::New("not mounted"), false, false,
       "failed to do pre-walk processing: failed to update snapshot path: not mounted", std::nullopt},
      {"path move fails, live allowed", true, nullptr, kit::New("not mounted"), true, true, "", "snap2"},
  };
  for (const auto& c : cases) {
    auto snapshot = std::make_shared<FakeSnapshot>();
    snapshot->initErr = c.initErr;
    snapshot->ioErr = c.ioErr;
    auto p = BaseParams();
    if (c.handler) p.ISnapshotHandle = snapshot;
    p.LiveBackupOnSnapshotError = c.liveOnError;
    Build(p);
    Drive();
    EXPECT_EQ(s->GetError().Text(), c.wantErr) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_EQ(s->IsLiveBackup(), c.wantLive) << c.name;
    }
    if (c.wantState) {
      EXPECT_EQ(entry->snapWrites, 1) << c.name;
      EXPECT_EQ(entry->snapState.str(), *c.wantState) << c.name;
    } else {
      EXPECT_EQ(entry->snapWrites, 0) << c.name;
    }
    EXPECT_FALSE(s->Close());
    EXPECT_FALSE(s->Clean());
    const std::vector<bool> wantCloses = c.handler ? std::vector<bool>{false, true} : std::vector<bool>{};
    EXPECT_EQ(snapshot->closes, wantCloses) << c.name;
    Close();
  }
}

class PickPaths : public types::SelectiveDeletionHandler {
 public:
  std::vector<std::string> paths;
  std::vector<std::string> seen;  // what the record iterator offered
  kit::Result<std::vector<std::string>> GetFilesForDeletion(types::RecordIterator& it) override {
    for (;;) {
      auto r = it.Get();
      if (!r.ok()) break;
      seen.push_back(r->Path);
      it.Incr();
    }
    return paths;
  }
};

TEST_F(ScreenerDriverTest, SelectiveDeletionItems) {
  Build();
  auto none = s->GetSelectiveDeletionItems();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  fset::spec::Entry a, d;
  a.Path = "a";
  a.Type = ObjType::RegularFile;
  a.Size = 9;
  d.Path = "d";
  d.Type = ObjType::Folder;
  ASSERT_FALSE(smap->Insert({a, d}));
  Close();

  auto pick = std::make_shared<PickPaths>();
  pick->paths = {"a", "missing"};
  auto p = BaseParams();
  p.SelectiveDeletionHandler = pick;
  Build(p);
  EXPECT_TRUE(s->skipSMapBasedDeletions);
  auto items = s->GetSelectiveDeletionItems();
  ASSERT_TRUE(items.ok()) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]->ChType, ChType::Deleted);
  EXPECT_EQ((*items)[0]->CCSeqID, 1u);
  EXPECT_EQ(checker->OpenedOps()[0].op, conflictchecker::spec::ConflictCheckOperation::FileDelete);
  EXPECT_EQ(pick->seen, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(InFlight().size(), 1u);
  EXPECT_EQ(w->doneWg.Count(), 1);
  EXPECT_EQ(s->GetStats().FileDeleted, 1u);
  EXPECT_FALSE(s->DoneBatch(*items));
  EXPECT_FALSE(Row("a").has_value());

  pick->paths = {"d"};
  EXPECT_EQ(s->GetSelectiveDeletionItems().error().Text(), "invalid object type Folder for selective deletion");
}

}  // namespace
}  // namespace screener::testing
