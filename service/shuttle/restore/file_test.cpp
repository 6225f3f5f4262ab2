// File restore and the block writers, on real files through the real write
// handler, with the scripted engine playing the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <sstream>

#include "errors/errors.h"
#include "fs/linuxfs.h"
#include "kit/clock.h"
#include "restore/file.h"
#include "statlib/statlib.h"
#include "svcerror/fs_error.h"
#include "svctest/capturing_logger.h"
#include "svctest/recording_write_handler.h"
#include "svctest/scripted_engine.h"
#include "svctest/temp_dir.h"
#include "utils/statattr.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint64_t MiB = 1 << 20;

class Progress : public logger::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

class Missed : public logger::MissedFileView {
 public:
  kit::Error Close() override { return nullptr; }
  kit::Error Log(const std::string& path, const std::string& size, const kit::Error& err) override {
    std::lock_guard l(mu_);
    lines.push_back(path + " " + size + " " + (err ? err.Text() : ""));
    return nullptr;
  }
  kit::Error Message(const std::string&) override { return nullptr; }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines;
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

// Puts every fsync into the engine's journal, so the order of fsyncs and
// confirmations shows in one list, and can shorten chosen writes.
class SyncJournal : public dataio::WriteHandler {
 public:
  SyncJournal(std::shared_ptr<dataio::WriteHandler> inner, std::shared_ptr<svctest::ScriptedEngine> e)
      : inner_(std::move(inner)), e_(std::move(e)) {}
  kit::Result<std::shared_ptr<dataio::RestoreFile>> Prepare(const dataio::RestoreObjParams& p) override {
    auto h = inner_->Prepare(p);
    if (!h.ok()) return h.error();
    return std::shared_ptr<dataio::RestoreFile>(std::make_shared<Handle>(this, p.Path, *h));
  }
  std::atomic<int64_t> shortAt{-1};  // the write at this offset writes one byte less

 private:
  class Handle : public dataio::RestoreFileV2 {
   public:
    Handle(SyncJournal* j, std::string path, std::shared_ptr<dataio::RestoreFile> in)
        : j_(j), path_(std::move(path)), in_(std::move(in)) {}
    kit::Error Commit(const kit::Error& e) override { return in_->Commit(e); }
    kit::Error SetStatAndAttr(const types::Stat* s, const types::ActiveAttr* a, const kit::Bytes& u) override {
      return in_->SetStatAndAttr(s, a, u);
    }
    kit::Error Sync() override {
      (void)j_->e_->Enter("Sync", path_);
      return in_->Sync();
    }
    fs::Ret<uint64_t> WriteAt(std::span<const char> d, uint64_t off) override {
      if (j_->shortAt.load() == static_cast<int64_t>(off) && !d.empty()) d = d.first(d.size() - 1);
      return in_->WriteAt(d, off);
    }
    kit::Error WriteSpecial(const kit::Bytes& p) override { return in_->WriteSpecial(p); }
    kit::Result<kit::Bytes> GetCtx() override {
      if (auto* v2 = dynamic_cast<dataio::RestoreFileV2*>(in_.get())) return v2->GetCtx();
      return dataio::ErrNotImplemented();
    }
    kit::Error SetXAttrs(const kit::Bytes& x) override {
      if (auto* v2 = dynamic_cast<dataio::RestoreFileV2*>(in_.get())) return v2->SetXAttrs(x);
      return nullptr;
    }

   private:
    SyncJournal* j_;
    std::string path_;
    std::shared_ptr<dataio::RestoreFile> in_;
  };
  std::shared_ptr<dataio::WriteHandler> inner_;
  std::shared_ptr<svctest::ScriptedEngine> e_;
};

// The write size for one path; the block size for the others.
class FixedWriteSize : public spec::FileWriterConfig {
 public:
  explicit FixedWriteSize(uint32_t n, std::string path = "") : n_(n), path_(std::move(path)) {}
  kit::Result<uint32_t> GetWriteSize(const spec::FileWriterConfigParams& p) override {
    return path_.empty() || p.Path == path_ ? n_ : p.BlockSize;
  }

 private:
  uint32_t n_;
  std::string path_;
};

std::string statAttr(uint8_t type) {
  spec::StatAttr a;
  a.ObjType = type;
  return *utils::MarshalStatAttr(a, spec::StatAttrV1);
}

// Content with a recognisable byte per position; no block is all zero.
std::string content(uint64_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 23);
  return s;
}

svctest::FixtureNode regular(svctest::FixtureNode n) {
  n.statAttr = statAttr(1);
  n.attrs = svctest::StoredAttrs(1700000000LL * 1000000000LL, 0644);
  n.attrs["e"] = statlib::MarshalACLv3(fs::UnixACL{S_IFREG | 0644, ::getuid(), ::getgid()})->str();
  n.attrs["f"] = std::string(1, static_cast<char>(statlib::kACLVersion3));
  n.mtime = 1700000000;
  return n;
}

struct Options {
  spec::AttrApplicationStage stage = spec::AfterDataRestore;
  spec::RestoreOrdering ordering = spec::Unordered;
  uint32_t workers = 0;
  bool skipDiskFull = false;
  std::shared_ptr<spec::FileWriterConfig> writeSize;
};

class FileRestore : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    engine_ = std::make_shared<svctest::ScriptedEngine>();
    prev_ = restore::NewRead;
    restore::NewRead = [e = engine_](const lumarc::ReadParams& p) { return e->NewRead(p); };
    std::filesystem::create_directories(P("R/d"));
  }
  void TearDown() override {
    if (job_) job_->Close();
    restore::NewRead = prev_;
    TempDirTest::TearDown();
  }
  // Starts over within one test: a fresh engine, write handler, missed-file list and job.
  void restart() {
    TearDown();
    SetUp();
    job_ = nullptr;
    missed_ = std::make_shared<Missed>();
  }
  std::shared_ptr<restore::restoreJob> job(const Options& o = {}) {
    dataio::WriteConfig c;
    c.BaseDirMap = {{"/d", P("R")}};
    c.RestorePaths = {"/d"};
    auto real = dataio::NewWriteHandler(std::make_shared<linuxfs::LinuxFS>(), log_, c);
    EXPECT_TRUE(real.ok()) << real.error().Text();
    wh_ = std::make_shared<svctest::RecordingWriteHandler>(*real);
    sj_ = std::make_shared<SyncJournal>(wh_, engine_);
    restore::Params p;
    p.Host = "https://127.0.0.1:1";
    p.StorageID = 4;
    p.CSetID = 5;
    p.SnapshotID = "snap-1";
    p.TenantID = "t";
    p.SessionID = "s";
    p.RefreshToken = "r";
    p.StdoutLogger = true;
    p.JobID = 1;
    p.MemLimit = 100;
    p.WorkloadType = spec::WorkloadEndPoint;
    p.WriteHandler = sj_;
    p.RestorePaths = std::vector<std::string>{"/d"};
    p.MLogger = missed_;
    p.ProgressLogger = std::make_shared<Progress>();
    p.Logger = log_;
    p.Ctx = kit::Context::Background();
    p.SkipAbortOnDiskSpaceFullError = o.skipDiskFull;
    p.AttrApplicationStage = o.stage;
    p.FileWriterWorkerCount = o.workers;
    auto j = restore::NewRestoreJob(p);
    EXPECT_TRUE(j.ok()) << j.error().Text();
    job_ = j.ok() ? std::dynamic_pointer_cast<restore::restoreJob>(*j) : nullptr;
    // Ordered writing is set on the record: the parameters allow it only with
    // stats before the data, which the real handler applies to the target
    // (there is none before the commit).
    if (job_ && o.ordering == spec::BlockOrdered) {
      job_->ordering = spec::BlockOrdered;
      job_->fileWriterConfigHandler = o.writeSize;
    }
    return job_;
  }
  // Restores the file objects below /d, one after the other.
  void run(std::vector<svctest::FixtureNode> files, const Options& o = {}) {
    engine_->SetTree(svctest::Folder("/", {svctest::Folder("/d", std::move(files))}));
    if (!job_) {
      ASSERT_TRUE(job(o));
    }
    auto root = job_->restoreOp()->Start({});
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    auto d = root_->NextObject();
    ASSERT_TRUE(d.Value);
    folder_ = std::move(d.Value);
    for (;;) {
      auto f = folder_->NextObject();
      ASSERT_FALSE(f.Err);
      if (f.Done) break;
      auto item = std::make_shared<restore::file>(job_, std::move(f.Value));
      EXPECT_FALSE(item->Process(kit::Context::Background()));
    }
  }
  std::string onDisk(const std::string& name) {
    std::ifstream in(P("R/d/" + name), std::ios::binary);
    if (!in) return "<absent>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Calls of the given kinds, "Sync" and "CleanupAndCheckpoint" shortened.
  std::vector<std::string> trace(const std::string& path, std::vector<std::string> calls = {"Sync", "CleanupAndCheckpoint"}) {
    std::vector<std::string> out;
    for (const auto& e : engine_->Journal()) {
      if (e.path != path || std::find(calls.begin(), calls.end(), e.call) == calls.end()) continue;
      if (e.call == "CleanupAndCheckpoint") {
        out.push_back(e.flag ? "CC!" : "CC");
      } else if (e.call == "Done") {
        out.push_back(e.flag ? "Done!" : "Done");
      } else {
        out.push_back(e.call);
      }
    }
    return out;
  }
  // Every block handed out is confirmed once, every file once.
  void expectConfirmedOnce(const std::string& path, size_t blocks) {
    std::map<int64_t, int> cc;
    for (const auto& e : engine_->JournalOf("CleanupAndCheckpoint")) {
      if (e.path == path) cc[e.value]++;
    }
    EXPECT_EQ(cc.size(), blocks) << path;
    for (auto [off, n] : cc) EXPECT_EQ(n, 1) << path << " at " << off;
    int done = 0;
    for (const auto& e : engine_->JournalOf("Done")) done += e.path == path;
    EXPECT_EQ(done, 1) << path;
  }
  std::vector<bool> flags(const std::string& path) {
    std::vector<bool> out;
    for (const auto& e : engine_->JournalOf("CleanupAndCheckpoint")) {
      if (e.path == path) out.push_back(e.flag);
    }
    return out;
  }
  bool doneFlag(const std::string& path) {
    for (const auto& e : engine_->JournalOf("Done")) {
      if (e.path == path) return e.flag;
    }
    return false;
  }

 public:
  std::shared_ptr<svctest::ScriptedEngine> engine_;
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
  std::shared_ptr<Missed> missed_ = std::make_shared<Missed>();
  std::shared_ptr<svctest::RecordingWriteHandler> wh_;
  std::shared_ptr<SyncJournal> sj_;
  std::shared_ptr<restore::restoreJob> job_;
  std::unique_ptr<lumarc::ObjectDataOp> root_, folder_;
  restore::NewReadFunc prev_;
};

std::vector<std::string> batches(std::vector<int> sizes) {
  std::vector<std::string> out;
  for (int n : sizes) {
    out.push_back("Sync");
    for (int i = 0; i < n; ++i) out.push_back("CC");
  }
  return out;
}

TEST_F(FileRestore, UnorderedFlushesAtThresholdsBeforeConfirming) {
  // A clock that never moves: on a loaded machine two seconds between blocks would
  // add an idle flush to the batches this test counts.
  auto fc = std::make_shared<kit::FakeClock>();
  struct ClockBack {
    std::shared_ptr<kit::Clock> prev;
    ~ClockBack() { kit::SetClock(prev); }
  } back{kit::SetClock(fc)};
  std::string f1 = content(10 * MiB, 'a'), f4 = content(40 * MiB, 'b'), small = content(3 * 65536, 'c');
  run({regular(svctest::File("/d/f1", f1, "File1M", MiB)), regular(svctest::File("/d/f4", f4, "File4M", 4 * MiB)),
       regular(svctest::File("/d/small", small, "File64K", 65536))});
  EXPECT_EQ(trace("/d/f1"), batches({4, 4, 2}));
  EXPECT_EQ(trace("/d/f4"), batches({4, 4, 2}));
  EXPECT_EQ(trace("/d/small"), batches({3}));
  EXPECT_TRUE(onDisk("f1") == f1) << "f1: " << onDisk("f1").size() << " bytes";
  EXPECT_TRUE(onDisk("f4") == f4) << "f4: " << onDisk("f4").size() << " bytes";
  EXPECT_TRUE(onDisk("small") == small) << "small: " << onDisk("small").size() << " bytes";
  for (const char* p : {"/d/f1", "/d/f4", "/d/small"}) {
    EXPECT_FALSE(doneFlag(p));
    expectConfirmedOnce(p, std::string(p) == "/d/f1" ? 10 : std::string(p) == "/d/f4" ? 10 : 3);
  }
  EXPECT_THAT(missed_->Lines(), IsEmpty());
  for (auto& l : log_->Texts()) if (l.rfind("error", 0) == 0) ADD_FAILURE() << l;
  EXPECT_EQ(job_->stats.RestoredFile.load(), 3u);
  EXPECT_EQ(job_->stats.RestoredData.load(), 50 * MiB + 3 * 65536);
  // Done of each file comes after its last confirmation.
  EXPECT_EQ(trace("/d/small", {"CleanupAndCheckpoint", "Done"}).back(), "Done");
}

// A file of one block is written, fsynced and confirmed on the file's own
// thread: the fsync comes before the confirmation, a failed fsync confirms
// the block as failed, and an abort refuses the block.
TEST_F(FileRestore, OneBlockFileIsSyncedBeforeItsConfirmation) {
  struct Case {
    const char* name;
    std::function<void(FileRestore&)> setup;
    std::vector<std::string> trace;
    const char* missed;  // null: restored
  };
  std::vector<Case> cases = {
      {"whole", [](FileRestore&) {}, {"Sync", "CC", "Done"}, nullptr},
      {"fsync failure", [](FileRestore& t) { t.wh_->Fail("Sync", kit::New("fsync failed"), "/d/one"); },
       {"Sync", "CC!", "Done!"}, "failed to restore file: fsync failed"},
      {"aborted", [](FileRestore& t) { t.job_->Abort(); }, {"CC!", "Done!"}, "block not written: restore aborted"},
  };
  std::string data = content(40000, 'z');
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_TRUE(job(Options{}));
    c.setup(*this);
    run({regular(svctest::File("/d/one", data, "File1M", MiB))});
    EXPECT_EQ(trace("/d/one", {"Sync", "CleanupAndCheckpoint", "Done"}), c.trace);
    expectConfirmedOnce("/d/one", 1);
    if (c.missed) {
      ASSERT_EQ(missed_->Lines().size(), 1u);
      EXPECT_THAT(missed_->Lines()[0], HasSubstr(c.missed));
      EXPECT_EQ(onDisk("one"), "<absent>");
    } else {
      EXPECT_THAT(missed_->Lines(), IsEmpty());
      EXPECT_TRUE(onDisk("one") == data);
      EXPECT_EQ(job_->stats.RestoredFile.load(), 1u);
    }
  }
}

TEST_F(FileRestore, IdleFlushAfterTwoSeconds) {
  auto fc = std::make_shared<kit::FakeClock>();
  auto prev = kit::SetClock(fc);
  std::string data = content(2 * 65536);
  ASSERT_TRUE(job());
  // The engine holds back the second block; the first is flushed on idle.
  engine_->Script("NextBlock", {.err = {}, .delay = {}, .hold = false, .times = 1});
  engine_->Script("NextBlock", {.err = {}, .delay = {}, .hold = true, .times = 1});
  std::thread t([&] { run({regular(svctest::File("/d/f", data))}); });
  ASSERT_TRUE(engine_->AwaitHeld("NextBlock"));
  bool flushed = false;
  // Bounded in real time: the routine re-arms its timer at once, so without
  // the pause the loop could end before the block task has run.
  for (int i = 0; i < 400 && !flushed; ++i) {
    if (fc->AwaitPending(1, std::chrono::milliseconds(20))) fc->Advance(std::chrono::seconds(2));
    flushed = trace("/d/f") == batches({1});
    if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(flushed) << ::testing::PrintToString(trace("/d/f"));
  EXPECT_TRUE(log_->Contains("No blocks received in last 2 seconds, force flushing"));
  engine_->Release("NextBlock");
  t.join();
  EXPECT_EQ(trace("/d/f"), batches({1, 1}));
  EXPECT_TRUE(onDisk("f") == data) << "f: " << onDisk("f").size() << " bytes";
  kit::SetClock(prev);
}

kit::Error diskFull() { return errors::NewFsError(kit::NewPathError("write", "/x", ENOSPC), 28); }

TEST_F(FileRestore, FailuresConfirmAsFailedAndMissTheFile) {
  struct Case {
    const char* name;
    std::function<void(FileRestore&, svctest::FixtureNode&)> setup;
    bool skipDiskFull;
    int trueFlags;  // -1: all
    const char* missed;
    bool jobAbort;
  };
  std::vector<Case> cases = {
      {"write error", [](FileRestore& t, svctest::FixtureNode&) { t.wh_->Fail("WriteAt", kit::New("io failure"), "/d/f", 1); },
       false, 1, "failed to restore file: io failure", false},
      {"short write", [](FileRestore& t, svctest::FixtureNode&) { t.sj_->shortAt = 65536; }, false, 1,
       "failed to restore file: write size is not same as buffer size", false},
      {"fsync failure", [](FileRestore& t, svctest::FixtureNode&) { t.wh_->Fail("Sync", kit::New("fsync failed"), "/d/f"); },
       false, -1, "failed to restore file: fsync failed", false},
      {"unknown kind", [](FileRestore&, svctest::FixtureNode& n) { n.blocks[1].type = "Bag"; }, false, 1,
       "failed to restore file: invalid block type 'Bag' found", false},
      {"disk full", [](FileRestore& t, svctest::FixtureNode&) { t.wh_->Fail("WriteAt", diskFull(), "/d/f", 1); }, false,
       1, "failed to restore file: no space left on device", true},
      {"disk full, skip set", [](FileRestore& t, svctest::FixtureNode&) { t.wh_->Fail("WriteAt", diskFull(), "/d/f", 1); },
       true, 1, "failed to restore file: no space left on device", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    Options o;
    o.skipDiskFull = c.skipDiskFull;
    ASSERT_TRUE(job(o));
    auto n = regular(svctest::File("/d/f", content(4 * 65536)));
    c.setup(*this, n);
    run({n});
    auto fl = flags("/d/f");
    int trues = static_cast<int>(std::count(fl.begin(), fl.end(), true));
    EXPECT_EQ(trues, c.trueFlags < 0 ? 4 : c.trueFlags);
    expectConfirmedOnce("/d/f", 4);
    EXPECT_TRUE(doneFlag("/d/f"));
    EXPECT_THAT(missed_->Lines(), ElementsAre(std::string("/d/f 262144 ") + c.missed));
    EXPECT_EQ(job_->stats.RestoreMissed.load(), 1u);
    EXPECT_EQ(job_->stats.RestoredFile.load(), 0u);
    EXPECT_EQ(onDisk("f"), "<absent>");
    EXPECT_FALSE(std::filesystem::exists(P("R/d/f.restored")));
    auto je = errors::AsJobError(job_->jobErr());
    EXPECT_EQ(je != nullptr, c.jobAbort);
    if (je) {
      EXPECT_TRUE(je->IsNoSpaceLeft());
      EXPECT_TRUE(je->IsAbortable());
    }
    EXPECT_EQ(engine_->JournalOf("Abort").size(), c.jobAbort ? 1u : 0u);
  }
}

TEST_F(FileRestore, BlockRefusedOnAbortMissesTheFile) {
  Options o;
  o.workers = 1;
  ASSERT_TRUE(job(o));
  // The only writer is stuck on the first block until the job is aborted, so
  // the queue fills and later blocks meet the abort.
  engine_->Script("FreeMem", {.err = {}, .delay = {}, .hold = true, .times = 1});
  std::string data = content(8 * 65536);
  std::thread t([&] { run({regular(svctest::File("/d/f", data))}); });
  ASSERT_TRUE(engine_->AwaitHeld("FreeMem"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  job_->Abort();
  // The writer stays stuck until the last block has met the abort.
  auto lastMet = [&] {
    for (const auto& e : engine_->JournalOf("CleanupAndCheckpoint")) {
      if (e.value == 7 * 65536) return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !lastMet(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(lastMet());
  engine_->Release("FreeMem");
  t.join();
  expectConfirmedOnce("/d/f", 8);
  for (const auto& e : engine_->JournalOf("CleanupAndCheckpoint")) {
    EXPECT_TRUE(e.value != 7 * 65536 || e.flag);  // the last block was refused
  }
  EXPECT_TRUE(doneFlag("/d/f"));
  ASSERT_EQ(missed_->Lines().size(), 1u);
  EXPECT_THAT(missed_->Lines()[0], HasSubstr("block not written: restore aborted"));
  EXPECT_EQ(onDisk("f"), "<absent>");
}
Options ordered(std::shared_ptr<spec::FileWriterConfig> ws = nullptr) {
  Options o;
  o.ordering = spec::BlockOrdered;
  o.writeSize = std::move(ws);
  return o;
}

TEST_F(FileRestore, OrderedDirectWriterRefusesAGapAndDrainsTheRest) {
  auto n = regular(svctest::File("/d/o", content(6 * MiB), "File1M", MiB));
  n.blocks.erase(n.blocks.begin() + 3);  // 3 MiB missing
  run({n}, ordered());
  EXPECT_THAT(missed_->Lines(),
              ElementsAre("/d/o 6291456 failed to restore file: non-contiguous block: expected offset 3145728, got "
                          "4194304"));
  EXPECT_EQ(flags("/d/o"), std::vector<bool>(5, true));
  expectConfirmedOnce("/d/o", 5);
  EXPECT_TRUE(doneFlag("/d/o"));
  EXPECT_EQ(onDisk("o"), "<absent>");
  EXPECT_TRUE(log_->Contains("non-contiguous block: expected offset 3145728, got 4194304"));
}

TEST_F(FileRestore, OrderedAccumulatorWritesGroupsAndSyncsBeforeConfirming) {
  std::string data = content(5 * MiB);
  run({regular(svctest::File("/d/a", data, "File1M", MiB))}, ordered(std::make_shared<FixedWriteSize>(3 * MiB)));
  std::vector<std::pair<uint64_t, size_t>> writes;
  for (const auto& c : wh_->CallsOf("WriteAt")) writes.emplace_back(c.offset, c.data.size());
  EXPECT_THAT(writes, ElementsAre(std::pair<uint64_t, size_t>{0, 3 * MiB}, std::pair<uint64_t, size_t>{3 * MiB, 2 * MiB}));
  EXPECT_EQ(trace("/d/a"), batches({5}));
  EXPECT_TRUE(onDisk("a") == data);
  EXPECT_FALSE(doneFlag("/d/a"));
  EXPECT_THAT(missed_->Lines(), IsEmpty());
  // The same through the direct writer: one fsync per 4 MiB and at the end.
  std::string big = content(6 * MiB, 'k');
  job_->fileWriterConfigHandler = nullptr;
  run({regular(svctest::File("/d/b", big, "File1M", MiB))});
  EXPECT_EQ(trace("/d/b"), batches({4, 2}));
  EXPECT_TRUE(onDisk("b") == big);
}

TEST_F(FileRestore, OrderedBadInputFailsThatFileOnly) {
  struct Case {
    const char* name;
    uint32_t writeSize;  // 0: the block size
    bool zeroLength;
    const char* missed;
  };
  for (const Case& c : {Case{"below block size", 512 * 1024, false,
                             "custom write size (524288) is less than block size (1048576)"},
                        Case{"not a multiple", 3 * MiB / 2, false,
                             "custom write size (1572864) is not a multiple of block size (1048576)"},
                        Case{"zero length", 0, true, "zero length block found in sequential restore, block 1048576"}}) {
    SCOPED_TRACE(c.name);
    restart();
    auto n = regular(svctest::File("/d/z", content(3 * MiB), "File1M", MiB));
    if (c.zeroLength) n.blocks[1].length = 0;
    run({n, regular(svctest::File("/d/ok", content(2 * MiB), "File1M", MiB))},
        ordered(c.writeSize ? std::make_shared<FixedWriteSize>(c.writeSize, "/d/z") : nullptr));
    EXPECT_THAT(missed_->Lines(), ElementsAre(std::string("/d/z 3145728 failed to restore file: ") + c.missed));
    EXPECT_EQ(flags("/d/z"), std::vector<bool>(3, true));
    expectConfirmedOnce("/d/z", 3);
    EXPECT_TRUE(doneFlag("/d/z"));
    EXPECT_EQ(onDisk("z"), "<absent>");
    // Nothing written past the failure.
    for (const auto& w : wh_->CallsOf("WriteAt")) EXPECT_TRUE(w.path != "/d/z" || w.offset < MiB);
    EXPECT_EQ(job_->stats.RestoredFile.load(), 1u);
    EXPECT_FALSE(job_->jobErr());
  }
}

// Calls on the handle, repeated ones folded.
std::vector<std::string> folded(const std::vector<std::string>& t) {
  std::vector<std::string> out;
  for (const auto& s : t) {
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

TEST_F(FileRestore, CallOrderOfBothStages) {
  std::vector<std::string> calls = {"Prepare", "SetStatAndAttr", "SetXAttrs", "WriteAt", "Sync", "Commit"};
  auto n = regular(svctest::File("/d/v", content(2 * 65536)));
  run({n});
  EXPECT_THAT(folded(wh_->Trace(calls)),
              ElementsAre("Prepare /d/v", "WriteAt /d/v", "Sync /d/v", "Commit /d/v", "SetStatAndAttr /d/v"));
  // The missed-file list stays: the check below covers both runs.
  TearDown();
  SetUp();
  job_ = nullptr;
  Options o;
  o.stage = spec::BeforeDataRestore;
  run({n}, o);
  EXPECT_THAT(folded(wh_->Trace(calls)),
              ElementsAre("Prepare /d/v", "SetStatAndAttr /d/v", "WriteAt /d/v", "Sync /d/v", "Commit /d/v"));
  // The real handler keeps stats given before the data and applies them at
  // the commit, after the last write: the file is whole and keeps its time.
  EXPECT_THAT(missed_->Lines(), IsEmpty());
  EXPECT_EQ(trace("/d/v", {"Done"}), std::vector<std::string>{"Done"});
  EXPECT_TRUE(onDisk("v") == content(2 * 65536));
  struct stat st {};
  ASSERT_EQ(::stat(P("R/d/v").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FileRestore, FileKinds) {
  std::string blob = content(70000, 'q');
  auto b = regular(svctest::Blob("/d/blob", blob));
  auto two = regular(svctest::Blob("/d/two", "abc"));
  two.blocks.push_back({"Block", 3, 2, "de"});
  two.size = 3;
  auto bad = regular(svctest::File("/d/bad", content(65536), "File2M"));
  auto empty = regular(svctest::File("/d/empty", "", "File1M", MiB));
  auto sparse = regular(svctest::File("/d/sparse", content(3 * 65536), "File64K"));
  sparse.blocks[1] = {"Zero", 65536, 65536, ""};
  sparse.blocks[2] = {"Sparse", 2 * 65536, 65536, ""};
  run({b, two, bad, empty, sparse}, ordered());
  EXPECT_TRUE(onDisk("blob") == blob);
  EXPECT_EQ(trace("/d/blob", {"Sync", "CleanupAndCheckpoint", "Commit", "Done"}),
            (std::vector<std::string>{"Sync", "CC", "Done"}));  // the blob's block after the commit
  EXPECT_FALSE(doneFlag("/d/blob"));
  EXPECT_EQ(flags("/d/two"), (std::vector<bool>{true, true}));
  EXPECT_TRUE(doneFlag("/d/two"));
  EXPECT_EQ(onDisk("two"), "<absent>");
  EXPECT_EQ(flags("/d/bad"), std::vector<bool>{true});
  EXPECT_TRUE(doneFlag("/d/bad"));
  EXPECT_EQ(onDisk("empty"), "");
  EXPECT_FALSE(doneFlag("/d/empty"));
  std::string want = content(3 * 65536).substr(0, 65536) + std::string(2 * 65536, '\0');
  EXPECT_TRUE(onDisk("sparse") == want);
  EXPECT_THAT(missed_->Lines(), ElementsAre("/d/two 3 failed to restore file: more than one block found for file",
                                            "/d/bad 65536 invalid file sync method"));
  for (const char* p : {"/d/blob", "/d/empty"}) expectConfirmedOnce(p, std::string(p) == "/d/blob" ? 1 : 0);
  expectConfirmedOnce("/d/two", 2);
}

TEST_F(FileRestore, SpecialFiles) {
  auto link = svctest::Special("/d/link", "target/of/link", svctest::StoredAttrs(1700000000LL * 1000000000LL));
  link.statAttr = statAttr(8);
  auto fifo = svctest::Special("/d/fifo", "", svctest::StoredAttrs(1700000000LL * 1000000000LL));
  fifo.statAttr = statAttr(7);
  auto bare = svctest::Special("/d/bare", "", svctest::StoredAttrs(1700000000LL * 1000000000LL));
  bare.attrs.erase("i");
  bare.statAttr = statAttr(8);
  run({link, fifo, bare});
  std::vector<std::string> specials;
  for (const auto& c : wh_->CallsOf("WriteSpecial")) specials.push_back(c.path + "=" + c.data);
  EXPECT_THAT(specials, ElementsAre("/d/link=target/of/link", "/d/fifo="));
  EXPECT_EQ(std::filesystem::read_symlink(P("R/d/link")).string(), "target/of/link");
  EXPECT_TRUE(std::filesystem::is_fifo(P("R/d/fifo")));
  // A link without data writes nothing and fails nothing here; the real
  // handler then has no link to put in place, which fails its commit.
  ASSERT_EQ(missed_->Lines().size(), 1u);
  EXPECT_THAT(missed_->Lines()[0], testing::StartsWith("/d/bare 0 failed to commit file: failed to rename target file"));
  EXPECT_TRUE(doneFlag("/d/bare"));
  for (const char* p : {"/d/link", "/d/fifo"}) EXPECT_FALSE(doneFlag(p)) << p;
}

TEST_F(FileRestore, AbortGivesDoneTrue) {
  ASSERT_TRUE(job());
  job_->Abort();
  run({regular(svctest::File("/d/f", content(2 * 65536)))});
  EXPECT_TRUE(doneFlag("/d/f"));
  expectConfirmedOnce("/d/f", 2);
}
TEST_F(FileRestore, ResumeCompletesFromTheTemporaryFile) {
  std::string data = content(4 * 65536, 'r');
  {
    std::ofstream tmp(P("R/d/f.restored"), std::ios::binary);
    tmp << data.substr(0, 2 * 65536);
  }
  auto n = regular(svctest::File("/d/f", data));
  n.resume = true;
  n.blocks.erase(n.blocks.begin(), n.blocks.begin() + 2);  // confirmed by the earlier run
  run({n});
  EXPECT_TRUE(onDisk("f") == data);
  EXPECT_THAT(missed_->Lines(), IsEmpty());
  EXPECT_FALSE(doneFlag("/d/f"));
  EXPECT_TRUE(wh_->CallsOf("Prepare")[0].params.IsResume);
}

// A file fails after some of its blocks were confirmed; the engine's rule is
// that Done(true) drops those block marks, so the next run sends every block
// without the resume flag. Only a crash between the commit and Done keeps them.
TEST_F(FileRestore, FailedFileAfterConfirmedBlocksIsWrittenWholeNextTime) {
  std::string data = content(6 * MiB, 'm');
  Options o;
  o.workers = 1;
  ASSERT_TRUE(job(o));
  sj_->shortAt = 5 * MiB;
  run({regular(svctest::File("/d/f", data, "File1M", MiB))});
  EXPECT_EQ(flags("/d/f"), (std::vector<bool>{false, false, false, false, false, true}));
  EXPECT_TRUE(doneFlag("/d/f"));
  EXPECT_EQ(onDisk("f"), "<absent>");
  EXPECT_FALSE(std::filesystem::exists(P("R/d/f.restored")));
  ASSERT_EQ(missed_->Lines().size(), 1u);

  // The marks were dropped: every block again, no resume flag.
  restart();
  run({regular(svctest::File("/d/f", data, "File1M", MiB))});
  EXPECT_TRUE(onDisk("f") == data);
  EXPECT_THAT(missed_->Lines(), IsEmpty());

  // A crash between the commit and Done: the marks stay, the temporary file is
  // gone, so the resumed file is missed rather than completed with a hole.
  std::filesystem::remove(P("R/d/f"));
  restart();
  auto n = regular(svctest::File("/d/f", data, "File1M", MiB));
  n.resume = true;
  n.blocks.erase(n.blocks.begin(), n.blocks.begin() + 4);
  run({n});
  ASSERT_EQ(missed_->Lines().size(), 1u);
  EXPECT_THAT(missed_->Lines()[0], HasSubstr("original file and tmp file not present in resume case"));
  EXPECT_EQ(onDisk("f"), "<absent>");
  EXPECT_EQ(flags("/d/f"), (std::vector<bool>{true, true}));
  EXPECT_TRUE(doneFlag("/d/f"));
}

// Many files and blocks at once: every block and file confirmed exactly once
// (run under TSan too).
TEST_F(FileRestore, ExactlyOnceUnderConcurrency) {
  Options o;
  o.workers = 5;
  ASSERT_TRUE(job(o));
  std::vector<svctest::FixtureNode> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(regular(svctest::File("/d/c" + std::to_string(i), content(40 * 65536, static_cast<char>('a' + i)))));
  }
  engine_->SetTree(svctest::Folder("/", {svctest::Folder("/d", files)}));
  auto root = job_->restoreOp()->Start({});
  ASSERT_TRUE(root.ok());
  auto d = (*root)->NextObject();
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    auto f = d.Value->NextObject();
    ASSERT_TRUE(f.Value);
    auto item = std::make_shared<restore::file>(job_, std::move(f.Value));
    ts.emplace_back([item] { (void)item->Process(kit::Context::Background()); });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 6; ++i) {
    std::string p = "/d/c" + std::to_string(i);
    expectConfirmedOnce(p, 40);
    EXPECT_FALSE(doneFlag(p));
    EXPECT_TRUE(onDisk("c" + std::to_string(i)) == content(40 * 65536, static_cast<char>('a' + i)));
  }
}
// The restore-wide file bound, with a model of the engine's block memory: it
// holds blocks for the first `memory` unfinished files in listing order, and
// a running file ends only once its block is held.
class ListingMemory {
 public:
  ListingMemory(int files, int memory) : done_(static_cast<size_t>(files)), memory_(memory) {}
  // Waits for the file's block, then ends the file.
  void run(int file) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held(file); });
    done_[static_cast<size_t>(file)] = true;
    ++ended_;
    cv_.notify_all();
  }
  bool allEndedWithin(std::chrono::seconds t) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return ended_ == static_cast<int>(done_.size()); });
  }

 private:
  bool held(int file) {
    int before = 0;
    for (int i = 0; i < file; ++i) before += done_[static_cast<size_t>(i)] ? 0 : 1;
    return before < memory_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> done_;
  int memory_;
  int ended_ = 0;
};

// One folder's walk: enters each of its files in order and runs it on a
// thread of its own, which leaves the bound when the file ends. `later`: the
// walk does not wait for a slot; the file leaving it starts a thread that
// goes on with the walk.
struct laterWalk {
  restore::fileBound& bound;
  ListingMemory& mem;
  std::vector<int> files;
  std::vector<std::thread>& threads;
  std::mutex& threadsMu;
  std::shared_ptr<restore::fileBound::folderShare> share = std::make_shared<restore::fileBound::folderShare>();

  static void from(std::shared_ptr<laterWalk> w, size_t i) {
    for (; i < w->files.size(); ++i) {
      auto start = [w, i] {
        std::lock_guard l(w->threadsMu);
        w->threads.emplace_back([w, i] {
          w->mem.run(w->files[i]);
          w->bound.leave(*w->share);
        });
      };
      if (!w->bound.tryEnter(*w->share, [w, i, start] {
            std::lock_guard l(w->threadsMu);
            w->threads.emplace_back([w, i, start] {
              start();
              from(w, i + 1);
            });
          }))
        return;
      start();
    }
  }
};

void walk(restore::fileBound& bound, ListingMemory& mem, const std::vector<int>& files,
          std::vector<std::thread>& threads, std::mutex& threadsMu, bool later) {
  if (later) return laterWalk::from(std::make_shared<laterWalk>(laterWalk{bound, mem, files, threads, threadsMu}), 0);
  auto share = std::make_shared<restore::fileBound::folderShare>();
  for (int f : files) {
    bound.enter(*share);
    std::lock_guard l(threadsMu);
    threads.emplace_back([&bound, &mem, share, f] {
      mem.run(f);
      bound.leave(*share);
    });
  }
}

// Joins every thread, including those started while joining.
void joinAll(std::vector<std::thread>& threads, std::mutex& threadsMu) {
  for (size_t i = 0;; ++i) {
    std::thread t;
    {
      std::lock_guard l(threadsMu);
      if (i >= threads.size()) return;
      t = std::move(threads[i]);
    }
    t.join();
  }
}

// Each case runs with walks that wait for a slot and with walks that do not.
class FileBoundWalk : public ::testing::TestWithParam<bool> {};

TEST_P(FileBoundWalk, LaterFoldersHoldingEverySlotDoNotStallTheEarliestFile) {
  // Listing order: folder A's file 0, then folder B's files 1..8. B's walk
  // takes both slots first; memory holds only file 0's block, so B's files
  // wait for A's, which must get in although the bound is full.
  restore::fileBound bound(2);
  ListingMemory mem(9, 1);
  std::vector<std::thread> threads;
  std::mutex threadsMu;
  std::thread b([&] { walk(bound, mem, {1, 2, 3, 4, 5, 6, 7, 8}, threads, threadsMu, GetParam()); });
  for (;;) {
    {
      std::lock_guard l(threadsMu);
      if (threads.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread a([&] { walk(bound, mem, {0}, threads, threadsMu, GetParam()); });
  bool ended = mem.allEndedWithin(std::chrono::seconds(20));
  EXPECT_TRUE(ended) << "the restore stalled";
  a.join();
  b.join();
  joinAll(threads, threadsMu);
  EXPECT_EQ(bound.peak(), 3u);  // the two slots and A's file over the bound
}

TEST_P(FileBoundWalk, ManyFoldersInAnyOrderAlwaysEnd) {
  // Files of 12 folders in listing order; the walks start in reverse order,
  // and memory holds a few blocks: every order of entry must end.
  for (uint64_t limit : {1u, 3u, 8u}) {
    for (int memory : {1, 4}) {
      restore::fileBound bound(limit);
      constexpr int kFolders = 12, kPerFolder = 5;
      ListingMemory mem(kFolders * kPerFolder, memory);
      std::vector<std::thread> threads, walks;
      std::mutex threadsMu;
      for (int d = kFolders - 1; d >= 0; --d) {
        std::vector<int> files;
        for (int i = 0; i < kPerFolder; ++i) files.push_back(d * kPerFolder + i);
        walks.emplace_back([&, files] { walk(bound, mem, files, threads, threadsMu, GetParam()); });
      }
      bool ended = mem.allEndedWithin(std::chrono::seconds(20));
      EXPECT_TRUE(ended) << "limit " << limit << " memory " << memory;
      for (auto& w : walks) w.join();
      joinAll(threads, threadsMu);
      // Over the bound only by folders running a single file.
      EXPECT_LE(bound.peak(), limit + kFolders);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileBound, FileBoundWalk, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "WithoutWaiting" : "Waiting"; });

TEST(FileBound, OneFolderRunsAtMostTheBound) {
  restore::fileBound bound(3);
  auto share = std::make_shared<restore::fileBound::folderShare>();
  std::atomic<int> running{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 30; ++i) {
    bound.enter(*share);
    threads.emplace_back([&] {
      int now = ++running;
      int m = most.load();
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      bound.leave(*share);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(bound.peak(), 3u);
}

}  // namespace
