// A screener over real parts in a temporary folder: the state map on SQLite,
// the content filter, missed- and skipped-file logs, the metadata handler on
// the local disk, the kit's fake clock; fakes only for the conflict checker,
// the MIME detector and the file-sync receiver.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter/halvo.h"
#include "fs/linuxfs.h"
#include "logger/missed_file.h"
#include "metaio/metaio.h"
#include "screener/internal.h"
#include "screener/screener.h"
#include "smap/fset.h"
#include "svctest/capturing_logger.h"
#include "svctest/fake_clock.h"
#include "svctest/screener_fakes.h"
#include "svctest/temp_dir.h"
#include "types/utils.h"

namespace screener::testing {

class TestFsetEntry : public types::FsetEntry {
 public:
  explicit TestFsetEntry(types::Fset f) : f_(std::move(f)) {}
  int64_t GetPrevMtime() override { return 0; }
  bool HasSourcePathChanged() override { return sourceChanged; }
  types::Fset Info() override { return f_; }
  bool IsAdded() override { return false; }
  bool IsDeleted() override { return deleted; }
  bool IsFullScan() override { return fullScan; }
  bool IsModified() override { return false; }
  void SetFullScan() override {}
  void SetIOPath(const std::string& p) override { f_.IOPath = p; }
  kit::Error SetJournalState(const kit::Bytes& b) override {
    journalState = b;
    return nullptr;
  }
  void SetPrevMtime(int64_t) override {}
  kit::Error SetSnapState(const kit::Bytes& b) override {
    ++snapWrites;
    snapState = b;
    return nullptr;
  }
  void SetSnapshotPath(const std::string&) override {}

  bool deleted = false;
  bool sourceChanged = false;
  bool fullScan = false;
  kit::Bytes journalState, snapState;  // last stored
  int snapWrites = 0;

 private:
  types::Fset f_;
};

class TestSnapInfo : public types::SnapshotInfo {
 public:
  lumarc::HashAlgo GetChecksumAlgo() override { return lumarc::HashAlgo{0}; }
  types::ResyncInfo GetResyncInfo() override { return info; }
  std::string GetSnapID() override { return {}; }
  types::ResyncInfo info;
};

class RecordingProgress : public logger::ProgressLog {
 public:
  void Log(const std::string& text) override {
    std::lock_guard l(mu);
    lines.push_back(text);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Opened by the real store; lets a test make the next write fail.
class FailingSmap : public fset::spec::Fset {
 public:
  explicit FailingSmap(std::shared_ptr<fset::spec::Fset> s) : s_(std::move(s)) {}
  kit::Error failWith;  // every write fails with it when set
  std::atomic<int> failAfterWrites{-1};  // fail once this many writes went through
  // The listing of this folder fails with rowsErr on its second read.
  std::string failRowsOf;
  kit::Error rowsErr;

  kit::Error AddInFlight(const std::vector<fset::spec::UncommitedEntry>& e) override { return W([&] { return s_->AddInFlight(e); }); }
  void Close() override { s_->Close(); }
  kit::Error Drop() override { return s_->Drop(); }
  kit::Error Fail(const std::vector<fset::spec::UncommitedEntry>& e) override { return W([&] { return s_->Fail(e); }); }
  kit::Error GetObjectByPath(const std::string& p, std::optional<fset::spec::Entry>* out) override { return s_->GetObjectByPath(p, out); }
  kit::Error Insert(const std::vector<fset::spec::Entry>& e) override { return s_->Insert(e); }
  bool IsValid() override { return s_->IsValid(); }
  kit::Error ReInit() override { return s_->ReInit(); }
  kit::Error ResetBlobFileChecksum(const fset::spec::ResetBlobParams& p) override { return s_->ResetBlobFileChecksum(p); }
  kit::Error Delete(const std::vector<fset::spec::Entry>& e) override { return W([&] { return s_->Delete(e); }); }
  kit::Error DeleteFailed(const std::vector<fset::spec::UncommitedEntry>& e) override { return W([&] { return s_->DeleteFailed(e); }); }
  kit::Error Done(const std::vector<fset::spec::Entry>& e) override { return W([&] { return s_->Done(e); }); }
  kit::Error GetStats(types::FsetStats* out) override { return s_->GetStats(out); }
  kit::Error ListByFileID(const std::string& id, std::vector<fset::spec::Entry>* out) override { return s_->ListByFileID(id, out); }
  kit::Error ListDir(const std::string& f, std::unique_ptr<fset::spec::Iterator>* out) override {
    if (auto e = s_->ListDir(f, out)) return e;
    if (rowsErr && f == failRowsOf) *out = std::make_unique<failingRows>(std::move(*out), rowsErr);
    return nullptr;
  }
  kit::Error ListFailed(std::unique_ptr<fset::spec::UncommitedEntryIterator>* out) override { return s_->ListFailed(out); }
  kit::Error ListInFlight(std::vector<fset::spec::UncommitedEntry>* out) override { return s_->ListInFlight(out); }

 private:
  struct failingRows : fset::spec::Iterator {
    failingRows(std::unique_ptr<fset::spec::Iterator> in, kit::Error err) : in(std::move(in)), err(std::move(err)) {}
    kit::Error Get(std::optional<fset::spec::Entry>* out) override { return ++reads == 2 ? err : in->Get(out); }
    void Incr() override { in->Incr(); }
    std::unique_ptr<fset::spec::Iterator> in;
    kit::Error err;
    int reads = 0;
  };
  template <class F>
  kit::Error W(F f) {
    if (failWith) {
      int left = failAfterWrites.load();
      if (left <= 0) return failWith;
      failAfterWrites.store(left - 1);
    }
    return f();
  }
  std::shared_ptr<fset::spec::Fset> s_;
};

class ScreenerTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(P("src"));
    std::filesystem::create_directories(P("cfg"));
    set.Name = "set1";
    set.SourcePath = P("src");
    set.IOPath = P("src");
    set.DestPath = "/dest";
    log = std::make_shared<svctest::CapturingLogger>();
    missed = logger::NewMissedFileLogger(dir_, "missed.log", logger::kBackupLog, {});
    skipped = logger::NewMissedFileLogger(dir_, "skipped.log", logger::kBackupLog, {});
    checker = std::make_shared<svctest::FakeConflictChecker>();
    progress = std::make_shared<RecordingProgress>();
    snap = std::make_shared<TestSnapInfo>();
    mime = std::make_shared<svctest::RecordingMimeDetector>();
    fileSync = std::make_shared<svctest::RecordingFileSync>();
  }
  void TearDown() override {
    s.reset();
    if (smap) smap->Close();
    TempDirTest::TearDown();
  }

  // Parameters of a live set over the temporary source folder.
  spec::Params BaseParams() {
    entry = std::make_shared<TestFsetEntry>(set);
    entry->deleted = deleted;
    entry->sourceChanged = sourceChanged;
    auto meta = std::make_shared<metaio::refMetaIoHandler>();
    meta->fs = std::make_shared<linuxfs::LinuxFS>();
    meta->fset = std::make_shared<types::Fset>(set);
    auto f = halvo::NewFilter(log, set.SourcePath, {}, rule);
    EXPECT_TRUE(f.ok());
    spec::Params p;
    p.MetaHandle = meta;
    p.FilterHandle = f.ok() ? std::shared_ptr<filter::Filter>(std::move(*f)) : nullptr;
    p.SnapInfo = snap;
    p.MLogger = missed;
    p.SkipFileLogger = skipped;
    p.Logger = log;
    p.ProgressLogger = progress;
    p.Fset = entry;
    p.ConflictChecker = checker;
    p.ConfigDirPath = P("cfg");
    p.JobID = 7;
    p.FileSyncLogger = fileSync;
    return p;
  }

  // Builds the screener; the state map it opened is kept for the test.
  void Build(spec::Params p) {
    params = p;
    auto r = getScreenerObj(&params, false);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    s = std::static_pointer_cast<refScreener>(*r);
    if (!p.Smap) smap = s->smap;
    w = s->walker.get();
  }
  void Build() { Build(BaseParams()); }

  // Only the batcher of the walk proper, for tests that send items themselves.
  void StartBatcher() {
    w->startTime.store(std::chrono::duration_cast<std::chrono::seconds>(kit::Now().time_since_epoch()).count());
    ASSERT_FALSE(w->startBatcher());
  }

  // Makes the real state map and hands a failing wrapper over it to the screener.
  std::shared_ptr<FailingSmap> BuildFailing() {
    std::shared_ptr<fset::spec::Fset> real;
    EXPECT_FALSE(fset::New(log, {P("cfg"), set.Name, 4, progress, false}, &real));
    smap = real;
    auto fs = std::make_shared<FailingSmap>(real);
    auto p = BaseParams();
    p.Smap = fs;
    Build(p);
    return fs;
  }

  static spec::ItemPtr MakeItem(const std::string& path, types::ObjType t = types::ObjType::RegularFile,
                                types::ChType ch = types::ChType::Added, uint64_t size = 10) {
    auto i = std::make_shared<spec::Item>();
    i->RelativePath = path;
    i->ObjType = t;
    i->ChType = ch;
    i->Stat.Size = size;
    i->Stat.MTime = 1700000000;
    i->DataChDetector = "d:" + path;
    i->MetaChDetector = "m:" + path;
    return i;
  }

  // One backup: the walk driven to its end by the backup-job driver. The
  // idle timer is moved on only once the batcher stopped taking items, so
  // batches stay large while items stream (it changes batch sizes, never
  // results).
  svctest::ScreenerDriver::Report Drive(svctest::ScreenerDriver::Outcome outcome = nullptr) {
    std::atomic<bool> done{false};
    std::thread pump([&] {
      while (!done.load()) {
        const uint64_t taken = w->itemsTaken.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (w->itemsTaken.load() != taken || w->itemCh.Len() != 0) continue;
        if (clock.fc->AwaitPending(1, std::chrono::milliseconds(5))) clock.fc->Advance(std::chrono::seconds(2));
      }
    });
    s->Walk();
    svctest::ScreenerDriver driver(*s, 200, std::move(outcome));
    auto r = driver.Run();
    w->joinThreads();
    done = true;
    pump.join();
    return r;
  }
  // "type:change:path" of every item, in hand-out order.
  static std::vector<std::string> Seen(const svctest::ScreenerDriver::Report& r) {
    std::vector<std::string> v;
    for (const auto& i : r.items) {
      v.push_back(std::string(types::String(i->ObjType)) + ":" + std::string(types::String(i->ChType)) + ":" +
                  i->RelativePath);
    }
    return v;
  }
  void Touch(const std::string& rel, const std::string& content = "x") {
    std::filesystem::create_directories(std::filesystem::path(P("src/" + rel)).parent_path());
    std::ofstream(P("src/" + rel), std::ios::binary) << content;
  }
  // Ends the screener and closes the state map it opened.
  void Close() {
    s.reset();
    if (smap) smap->Close();
  }

  std::vector<fset::spec::UncommitedEntry> InFlight() {
    std::vector<fset::spec::UncommitedEntry> v;
    EXPECT_FALSE(smap->ListInFlight(&v));
    return v;
  }
  std::vector<fset::spec::UncommitedEntry> Failed() {
    std::unique_ptr<fset::spec::UncommitedEntryIterator> it;
    std::vector<fset::spec::UncommitedEntry> v;
    EXPECT_FALSE(smap->ListFailed(&it));
    for (;;) {
      std::optional<fset::spec::UncommitedEntry> e;
      EXPECT_FALSE(it->Get(&e));
      if (!e) break;
      v.push_back(*e);
      it->Incr();
    }
    return v;
  }
  std::optional<fset::spec::Entry> Row(const std::string& path) {
    std::optional<fset::spec::Entry> e;
    EXPECT_FALSE(smap->GetObjectByPath(path, &e));
    return e;
  }

  svctest::FakeClockScope clock;
  types::Fset set;
  types::ContentRule rule;
  bool deleted = false;
  bool sourceChanged = false;
  std::shared_ptr<svctest::CapturingLogger> log;
  std::shared_ptr<logger::MissedFile> missed, skipped;
  std::shared_ptr<svctest::FakeConflictChecker> checker;
  std::shared_ptr<RecordingProgress> progress;
  std::shared_ptr<TestSnapInfo> snap;
  std::shared_ptr<svctest::RecordingMimeDetector> mime;
  std::shared_ptr<svctest::RecordingFileSync> fileSync;
  std::shared_ptr<TestFsetEntry> entry;
  spec::Params params;
  std::shared_ptr<fset::spec::Fset> smap;
  std::shared_ptr<refScreener> s;
  refWalk* w = nullptr;
};

}  // namespace screener::testing
