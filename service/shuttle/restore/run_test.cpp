// The restore run end to end: the folder walk over the scripted engine with
// the real write handler in a temporary folder, its failures, an abort from
// another thread, the exit steps of the run, the cloud copy of the
// checkpoint over a folder-backed store, and a resumed run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cloudcopy.h"
#include "control.h"
#include "errors/errors.h"
#include "fs/linuxfs.h"
#include "kit/clock.h"
#include "restore/folder.h"
#include "statlib/statlib.h"
#include "svcerror/fs_error.h"
#include "svctest/capturing_logger.h"
#include "svctest/dir_storage.h"
#include "svctest/recording_write_handler.h"
#include "svctest/scripted_engine.h"
#include "svctest/temp_dir.h"
#include "utils/statattr.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr uint64_t MiB = 1 << 20;
constexpr int64_t kBaseSec = 1700000000;

class Progress : public logger::ProgressLog {
 public:
  explicit Progress(std::shared_ptr<svctest::ScriptedEngine> e) : e_(std::move(e)) {}
  void Log(const std::string& text) override { (void)e_->Enter("Progress", text); }

 private:
  std::shared_ptr<svctest::ScriptedEngine> e_;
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
    auto out = lines;
    std::sort(out.begin(), out.end());
    return out;
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

// Keeps every line, and puts the sync task's last words into the engine's
// journal so they take their place among the run's exit steps.
class JournalLogger : public svctest::CapturingLogger {
 public:
  explicit JournalLogger(std::shared_ptr<svctest::ScriptedEngine> e) : e_(std::move(e)) {}
  void InfoAt(const logger::Site& s, std::span<const logger::Value> items) override {
    CapturingLogger::InfoAt(s, items);
    if (items.size() >= 2 && items[0].Text() == "message") {
      std::string m = items[1].Text();
      if (m == "Stopping checkpoint sync" || m == "Aborting checkpoint sync") (void)e_->Enter("Log", m);
    }
  }

 private:
  std::shared_ptr<svctest::ScriptedEngine> e_;
};

// Puts every Prepare into the engine's journal, so the order of preparations
// and confirmations shows in one list.
class PrepareJournal : public dataio::WriteHandlerV2 {
 public:
  PrepareJournal(std::shared_ptr<dataio::WriteHandler> inner, std::shared_ptr<svctest::ScriptedEngine> e)
      : inner_(std::move(inner)), e_(std::move(e)) {}
  kit::Result<std::shared_ptr<dataio::RestoreFile>> Prepare(const dataio::RestoreObjParams& p) override {
    (void)e_->Enter("Prepare", p.Path);
    return inner_->Prepare(p);
  }
  std::vector<std::string> GetRestorePathParentsList() override {
    if (auto* v2 = dynamic_cast<dataio::WriteHandlerV2*>(inner_.get())) return v2->GetRestorePathParentsList();
    return {};
  }

 private:
  std::shared_ptr<dataio::WriteHandler> inner_;
  std::shared_ptr<svctest::ScriptedEngine> e_;
};

std::string statAttr(uint8_t type) {
  spec::StatAttr a;
  a.ObjType = type;
  return *utils::MarshalStatAttr(a, spec::StatAttrV1);
}

std::string content(uint64_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 23);
  return s;
}

std::map<std::string, std::string> attrsWith(int64_t sec, mode_t mode) {
  auto a = svctest::StoredAttrs(sec * 1000000000LL + 250, mode & 07777);
  a["e"] = statlib::MarshalACLv3(fs::UnixACL{mode, ::getuid(), ::getgid()})->str();
  a["f"] = std::string(1, static_cast<char>(statlib::kACLVersion3));
  return a;
}

svctest::FixtureNode reg(svctest::FixtureNode n, int64_t sec) {
  n.statAttr = statAttr(1);
  n.attrs = attrsWith(sec, S_IFREG | 0640);
  n.mtime = sec;
  return n;
}

svctest::FixtureNode dir(std::string path, std::vector<svctest::FixtureNode> children, int64_t sec = kBaseSec) {
  auto n = svctest::Folder(std::move(path), std::move(children), attrsWith(sec, S_IFDIR | 0750));
  n.mtime = sec;
  return n;
}

svctest::FixtureNode small(const std::string& path, char seed = 'a') {
  return reg(svctest::Blob(path, content(100, seed)), kBaseSec);
}

// What a fixture object should leave on disk.
struct Expected {
  std::string kind;  // "file", "folder", "link", "fifo"
  std::string data;
  int64_t sec = 0;
};

// About 1,000 files in 50 folders: blobs, "Zero" and "Sparse" blocks, large
// files, links, a FIFO, empty folders, an error entry and a dummy folder.
struct Fixture {
  svctest::FixtureNode root;
  std::map<std::string, Expected> expected;  // by snapshot path
  std::set<std::string> errorEntries;
};

Fixture bigFixture() {
  Fixture fx;
  auto add = [&](svctest::FixtureNode n, Expected e) {
    fx.expected[n.path] = std::move(e);
    return n;
  };
  std::vector<svctest::FixtureNode> top;
  int counter = 0;
  for (int g = 0; g < 7; ++g) {
    std::vector<svctest::FixtureNode> subs;
    for (int s = 0; s < 6; ++s) {
      std::string base = "/d/g" + std::to_string(g) + "/s" + std::to_string(s);
      std::vector<svctest::FixtureNode> files;
      bool empty = s == 0 && g < 2;
      for (int i = 0; !empty && i < 24; ++i, ++counter) {
        std::string p = base + "/f" + std::to_string(i);
        int64_t sec = kBaseSec - counter;
        char seed = static_cast<char>('a' + counter % 20);
        switch (counter % 6) {
          case 0:
          case 5: {
            std::string c = content(1 + (counter * 37) % 3000, seed);
            files.push_back(add(reg(svctest::Blob(p, c), sec), {"file", c, sec}));
            break;
          }
          case 1: {  // a zero block in the middle
            std::string c = content(65536, seed) + std::string(65536, '\0') + content(500, seed);
            files.push_back(add(reg(svctest::File(p, c), sec), {"file", c, sec}));
            break;
          }
          case 2: {  // a hole at the end
            std::string c = content(65536, seed) + std::string(1000, '\0');
            auto n = svctest::File(p, c);
            n.blocks[1].type = "Sparse";
            n.blocks[1].data.clear();
            files.push_back(add(reg(std::move(n), sec), {"file", c, sec}));
            break;
          }
          case 3: {
            files.push_back(add(reg(svctest::Blob(p, ""), sec), {"file", "", sec}));
            break;
          }
          default: {
            std::string c = content(40000, seed);
            files.push_back(add(reg(svctest::File(p, c), sec), {"file", c, sec}));
          }
        }
      }
      int64_t fsec = kBaseSec - 1000 - g * 10 - s;
      subs.push_back(add(dir(base, std::move(files), fsec), {"folder", "", fsec}));
    }
    std::string gp = "/d/g" + std::to_string(g);
    if (g == 6) {
      // Found in the base snapshot only: no stats of its own.
      auto dm = svctest::Folder(gp + "/dummy", {add(small(gp + "/dummy/kept", 'k'), {"file", content(100, 'k'), kBaseSec})});
      dm.dummy = true;
      subs.push_back(dm);
    }
    int64_t gsec = kBaseSec - 2000 - g;
    top.push_back(add(dir(gp, std::move(subs), gsec), {"folder", "", gsec}));
  }
  std::string big1 = content(3 * MiB + 123, 'B'), big4 = content(9 * MiB, 'C');
  top.push_back(add(reg(svctest::File("/d/big1", big1, "File1M", MiB), kBaseSec - 5), {"file", big1, kBaseSec - 5}));
  top.push_back(add(reg(svctest::File("/d/big4", big4, "File4M", 4 * MiB), kBaseSec - 6), {"file", big4, kBaseSec - 6}));
  auto link = svctest::Special("/d/link", "g0/s1/f0", attrsWith(kBaseSec - 7, S_IFLNK | 0777));
  link.statAttr = statAttr(8);
  top.push_back(add(link, {"link", "g0/s1/f0", 0}));
  auto fifo = svctest::Special("/d/fifo", "", attrsWith(kBaseSec - 8, S_IFIFO | 0640));
  fifo.statAttr = statAttr(7);
  top.push_back(add(fifo, {"fifo", "", 0}));
  top.push_back(svctest::ErrorEntry("/d/broken", "object is quarantined"));
  fx.errorEntries.insert("/d/broken");
  fx.root = svctest::Folder("/", {add(dir("/d", std::move(top), kBaseSec - 3000), {"folder", "", kBaseSec - 3000})});
  return fx;
}

struct Options {
  spec::AttrApplicationStage stage = spec::AfterDataRestore;
  bool differential = false;
  bool skipDiskFull = false;
  std::vector<std::string> paths = {"/d"};
  std::string baseKey = "/d";
  spec::ParentLookupScope lookup = spec::NoParentLookup;
  types::AttrRestoreOption attrOpt = 0;
  std::string checkpointPath;
  uint32_t workers = 0;
  spec::RestoreOrdering ordering = spec::Unordered;
};

class RestoreRun : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    engine_ = std::make_shared<svctest::ScriptedEngine>();
    log_ = std::make_shared<JournalLogger>(engine_);
    prev_ = restore::NewRead;
    restore::NewRead = [e = engine_](const lumarc::ReadParams& p) { return e->NewRead(p); };
    std::filesystem::create_directories(P("R"));
  }
  void TearDown() override {
    if (job_) job_->Close();
    job_ = nullptr;
    restore::NewRead = prev_;
    TempDirTest::TearDown();
  }
  std::shared_ptr<restore::restoreJob> job(const Options& o = {}) {
    dataio::WriteConfig c;
    c.BaseDirMap = {{o.baseKey, P("R")}};
    c.RestorePaths = o.paths;
    c.PreserveUpwardDirectoryPath = o.lookup != spec::NoParentLookup;
    auto real = dataio::NewWriteHandler(std::make_shared<linuxfs::LinuxFS>(), log_, c);
    EXPECT_TRUE(real.ok()) << real.error().Text();
    wh_ = std::make_shared<svctest::RecordingWriteHandler>(*real);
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
    p.WriteHandler = std::make_shared<PrepareJournal>(wh_, engine_);
    p.RestorePaths = o.paths;
    p.MLogger = missed_;
    p.ProgressLogger = std::make_shared<Progress>(engine_);
    p.Logger = log_;
    p.Ctx = kit::Context::Background();
    p.SkipAbortOnDiskSpaceFullError = o.skipDiskFull;
    p.AttrApplicationStage = o.stage;
    p.ParentLookupScope = o.lookup;
    p.AttrRestoreOption = o.attrOpt;
    p.CheckpointPath = o.checkpointPath;
    p.FileWriterWorkerCount = o.workers;
    p.Ordering = o.ordering;
    if (o.differential) p.DiffBaseSnapshotID = "snap-0";
    auto j = restore::NewRestoreJob(p);
    EXPECT_TRUE(j.ok()) << j.error().Text();
    job_ = j.ok() ? std::dynamic_pointer_cast<restore::restoreJob>(*j) : nullptr;
    return job_;
  }
  // The cloud copy over a folder; a one-minute period.
  void withCloudCopy() {
    store_ = std::make_shared<svctest::DirStorage>(P("cloud"));
    store_->OnCall([e = engine_](const std::string& op, const std::string& key) { (void)e->Enter("Cloud" + op, key); });
    std::filesystem::create_directories(P("ckpt"));
    job_->checkpointDir = P("ckpt");
    job_->checkpointSyncer = cloudstorage::NewFileSyncerBL(store_, "4/5/rstckpt");
    job_->checkpointSyncDuration = 1min;
    engine_->SetCheckpointFileName("ckpt.bin");
  }

  std::string onDisk(const std::string& snapshotPath) {
    std::ifstream in(P("R" + snapshotPath), std::ios::binary);
    if (!in) return "<absent>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int doneCount(const std::string& path) {
    int n = 0;
    for (const auto& e : engine_->JournalOf("Done")) n += e.path == path;
    return n;
  }
  std::optional<bool> doneFlag(const std::string& path) {
    for (const auto& e : engine_->JournalOf("Done")) {
      if (e.path == path) return e.flag;
    }
    return std::nullopt;
  }
  // Every object touched is confirmed once; every block handed out is
  // released and confirmed once; a file confirmed as written is whole on disk.
  void expectExactlyOnce(const std::map<std::string, std::string>& contents) {
    std::map<std::string, int> done;
    for (const auto& e : engine_->JournalOf("Done")) done[e.path]++;
    std::set<std::string> touched;
    for (const auto& e : engine_->Journal()) {
      if (e.call == "NextAttribute" || e.call == "NextBlock" || e.call == "FolderInitDone" || e.call == "Done") {
        touched.insert(e.path);
      }
    }
    for (const auto& p : touched) EXPECT_EQ(done[p], 1) << p;
    std::map<std::pair<std::string, int64_t>, int> cc, freed;
    for (const auto& e : engine_->JournalOf("CleanupAndCheckpoint")) cc[{e.path, e.value}]++;
    for (const auto& e : engine_->JournalOf("FreeMem")) freed[{e.path, e.value}]++;
    for (const auto& [k, n] : cc) EXPECT_EQ(n, 1) << k.first << " at " << k.second;
    EXPECT_EQ(freed, cc);
    for (const auto& e : engine_->JournalOf("Done")) {
      auto it = contents.find(e.path);
      if (e.flag || it == contents.end()) continue;
      EXPECT_TRUE(onDisk(e.path) == it->second) << e.path << " confirmed as written but not whole";
    }
    std::map<std::string, int> init;
    for (const auto& e : engine_->JournalOf("FolderInitDone")) init[e.path]++;
    for (const auto& [p, n] : init) EXPECT_EQ(n, 1) << p;
  }
  // Calls of the given kinds in journal order, "Done!" for a failure flag.
  std::vector<std::string> steps(const std::set<std::string>& calls, const std::string& donePath = "/") {
    std::vector<std::string> out;
    for (const auto& e : engine_->Journal()) {
      if (!calls.count(e.call)) continue;
      if (e.call == "Done") {
        if (e.path == donePath) out.push_back(e.flag ? "Done!" : "Done");
      } else if (e.call == "Progress" || e.call == "Log") {
        out.push_back(e.path);
      } else {
        out.push_back(e.call);
      }
    }
    return out;
  }

 public:
  std::shared_ptr<svctest::ScriptedEngine> engine_;
  std::shared_ptr<JournalLogger> log_;
  std::shared_ptr<Missed> missed_ = std::make_shared<Missed>();
  std::shared_ptr<svctest::RecordingWriteHandler> wh_;
  std::shared_ptr<restore::restoreJob> job_;
  std::shared_ptr<svctest::DirStorage> store_;
  restore::NewReadFunc prev_;
};

std::map<std::string, std::string> contentsOf(const Fixture& fx) {
  std::map<std::string, std::string> out;
  for (const auto& [p, e] : fx.expected) {
    if (e.kind == "file") out[p] = e.data;
  }
  return out;
}

std::string parentOf(const std::string& p) {
  auto pos = p.rfind('/');
  return pos == 0 ? "/" : p.substr(0, pos);
}

kit::Error diskFull() { return errors::NewFsError(kit::NewPathError("mkdir", "/x", ENOSPC), 28); }

// ---------------------------------------------------------------------------

TEST_F(RestoreRun, FixtureTreeIsRestoredWhole) {
  Fixture fx = bigFixture();
  engine_->SetTree(fx.root);
  Options o;
  o.differential = true;
  ASSERT_TRUE(job(o));
  kit::Error err = job_->StartRestore();
  ASSERT_FALSE(err) << err.Text();

  size_t files = 0, folders = 0;
  for (const auto& [path, e] : fx.expected) {
    std::string local = P("R" + path);
    struct stat st{};
    ASSERT_EQ(::lstat(local.c_str(), &st), 0) << path;
    if (e.kind == "file") {
      ++files;
      ASSERT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_TRUE(onDisk(path) == e.data) << path;
    } else if (e.kind == "folder") {
      ++folders;
      ASSERT_TRUE(S_ISDIR(st.st_mode)) << path;
    } else if (e.kind == "link") {
      EXPECT_EQ(std::filesystem::read_symlink(local).string(), e.data);
      continue;
    } else {
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
      continue;
    }
    if (path.find("/dummy/") != std::string::npos) continue;
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0750u : 0640u) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, e.sec) << path;
    EXPECT_EQ(st.st_mtim.tv_nsec, 250) << path;
  }
  EXPECT_GE(files, 950u);
  EXPECT_EQ(folders, 50u);
  // No leftovers of the temporary files.
  for (const auto& f : std::filesystem::recursive_directory_iterator(P("R"))) {
    EXPECT_EQ(f.path().string().find(".restored"), std::string::npos) << f.path();
  }

  // Confirmations: every object once, the error entry as failed, the rest as
  // written; every block once, as written.
  expectExactlyOnce(contentsOf(fx));
  for (const auto& [path, e] : fx.expected) EXPECT_EQ(doneFlag(path), std::optional<bool>(false)) << path;
  EXPECT_EQ(doneFlag("/d/broken"), std::optional<bool>(true));
  EXPECT_EQ(doneFlag("/"), std::optional<bool>(false));
  for (const auto& e : engine_->JournalOf("CleanupAndCheckpoint")) EXPECT_FALSE(e.flag) << e.path;

  // Order: a folder is init-done before its children are prepared, and done
  // after every descendant.
  auto journal = engine_->Journal();
  std::map<std::string, size_t> initAt, doneAt, firstPrepare;
  for (size_t i = 0; i < journal.size(); ++i) {
    const auto& e = journal[i];
    if (e.call == "FolderInitDone") initAt[e.path] = i;
    if (e.call == "Done") doneAt[e.path] = i;
    if (e.call == "Prepare" && !firstPrepare.count(e.path)) firstPrepare[e.path] = i;
  }
  for (const auto& [path, at] : firstPrepare) {
    std::string parent = parentOf(path);
    if (parent == "/") continue;
    ASSERT_TRUE(initAt.count(parent)) << parent;
    EXPECT_LT(initAt[parent], at) << parent << " before " << path;
  }
  for (const auto& [path, at] : doneAt) {
    for (std::string a = parentOf(path); a != "/"; a = parentOf(a)) {
      EXPECT_GT(doneAt[a], at) << a << " after " << path;
    }
  }

  // Counters and logs.
  EXPECT_THAT(missed_->Lines(), ElementsAre("/d/broken 0 Failed to restore object. Error: object is quarantined"));
  EXPECT_EQ(job_->stats.RestoreMissed.load(), 1u);
  EXPECT_EQ(job_->stats.RestoredFile.load(), files + 2);  // the link and the FIFO
  EXPECT_EQ(job_->stats.RestoredFolder.load(), folders + 1);
  EXPECT_TRUE(log_->Contains("Dummy entry for folder received for differential restore"));
  EXPECT_THAT(steps({"Progress"}), ElementsAre("Data download started", "Data download completed"));
}

TEST_F(RestoreRun, FailuresStayWithTheirObject) {
  auto tree = [](std::vector<svctest::FixtureNode> extra) {
    std::vector<svctest::FixtureNode> kids = {dir("/d/a", {small("/d/a/x"), small("/d/a/y")}), small("/d/b"),
                                              small("/d/c")};
    for (auto& n : extra) kids.push_back(std::move(n));
    return svctest::Folder("/", {dir("/d", std::move(kids))});
  };
  auto dummy = [] {
    auto n = dir("/d/dm", {small("/d/dm/z")});
    n.dummy = true;
    return n;
  };
  const kit::Error listing = svctest::EngineError(100001, "listing failed", false);
  struct Case {
    const char* name;
    std::vector<svctest::FixtureNode> extra;
    std::function<void(RestoreRun&)> setup;
    std::vector<std::string> missed;
    uint64_t restoredFiles, restoredFolders;
    std::map<std::string, bool> flags;  // Done flags of chosen objects
    const char* runErr;                 // "" for success
  };
  std::vector<Case> cases = {
      {"error entry", {svctest::ErrorEntry("/d/e", "quarantined")}, [](RestoreRun&) {},
       {"/d/e 0 Failed to restore object. Error: quarantined"}, 4, 2, {{"/d/e", true}, {"/d/b", false}}, ""},
      {"error entry without a reason", {svctest::ErrorEntry("/d/e", "")}, [](RestoreRun&) {},
       {"/d/e 0 Failed to restore object. Error: Unknown Error"}, 4, 2, {{"/d/e", true}}, ""},
      {"folder prepare fails", {}, [](RestoreRun& t) { t.wh_->Fail("Prepare", kit::New("mkdir refused"), "/d/a"); },
       {"/d/a 0 failed to prepare folder: mkdir refused"}, 2, 1,
       {{"/d/a", true}, {"/d/a/x", true}, {"/d/a/y", true}, {"/d/b", false}}, ""},
      {"disk full", {},
       [](RestoreRun& t) {
         t.wh_->Fail("Prepare", diskFull(), "/d/a");
         t.engine_->FailAfterAbort(svctest::EngineError(100001, "restore aborted", true));
       },
       {"/d/a 0 failed to prepare folder: mkdir /x: no space left on device"}, 0, 0, {{"/d/a", true}},
       "no space left on device"},
      {"NextObject fails midway", {},
       [listing](RestoreRun& t) {
         t.engine_->Script("NextObject", {.err = {}, .delay = {}, .hold = false, .times = 1}, "/d/a");
         t.engine_->Script("NextObject", {.err = listing, .delay = {}, .hold = false, .times = 1}, "/d/a");
       },
       {"/d/a 0 failed to restore folder: listing failed"}, 3, 1,
       {{"/d/a", true}, {"/d/a/x", false}, {"/d", false}}, ""},
      {"FolderInitDone fails", {},
       [](RestoreRun& t) {
         t.engine_->Script("FolderInitDone",
                           {.err = svctest::EngineError(100001, "no permit", false), .delay = {}, .hold = false, .times = 1},
                           "/d/a");
       },
       {}, 4, 2, {{"/d/a", false}, {"/d/a/x", false}}, ""},
      {"dummy folder outside a differential restore", {dummy()}, [](RestoreRun&) {},
       {"/d/dm 0 failed to restore folder: dummy folder entry received for restore, path=/d/dm"}, 5, 2,
       {{"/d/dm", true}, {"/d/dm/z", false}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    missed_ = std::make_shared<Missed>();
    ASSERT_TRUE(job());
    engine_->SetTree(tree(c.extra));
    c.setup(*this);
    kit::Error err = job_->StartRestore();
    EXPECT_EQ(err ? err.Text() : "", c.runErr);
    auto lines = missed_->Lines();
    EXPECT_EQ(job_->stats.RestoreMissed.load(), lines.size());
    if (std::string(c.name) == "disk full") {
      // Whatever else was handed out before the abort may fail with it.
      for (const auto& m : c.missed) EXPECT_THAT(lines, ::testing::Contains(m));
    } else {
      EXPECT_EQ(lines, c.missed);
      EXPECT_EQ(job_->stats.RestoredFile.load(), c.restoredFiles);
      EXPECT_EQ(job_->stats.RestoredFolder.load(), c.restoredFolders);
    }
    for (const auto& [path, flag] : c.flags) EXPECT_EQ(doneFlag(path), std::optional<bool>(flag)) << path;
    expectExactlyOnce({{"/d/a/x", content(100)}, {"/d/a/y", content(100)}, {"/d/b", content(100)},
                       {"/d/c", content(100)}, {"/d/dm/z", content(100)}});
    // The root is confirmed as failed exactly when the run failed.
    EXPECT_EQ(doneFlag("/"), std::optional<bool>(*c.runErr != '\0'));
    if (std::string(c.name) == "disk full") {
      auto je = errors::AsJobError(err);
      ASSERT_NE(je, nullptr);
      EXPECT_TRUE(je->IsNoSpaceLeft());
      EXPECT_TRUE(je->IsAbortable());
      EXPECT_GE(engine_->JournalOf("Abort").size(), 1u);
    }
  }
}

TEST_F(RestoreRun, AbortFromAnotherThreadDrainsTheRest) {
  std::vector<svctest::FixtureNode> kids;
  std::map<std::string, std::string> contents;
  for (int f = 0; f < 6; ++f) {
    std::vector<svctest::FixtureNode> files;
    for (int i = 0; i < 8; ++i) {
      std::string p = "/d/f" + std::to_string(f) + "/x" + std::to_string(i);
      std::string c = content(3 * 65536, static_cast<char>('a' + i));
      contents[p] = c;
      files.push_back(reg(svctest::File(p, c), kBaseSec));
    }
    kids.push_back(dir("/d/f" + std::to_string(f), std::move(files)));
  }
  engine_->SetTree(svctest::Folder("/", {dir("/d", std::move(kids))}));
  engine_->FailAfterAbort(svctest::EngineError(100001, "restore aborted", true));
  engine_->Script("NextBlock", {.err = {}, .delay = {}, .hold = true, .times = 1}, "/d/f2/x3");
  ASSERT_TRUE(job());
  withCloudCopy();
  kit::Error err;
  std::thread run([&] { err = job_->StartRestore(); });
  ASSERT_TRUE(engine_->AwaitHeld("NextBlock"));
  std::thread([&] { job_->Abort(); }).join();
  engine_->Release("NextBlock");
  run.join();
  EXPECT_TRUE(err);
  expectExactlyOnce(contents);
  EXPECT_EQ(doneFlag("/d/f2/x3"), std::optional<bool>(true));
  EXPECT_EQ(doneFlag("/"), std::optional<bool>(true));
  // Whatever was handed out after the abort came back as not written.
  auto journal = engine_->Journal();
  size_t abortAt = 0;
  for (size_t i = 0; i < journal.size(); ++i) {
    if (journal[i].call == "Abort") abortAt = i;
  }
  ASSERT_GT(abortAt, 0u);
  for (size_t i = abortAt; i < journal.size(); ++i) {
    if (journal[i].call == "Done" && journal[i].path != "/d/f2/x3" && contents.count(journal[i].path)) {
      // A file finished before the abort may confirm late; it must be whole.
      if (!journal[i].flag) {
        EXPECT_TRUE(onDisk(journal[i].path) == contents[journal[i].path]);
      }
    }
  }
  EXPECT_TRUE(log_->Contains("Aborting checkpoint sync"));
  EXPECT_FALSE(log_->Contains("Stopping checkpoint sync"));
  EXPECT_EQ(store_->Count("Delete"), 1);
}

TEST_F(RestoreRun, ExitStepsRunInOrderOnEveryWayOut) {
  const std::set<std::string> calls = {"Done", "Log", "CloudDelete", "CloudDownload", "Start", "Progress"};
  struct Case {
    const char* name;
    std::function<void(RestoreRun&)> setup;
    const char* err;
    std::vector<std::string> steps;
  };
  std::vector<Case> cases = {
      {"success", [](RestoreRun&) {}, "",
       {"CloudDownload", "Start", "Data download started", "Data download completed", "Done",
        "Stopping checkpoint sync", "CloudDelete"}},
      {"walk fails",
       [](RestoreRun& t) {
         t.engine_->Script("NextObject", {.err = svctest::EngineError(100001, "listing failed", true), .delay = {},
                                          .hold = false, .times = 1},
                           "/");
       },
       "listing failed",
       {"CloudDownload", "Start", "Data download started", "Data download completed", "Done!",
        "Stopping checkpoint sync", "CloudDelete"}},
      {"engine restore does not start",
       [](RestoreRun& t) {
         t.engine_->Script("Start", {.err = svctest::EngineError(100001, "no session", false), .delay = {}, .hold = false,
                                     .times = 1});
       },
       "no session", {"CloudDownload", "Start", "CloudDelete"}},
      {"cloud copy cannot be fetched", [](RestoreRun& t) { t.store_->Fail("Download", kit::New("bucket gone")); },
       "failed to get checkpoint: failed to download file: bucket gone", {"CloudDownload"}},
      {"no checkpoint name", [](RestoreRun& t) { t.engine_->SetCheckpointFileName(""); },
       "checkpoint file name is empty", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(job());
    engine_->SetTree(svctest::Folder("/", {dir("/d", {small("/d/b")})}));
    withCloudCopy();
    c.setup(*this);
    kit::Error err = job_->StartRestore();
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(steps(calls), c.steps);
  }
  // A job already closed starts nothing.
  TearDown();
  SetUp();
  ASSERT_TRUE(job());
  withCloudCopy();
  job_->Close();
  EXPECT_EQ(job_->StartRestore().Text(), "data pipeline restore object can't be nil");
  EXPECT_EQ(steps(calls), std::vector<std::string>{});
}

TEST_F(RestoreRun, WithoutCloudCopyTheCheckpointNameIsNeverAsked) {
  for (const char* ckpt : {"", "ckpt"}) {
    SCOPED_TRACE(ckpt);
    TearDown();
    SetUp();
    Options o;
    if (*ckpt) {
      std::filesystem::create_directories(P(ckpt));
      o.checkpointPath = P(ckpt);  // a local checkpoint only: target 0
    }
    ASSERT_TRUE(job(o));
    EXPECT_EQ(job_->checkpointSyncer, nullptr);
    engine_->SetTree(svctest::Folder("/", {dir("/d", {small("/d/b")})}));
    EXPECT_FALSE(job_->StartRestore());
    EXPECT_THAT(engine_->JournalOf("GetCheckpointFileName"), IsEmpty());
    EXPECT_FALSE(log_->Contains("checkpoint sync"));
  }
}

TEST_F(RestoreRun, AttributeOptionBitsLeaveNamesOut) {
  struct Case {
    types::AttrRestoreOption bits;
    std::vector<std::string> names;
  } cases[] = {{0, {}}, {1 | 4, {"e", "f", "b"}}, {2, {"j"}}, {7, {"e", "f", "j", "b"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bits));
    TearDown();
    SetUp();
    Options o;
    o.attrOpt = c.bits;
    ASSERT_TRUE(job(o));
    engine_->SetTree(svctest::Folder("/", {}));
    EXPECT_FALSE(job_->StartRestore());
    auto sp = engine_->LastStartParams();
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->ExcludeAttrs, c.names);
    EXPECT_EQ(sp->IncludeAttrs, std::vector<std::string>{"*"});
    EXPECT_EQ(sp->Paths, std::vector<std::string>{"/d"});
  }
}

TEST_F(RestoreRun, ParentPreparation) {
  auto tree = [] {
    return svctest::Folder("/", {dir("/p/d", {small("/p/d/x"), dir("/p/d/s", {small("/p/d/s/y")})})});
  };
  struct Case {
    const char* name;
    bool abortHint;
    const char* err;
  } cases[] = {{"failure with the abort hint", true, "lookup failed"}, {"failure without it", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Options o;
    o.stage = spec::BeforeDataRestore;
    o.lookup = spec::ImmediateParent;
    o.paths = {"/p/d"};
    o.baseKey = "/p";
    missed_ = std::make_shared<Missed>();
    ASSERT_TRUE(job(o));
    engine_->SetTree(tree());
    engine_->Script("Lookup", {.err = svctest::EngineError(100001, "lookup failed", c.abortHint), .delay = {},
                               .hold = false, .times = 0});
    kit::Error err = job_->StartRestore();
    EXPECT_EQ(err ? err.Text() : "", c.err);
    // The whole tree is drained either way: aborted, or skipped below the
    // failed parent.
    EXPECT_EQ(engine_->JournalOf("Abort").size(), c.abortHint ? 1u : 0u);
    for (const char* p : {"/p/d", "/p/d/x", "/p/d/s", "/p/d/s/y"}) {
      EXPECT_EQ(doneFlag(p), std::optional<bool>(true)) << p;
    }
    EXPECT_THAT(engine_->JournalOf("Prepare"), IsEmpty());
    expectExactlyOnce({});
    EXPECT_EQ(doneFlag("/"), std::optional<bool>(c.abortHint));
    EXPECT_THAT(steps({"Progress"}), ElementsAre("Data download started", "Data download completed"));
    EXPECT_THAT(missed_->Lines(), ElementsAre("/p 0 failed to process parent: lookup failed"));
  }
}

TEST_F(RestoreRun, CheckpointCopyIsFetchedSyncedAndDeleted) {
  auto fc = std::make_shared<kit::FakeClock>();
  auto prev = kit::SetClock(fc);
  ASSERT_TRUE(job());
  withCloudCopy();
  // A copy from an earlier run on another machine.
  ASSERT_FALSE(store_->UploadContent("4/5/rstckpt/ckpt.bin", "earlier"));
  engine_->SetTree(svctest::Folder("/", {dir("/d", {small("/d/a"), small("/d/b")})}));
  engine_->Script("NextObject", {.err = {}, .delay = {}, .hold = true, .times = 1}, "/d");
  kit::Error err;
  std::thread run([&] { err = job_->StartRestore(); });
  ASSERT_TRUE(engine_->AwaitHeld("NextObject"));
  // Fetched before the engine restore started.
  EXPECT_EQ(Read(P("ckpt/ckpt.bin")), "earlier");
  EXPECT_THAT(steps({"CloudDownload", "Start"}), ElementsAre("CloudDownload", "Start"));
  EXPECT_EQ(store_->Count("UploadFile"), 0);
  // The engine writes its checkpoint; the copy follows one period later.
  Write("ckpt/ckpt.bin", "progress-1");
  ASSERT_TRUE(fc->AwaitPending(1));
  fc->Advance(59s);
  EXPECT_EQ(store_->Count("UploadFile"), 0);
  auto awaitCopy = [&](const std::string& want) {
    for (int i = 0; i < 1000 && store_->Content("4/5/rstckpt/ckpt.bin") != want; ++i) std::this_thread::sleep_for(10ms);
    return store_->Content("4/5/rstckpt/ckpt.bin");
  };
  fc->Advance(1s);
  EXPECT_EQ(awaitCopy("progress-1"), "progress-1");
  Write("ckpt/ckpt.bin", "progress-2");
  fc->Advance(1min);
  EXPECT_EQ(awaitCopy("progress-2"), "progress-2");
  engine_->Release("NextObject");
  run.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(store_->Count("UploadFile"), 2);  // none at the stop
  EXPECT_FALSE(store_->Has("4/5/rstckpt/ckpt.bin"));
  EXPECT_EQ(Read(P("ckpt/ckpt.bin")), "progress-2");  // the local file stays
  EXPECT_TRUE(log_->Contains("Stopping checkpoint sync"));
  kit::SetClock(prev);
}

TEST_F(RestoreRun, FailedUploadIsLoggedAndTheSyncGoesOn) {
  auto fc = std::make_shared<kit::FakeClock>();
  auto prev = kit::SetClock(fc);
  ASSERT_TRUE(job());
  withCloudCopy();
  store_->Fail("UploadFile", kit::New("throttled"));
  engine_->SetTree(svctest::Folder("/", {dir("/d", {small("/d/a")})}));
  engine_->Script("NextObject", {.err = {}, .delay = {}, .hold = true, .times = 1}, "/d");
  kit::Error err;
  std::thread run([&] { err = job_->StartRestore(); });
  ASSERT_TRUE(engine_->AwaitHeld("NextObject"));
  Write("ckpt/ckpt.bin", "x");
  ASSERT_TRUE(fc->AwaitPending(1));
  for (int tick = 1; tick <= 2; ++tick) {
    fc->Advance(1min);
    for (int i = 0; i < 500 && store_->Count("UploadFile") < tick; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(store_->Count("UploadFile"), 2);
  engine_->Release("NextObject");
  run.join();
  EXPECT_FALSE(err);
  EXPECT_TRUE(log_->Contains("Failed to sync checkpoint"));
  EXPECT_TRUE(log_->Contains("localCheckpointPath=" + P("ckpt/ckpt.bin")));
  kit::SetClock(prev);
}

// A wide folder: more sub-folders than an item engine runs at once. The
// engine hands out the files' data only once every folder is init-done, as
// an engine whose folder permits are all taken would.
TEST_F(RestoreRun, WideTreeFinishes) {
  std::vector<svctest::FixtureNode> kids;
  for (int i = 0; i < 600; ++i) {
    std::string f = "/d/w" + std::to_string(i);
    kids.push_back(dir(f, {small(f + "/x")}));
  }
  engine_->SetTree(svctest::Folder("/", {dir("/d", std::move(kids))}));
  for (int i = 0; i < 600; ++i) {
    engine_->Script("NextAttribute", {.err = {}, .delay = {}, .hold = true, .times = 0},
                    "/d/w" + std::to_string(i) + "/x");
  }
  ASSERT_TRUE(job());
  kit::Error err;
  std::thread run([&] { err = job_->StartRestore(); });
  ASSERT_TRUE(engine_->AwaitHeld("NextAttribute"));
  bool all = false;
  for (int i = 0; i < 3000 && !all; ++i) {
    all = engine_->JournalOf("FolderInitDone").size() >= 601;
    if (!all) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(all) << engine_->JournalOf("FolderInitDone").size() << " folders init-done";
  engine_->Release("NextAttribute");
  run.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(job_->stats.RestoredFolder.load(), 601u);
  EXPECT_EQ(job_->stats.RestoredFile.load(), 600u);
}

// A deep tree: a folder holds no thread while its sub-folder runs, so the
// walk of a chain of folders needs a few threads, not one per level. The
// job's own thread set never lets a parked thread go, so the threads it
// started are the most that were busy at once.
TEST_F(RestoreRun, DeepTreeHoldsFewThreads) {
  constexpr int kDepth = 200;
  std::string bottom = "/d";
  for (int i = 0; i < kDepth; ++i) bottom += "/a";
  std::map<std::string, std::string> contents = {{bottom + "/x", content(100)}};
  svctest::FixtureNode node = dir(bottom, {small(bottom + "/x")});
  for (std::string p = bottom; p != "/d";) {
    p = parentOf(p);
    node = dir(p, {std::move(node)});
  }
  engine_->SetTree(svctest::Folder("/", {std::move(node)}));
  ASSERT_TRUE(job());
  engine::WorkerCache threads(std::chrono::hours(1));
  job_->workers = &threads;
  kit::Error err = job_->StartRestore();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(onDisk(bottom + "/x") == content(100));
  EXPECT_EQ(job_->stats.RestoredFolder.load(), kDepth + 1u);
  expectExactlyOnce(contents);
  for (std::string p = bottom; p != "/"; p = parentOf(p)) EXPECT_EQ(doneFlag(p), std::optional<bool>(false)) << p;
  // One thread per level would be kDepth; a walk hands its thread back as
  // soon as it has handed out its sub-folder.
  EXPECT_LT(threads.ThreadsStarted(), uint64_t{kDepth / 4});
}

// An aborted run, then a second job on the same checkpoint folder whose
// engine serves what the first run's confirmations leave to do.
TEST_F(RestoreRun, ResumeAfterAbortEndsWhole) {
  std::vector<svctest::FixtureNode> kids;
  std::map<std::string, std::string> contents;
  std::map<std::string, svctest::FixtureNode> nodes;
  for (int f = 0; f < 4; ++f) {
    std::vector<svctest::FixtureNode> files;
    for (int i = 0; i < 6; ++i) {
      std::string p = "/d/f" + std::to_string(f) + "/x" + std::to_string(i);
      std::string c = content(4 * 65536 + 10 * i, static_cast<char>('a' + i + f));
      contents[p] = c;
      nodes[p] = reg(svctest::File(p, c), kBaseSec);
      files.push_back(nodes[p]);
    }
    kids.push_back(dir("/d/f" + std::to_string(f), std::move(files)));
  }
  auto first = svctest::Folder("/", {dir("/d", kids)});
  engine_->SetTree(first);
  engine_->FailAfterAbort(svctest::EngineError(100001, "restore aborted", true));
  engine_->Script("NextBlock", {.err = {}, .delay = {}, .hold = true, .times = 1}, "/d/f2/x2");
  Options o;
  std::filesystem::create_directories(P("ckpt"));
  o.checkpointPath = P("ckpt");
  ASSERT_TRUE(job(o));
  std::thread run([&] { (void)job_->StartRestore(); });
  ASSERT_TRUE(engine_->AwaitHeld("NextBlock"));
  job_->Abort();
  engine_->Release("NextBlock");
  run.join();
  expectExactlyOnce(contents);

  // The engine's checkpoint after the first run: a file confirmed as written
  // is done; a failed one dropped its block marks; one without Done keeps
  // the blocks confirmed as written and resumes.
  auto journal = engine_->Journal();
  std::map<std::string, std::set<int64_t>> written;
  std::map<std::string, bool> done;
  for (const auto& e : journal) {
    if (e.call == "CleanupAndCheckpoint" && !e.flag) written[e.path].insert(e.value);
    if (e.call == "Done") done[e.path] = e.flag;
  }
  std::vector<svctest::FixtureNode> kids2;
  size_t left = 0;
  for (const auto& k : kids) {
    std::vector<svctest::FixtureNode> files;
    for (const auto& n : k.children) {
      auto it = done.find(n.path);
      if (it != done.end() && !it->second) continue;
      svctest::FixtureNode m = n;
      if (it == done.end() && !written[n.path].empty()) {
        m.resume = true;
        std::erase_if(m.blocks, [&](const svctest::FixtureBlock& b) {
          return written[n.path].count(static_cast<int64_t>(b.offset)) != 0;
        });
      }
      files.push_back(std::move(m));
      ++left;
    }
    kids2.push_back(dir(k.path, std::move(files)));
  }
  EXPECT_GT(left, 0u);
  job_->Close();
  job_ = nullptr;
  engine_ = std::make_shared<svctest::ScriptedEngine>();
  restore::NewRead = [e = engine_](const lumarc::ReadParams& p) { return e->NewRead(p); };
  missed_ = std::make_shared<Missed>();
  engine_->SetTree(svctest::Folder("/", {dir("/d", kids2)}));
  ASSERT_TRUE(job(o));
  EXPECT_FALSE(job_->StartRestore());
  EXPECT_THAT(missed_->Lines(), IsEmpty());
  expectExactlyOnce(contents);
  for (const auto& [p, c] : contents) EXPECT_TRUE(onDisk(p) == c) << p;
}

// Ordered writing takes the stats before the data; the real handler keeps
// them until the commit, so times and modes survive the writes and the
// children of each folder.
TEST_F(RestoreRun, OrderedRestoreWithStatsBeforeTheData) {
  std::map<std::string, std::string> contents;
  auto file = [&](const std::string& p, uint64_t n, const char* method, uint64_t bs, int64_t sec) {
    std::string c = content(n, static_cast<char>('a' + contents.size()));
    contents[p] = c;
    return reg(svctest::File(p, c, method, bs), sec);
  };
  auto tree = svctest::Folder(
      "/", {dir("/d",
                {dir("/d/a", {file("/d/a/x", 5 * 65536 + 7, "File64K", 65536, kBaseSec - 1),
                              file("/d/a/y", 2 * MiB + 5, "File1M", MiB, kBaseSec - 2)},
                     kBaseSec - 10),
                 file("/d/z", 1000, "File64K", 65536, kBaseSec - 3)},
                kBaseSec - 20)});
  engine_->SetTree(tree);
  Options o;
  o.stage = spec::BeforeDataRestore;
  o.ordering = spec::BlockOrdered;
  ASSERT_TRUE(job(o));
  kit::Error err = job_->StartRestore();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(missed_->Lines(), IsEmpty());
  std::map<std::string, int64_t> times = {{"/d", kBaseSec - 20}, {"/d/a", kBaseSec - 10}, {"/d/a/x", kBaseSec - 1},
                                          {"/d/a/y", kBaseSec - 2}, {"/d/z", kBaseSec - 3}};
  for (const auto& [p, sec] : times) {
    struct stat st {};
    ASSERT_EQ(::stat(P("R" + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mtim.tv_sec, sec) << p;
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0750u : 0640u) << p;
    EXPECT_EQ(doneFlag(p), std::optional<bool>(false)) << p;
  }
  for (const auto& [p, c] : contents) EXPECT_TRUE(onDisk(p) == c) << p;
  expectExactlyOnce(contents);
  EXPECT_EQ(job_->stats.RestoredFile.load(), 3u);
  EXPECT_EQ(job_->stats.RestoredFolder.load(), 2u);
}

// ---------------------------------------------------------------------------
// Through the real engine client, on the fake libvelmar's restore tree.

class RestoreOnFake : public RestoreRun {
 protected:
  void SetUp() override {
    RestoreRun::SetUp();
    restore::NewRead = prev_;  // the engine client
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    before_ = fakevelmar::leaks();
  }
  void TearDown() override {
    if (job_) job_->EndAndClose(0);
    job_ = nullptr;
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_EQ(fakevelmar::leaks(), before_);
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
    RestoreRun::TearDown();
  }
  static fakevelmar::RestoreNode fakeDir(std::string path, std::vector<fakevelmar::RestoreNode> kids) {
    fakevelmar::RestoreNode n;
    n.path = std::move(path);
    n.folder = true;
    n.children = std::move(kids);
    n.mtime = kBaseSec;
    for (const auto& kv : attrsWith(kBaseSec, S_IFDIR | 0750)) n.attrs.push_back(kv);
    return n;
  }
  fakevelmar::RestoreNode fakeFile(const std::string& path, const std::string& c) {
    fakevelmar::RestoreNode n;
    n.path = path;
    n.sync_method = "File64K";
    n.stat_attr = statAttr(1);
    n.mtime = kBaseSec;
    for (const auto& kv : attrsWith(kBaseSec, S_IFREG | 0640)) n.attrs.push_back(kv);
    for (size_t off = 0; off < c.size(); off += 65536) n.blocks.push_back(c.substr(off, 65536));
    contents_[path] = c;
    return n;
  }
  fakevelmar::RestoreNode tree() {
    std::vector<fakevelmar::RestoreNode> kids;
    for (int f = 0; f < 3; ++f) {
      std::vector<fakevelmar::RestoreNode> files;
      for (int i = 0; i < 5; ++i) {
        std::string p = "/d/f" + std::to_string(f) + "/x" + std::to_string(i);
        files.push_back(fakeFile(p, content(2 * 65536 + 100 * i, static_cast<char>('a' + f + i))));
      }
      kids.push_back(fakeDir("/d/f" + std::to_string(f), std::move(files)));
    }
    kids.push_back(fakeFile("/d/top", content(1000, 't')));
    fakevelmar::RestoreNode root;
    root.path = "/";
    root.folder = true;
    root.children.push_back(fakeDir("/d", std::move(kids)));
    return root;
  }
  void expectLedgerEmpty() {
    auto led = fakevelmar::restore_ledger();
    for (const auto& [path, n] : led.done_object) EXPECT_EQ(n, 1) << path;
    EXPECT_EQ(led.block_bytes_charged, 0u);
    EXPECT_EQ(led.done_object.count("/"), 1u);
    // A file confirmed as written is whole on disk.
    for (const auto& [path, failed] : led.done_write_error) {
      auto it = contents_.find(path);
      if (!failed && it != contents_.end()) {
        EXPECT_TRUE(onDisk(path) == it->second) << path;
      }
    }
  }
  std::vector<std::string> before_;
  std::map<std::string, std::string> contents_;
};

TEST_F(RestoreOnFake, FullRun) {
  fakevelmar::script_restore_tree(tree());
  ASSERT_TRUE(job());
  kit::Error err = job_->StartRestore();
  ASSERT_FALSE(err) << err.Text();
  for (const auto& [p, c] : contents_) EXPECT_TRUE(onDisk(p) == c) << p;
  expectLedgerEmpty();
  auto led = fakevelmar::restore_ledger();
  EXPECT_EQ(led.done_object.size(), 21u);  // the root, 4 folders, 16 files
  for (const auto& [path, failed] : led.done_write_error) EXPECT_FALSE(failed) << path;
  EXPECT_EQ(job_->stats.RestoredFile.load(), 16u);
  EXPECT_THAT(missed_->Lines(), IsEmpty());
}

TEST_F(RestoreOnFake, AbortedRun) {
  fakevelmar::script_restore_tree(tree());
  fakevelmar::Script slow;
  slow.delay = 5ms;
  fakevelmar::script_export("get_next_block", slow);
  ASSERT_TRUE(job());
  std::thread run([&] { (void)job_->StartRestore(); });
  for (int i = 0; i < 3000 && fakevelmar::restore_ledger().done_object.size() < 4; ++i) std::this_thread::sleep_for(1ms);
  std::thread([&] { job_->Abort(); }).join();
  run.join();
  EXPECT_EQ(fakevelmar::journal_of("abort_restore").size(), 1u);
  expectLedgerEmpty();
}

TEST_F(RestoreOnFake, FailingWrites) {
  fakevelmar::script_restore_tree(tree());
  ASSERT_TRUE(job());
  wh_->Fail("WriteAt", kit::New("io failure"), "/d/f1/x2");
  wh_->Fail("Prepare", kit::New("mkdir refused"), "/d/f2");
  EXPECT_FALSE(job_->StartRestore());
  expectLedgerEmpty();
  auto led = fakevelmar::restore_ledger();
  EXPECT_TRUE(led.done_write_error["/d/f1/x2"]);
  EXPECT_TRUE(led.done_write_error["/d/f2"]);
  EXPECT_TRUE(led.done_write_error["/d/f2/x0"]);
  EXPECT_FALSE(led.done_write_error["/d/f1/x1"]);
  EXPECT_EQ(missed_->Lines().size(), 2u);
}

}  // namespace
