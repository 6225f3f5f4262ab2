// Folders above the restore paths, the attribute helpers, and the job over
// the real engine client on the fake libvelmar.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "errors/errors.h"
#include "control.h"
#include "fs/linuxfs.h"
#include "restore/restore.h"
#include "statlib/statlib.h"
#include "svctest/capturing_logger.h"
#include "svctest/recording_write_handler.h"
#include "svctest/scripted_engine.h"
#include "svctest/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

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
  std::mutex mu_;
  std::vector<std::string> lines;
};

constexpr int64_t kSec = 1000000000;

class Parents : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    engine_ = std::make_shared<svctest::ScriptedEngine>();
    prev_ = restore::NewRead;
    restore::NewRead = [e = engine_](const lumarc::ReadParams& p) { return e->NewRead(p); };
    seed();
    std::filesystem::create_directories(P("R"));
  }
  // Snapshot folders: mtime in seconds, its nanosecond form, mode 0750.
  void seed() {
    for (auto [path, mtime] : {std::pair{"/a", int64_t{1600000000}}, std::pair{"/a/b", int64_t{1600000100}},
                               std::pair{"/ab", int64_t{1600000200}}, std::pair{"/x", int64_t{1600000300}}}) {
      auto info = svctest::LookedUpFolder(path, mtime, mtime * kSec + 7);
      info.ObjectAttrs["c"] = std::string("\x00\x00\x01\xe8", 4);  // 0750
      info.ObjectAttrs["e"] = statlib::MarshalACLv3(fs::UnixACL{S_IFDIR | 0750, ::getuid(), ::getgid()})->str();
      info.ObjectAttrs["f"] = std::string(1, static_cast<char>(statlib::kACLVersion3));
      engine_->SetLookup(path, info);
    }
  }
  void TearDown() override {
    restore::NewRead = prev_;
    TempDirTest::TearDown();
  }
  // Job with parent lookup over restore paths, writing below R.
  std::shared_ptr<restore::restoreJob> job(spec::ParentLookupScope scope, std::vector<std::string> paths,
                                           bool upward = false, bool skipDiskFull = false) {
    dataio::WriteConfig c;
    c.BaseDirMap = {{"/a", P("R")}, {"/ab", P("R")}, {"/x", P("R")}};
    c.RestorePaths = {paths[0]};
    c.PreserveUpwardDirectoryPath = true;
    auto fsys = std::make_shared<linuxfs::LinuxFS>();
    auto real = dataio::NewWriteHandler(fsys, log_, c);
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
    p.WriteHandler = wh_;
    p.RestorePaths = std::move(paths);
    p.MLogger = missed_;
    p.ProgressLogger = std::make_shared<Progress>();
    p.Logger = log_;
    p.Ctx = kit::Context::Background();
    p.SkipAbortOnDiskSpaceFullError = skipDiskFull;
    if (upward) {
      p.RestoreParentPathStatAttrs = true;
    } else {
      p.AttrApplicationStage = spec::BeforeDataRestore;
      p.ParentLookupScope = scope;
    }
    params_ = p;
    auto j = restore::NewRestoreJob(params_);
    EXPECT_TRUE(j.ok()) << j.error().Text();
    return j.ok() ? std::dynamic_pointer_cast<restore::restoreJob>(*j) : nullptr;
  }
  bool logged(const std::string& level, const std::string& message, const std::string& key = "",
              const std::string& value = "") {
    for (const auto& l : log_->Records()) {
      if (l.level == level && l.Get("message") == message && (key.empty() || l.Get(key) == value)) return true;
    }
    return false;
  }

  std::shared_ptr<svctest::ScriptedEngine> engine_;
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
  std::shared_ptr<Missed> missed_ = std::make_shared<Missed>();
  std::shared_ptr<svctest::RecordingWriteHandler> wh_;
  restore::Params params_;
  restore::NewReadFunc prev_;
};

TEST_F(Parents, PreparedAscendingCommittedDescending) {
  for (auto scope : {spec::AllAncestors, spec::ImmediateParent}) {
    SCOPED_TRACE(int(scope));
    std::filesystem::remove_all(P("R"));
    std::filesystem::create_directories(P("R"));
    auto j = job(scope, {"/a/b/c", "/a/d"});
    ASSERT_TRUE(j);
    wh_->SetCtx("/a", kit::Bytes("ctx of /a"));  // /a/b keeps the real "not implemented"
    ASSERT_FALSE(j->processParentsPreDataRestore());
    // The folder restore of the root reads the parent information.
    auto info = j->getParentInfo("/a/b/c");
    EXPECT_EQ(info.activeAttr.NanoMtime, 1600000100 * kSec + 7);
    EXPECT_EQ(j->getParentInfo("/a/d").itemCtx, kit::Bytes("ctx of /a"));
    EXPECT_FALSE(j->getParentInfo("/zzz/q").folderHandle);
    // The real folder handle has no context ("not implemented"): an empty one, no failure.
    EXPECT_TRUE(j->getParentInfo("/a/b/c").itemCtx.empty());
    EXPECT_EQ(wh_->CallsOf("GetCtx").size(), 2u);
    j->processParentsPostDataRestore();

    EXPECT_THAT(wh_->Trace({"Prepare", "Commit"}),
                ElementsAre("Prepare /a", "Prepare /a/b", "Commit /a/b", "Commit /a"));
    auto prepared = wh_->CallsOf("Prepare");
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0].params.ObjType, types::ObjType::Folder);
    EXPECT_EQ(prepared[0].params.Mtime, 1600000000);
    EXPECT_TRUE(prepared[0].params.ParentCtx.empty());
    EXPECT_FALSE(prepared[0].params.ParentActiveAttr);
    EXPECT_EQ(prepared[1].params.ParentCtx, kit::Bytes("ctx of /a"));
    ASSERT_TRUE(prepared[1].params.ParentActiveAttr);
    EXPECT_EQ(prepared[1].params.ParentActiveAttr->NanoMtime, 1600000000 * kSec + 7);
    auto stats = wh_->CallsOf("SetStatAndAttr");
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[1].path, "/a/b");
    EXPECT_EQ(stats[1].stat->Mtime, 1600000100);
    EXPECT_EQ(stats[1].stat->NanoMtime, 1600000100 * kSec + 7);
    EXPECT_EQ(stats[1].attr->Mode, 0750u);
    EXPECT_THAT(wh_->CallsOf("SetXAttrs"), IsEmpty());  // no "s" stored
    for (const auto& c : wh_->CallsOf("Commit")) EXPECT_EQ(c.err, "") << c.path;

    // The real folders carry their snapshot mode and times.
    struct stat st{};
    ASSERT_EQ(::stat(P("R/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000100);
    ASSERT_EQ(::stat(P("R/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);

    auto s = j->GetStats();
    EXPECT_EQ(s->RestoredFolder, 2u);
    EXPECT_EQ(s->RestoreMissed, 0u);
    EXPECT_GT(s->LookupTime, 0);
    EXPECT_THAT(missed_->lines, IsEmpty());
    j->Close();
  }
}

TEST_F(Parents, FailedFolderSkipsItsSubtreeOnly) {
  auto j = job(spec::AllAncestors, {"/a/b/c", "/ab/x"});
  ASSERT_TRUE(j);
  ASSERT_EQ(j->itemInfoCache->sortedParentPaths, (std::vector<std::string>{"/ab", "/a/b", "/a"}));
  engine_->Script("Lookup", {.err = svctest::EngineError(100044, "gone", false)}, "/a");
  ASSERT_FALSE(j->processParentsPreDataRestore());
  j->processParentsPostDataRestore();
  EXPECT_THAT(wh_->Trace({"Prepare", "Commit"}), ElementsAre("Prepare /ab", "Commit /ab"));
  EXPECT_TRUE(logged("info", "Skipping parent due to ancestor failure", "Path", "/a/b"));
  EXPECT_TRUE(logged("error", "Failed to lookup parent directory", "Path", "/a"));
  EXPECT_THAT(missed_->lines, ElementsAre("/a 0 failed to process parent: gone"));
  EXPECT_EQ(j->itemInfoCache->failedParentPaths, (std::set<std::string>{"/a"}));
  auto s = j->GetStats();
  EXPECT_EQ(s->RestoreMissed, 1u);
  EXPECT_EQ(s->RestoredFolder, 1u);
  j->Close();
}

TEST_F(Parents, AbortableFailureStopsThePreparation) {
  auto j = job(spec::AllAncestors, {"/a/b/c", "/ab/x"});
  ASSERT_TRUE(j);
  engine_->Script("Lookup", {.err = svctest::EngineError(100096, "token expired", true)}, "/a");
  kit::Error e = j->processParentsPreDataRestore();
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::AsJobError(e)->IsAbortable());
  EXPECT_TRUE(logged("error", "Abortable error during parent processing, stopping", "Path", "/a"));
  EXPECT_THAT(wh_->CallsOf("Prepare"), IsEmpty());  // /a/b and /ab never prepared
  EXPECT_EQ(j->GetStats()->RestoreMissed, 1u);
  j->processParentsPostDataRestore();
  j->Close();
}

TEST_F(Parents, StatsAndContextFailures) {
  {
    auto j = job(spec::AllAncestors, {"/a/b/c"});
    ASSERT_TRUE(j);
    wh_->Fail("SetStatAndAttr", kit::New("chmod refused"), "/a");
    ASSERT_FALSE(j->processParentsPreDataRestore());
    j->processParentsPostDataRestore();
    auto commits = wh_->CallsOf("Commit");
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[1].path, "/a");
    EXPECT_EQ(commits[1].err, "failed to set stats and attrs: chmod refused");
    auto s = j->GetStats();
    EXPECT_EQ(s->FolderStatFailed, 1u);
    EXPECT_EQ(s->RestoredFolder, 1u);  // /a/b
    EXPECT_EQ(s->RestoreMissed, 0u);
    j->Close();
  }
  {
    // A context failure is one missed item, even when its commit fails too.
    missed_ = std::make_shared<Missed>();
    auto j = job(spec::AllAncestors, {"/a/b/c"});
    ASSERT_TRUE(j);
    wh_->Fail("GetCtx", kit::New("no handle context"), "/a");
    wh_->Fail("Commit", kit::New("commit refused"), "/a");
    ASSERT_FALSE(j->processParentsPreDataRestore());
    j->processParentsPostDataRestore();
    EXPECT_THAT(wh_->Trace({"Prepare", "Commit"}), ElementsAre("Prepare /a", "Commit /a"));
    EXPECT_EQ(wh_->CallsOf("Commit")[0].err, "failed to get ctx: no handle context");
    EXPECT_THAT(missed_->lines, ElementsAre("/a 0 failed to process parent: failed to get ctx: no handle context"));
    auto s = j->GetStats();
    EXPECT_EQ(s->RestoreMissed, 1u);
    EXPECT_EQ(s->FolderStatFailed, 0u);
    EXPECT_EQ(s->RestoredFolder, 0u);
    EXPECT_TRUE(logged("error", "Failed to commit folder", "Folder", "/a"));
    j->Close();
  }
  {
    // A commit failure alone is a missed item with the folder's size.
    missed_ = std::make_shared<Missed>();
    auto j = job(spec::ImmediateParent, {"/a/b/c"});
    ASSERT_TRUE(j);
    wh_->Fail("Commit", kit::New("commit refused"), "/a/b");
    ASSERT_FALSE(j->processParentsPreDataRestore());
    j->processParentsPostDataRestore();
    EXPECT_THAT(missed_->lines, ElementsAre("/a/b 4096 commit refused"));
    EXPECT_EQ(j->GetStats()->RestoreMissed, 1u);
    j->Close();
  }
}

TEST_F(Parents, FirstFormHandlesGiveNoContextAndSkipXAttrs) {
  for (const char* path : {"/a", "/a/b"}) {
    auto info = *engine_->LookupAnswer(path);
    info.ObjectAttrs["s"] = std::string("xattrs of ") + path;
    engine_->SetLookup(path, info);
  }
  auto j = job(spec::AllAncestors, {"/a/b/c"});
  ASSERT_TRUE(j);
  wh_->UseFirstForm(true);
  ASSERT_FALSE(j->processParentsPreDataRestore());
  EXPECT_TRUE(logged("info", "Failed to set xattrs as fs doesnt support xattrs", "Path", "/a"));
  EXPECT_TRUE(j->getParentInfo("/a/b/c").itemCtx.empty());
  EXPECT_EQ(j->getParentInfo("/a/b/c").xattrBytes, kit::Bytes("xattrs of /a/b"));
  auto prepared = wh_->CallsOf("Prepare");
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_EQ(prepared[0].params.XAttrs, kit::Bytes("xattrs of /a"));
  EXPECT_EQ(prepared[1].params.ParentXAttrs, kit::Bytes("xattrs of /a"));
  j->processParentsPostDataRestore();
  EXPECT_EQ(j->GetStats()->RestoredFolder, 2u);
  EXPECT_THAT(wh_->CallsOf("GetCtx"), IsEmpty());
  j->Close();
}

TEST_F(Parents, UpwardPass) {
  {
    auto j = job(0, {"/a/b/c"}, /*upward=*/true);
    ASSERT_TRUE(j);
    wh_->SetParentsList({"/a/b/q", "/a/b", "/a"});  // /a/b/q is not in the snapshot
    j->restoreStatsAndAttrsForUpwardDirs();
    EXPECT_FALSE(j->jobErr());
    EXPECT_TRUE(logged("error", "Failed to fetch and set folder stats and attrs", "Folder", "/a/b/q"));
    EXPECT_THAT(wh_->Trace({"Prepare", "SetXAttrs", "SetStatAndAttr", "Commit"}),
                ElementsAre("Prepare /a/b", "SetStatAndAttr /a/b", "Commit /a/b", "Prepare /a", "SetStatAndAttr /a",
                            "Commit /a"));
    auto prepared = wh_->CallsOf("Prepare");
    EXPECT_TRUE(prepared[0].params.XAttrs.empty());  // the short record
    EXPECT_EQ(prepared[0].params.Mtime, 1600000100);
    EXPECT_EQ(j->GetStats()->FolderStatFailed, 1u);
    j->Close();
  }
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    auto j = job(0, {"/a/b/c"}, /*upward=*/true, skip);
    ASSERT_TRUE(j);
    wh_->SetParentsList({"/a/b", "/a"});
    wh_->Fail("Prepare", errors::New(errors::ErrNoSpaceLeftOnDevice, false), "/a/b");
    j->restoreStatsAndAttrsForUpwardDirs();
    if (skip) {
      EXPECT_FALSE(j->jobErr());
      EXPECT_EQ(engine_->JournalOf("Lookup").back().path, "/a");
    } else {
      ASSERT_TRUE(j->jobErr());
      EXPECT_EQ(j->jobErr().Text(), "no space left on device");
      EXPECT_TRUE(errors::AsJobError(j->jobErr())->IsAbortable());
      EXPECT_EQ(engine_->JournalOf("Lookup").back().path, "/a/b");  // /a never looked up
    }
    j->Close();
    engine_ = std::make_shared<svctest::ScriptedEngine>();
    restore::NewRead = [e = engine_](const lumarc::ReadParams& p) { return e->NewRead(p); };
    seed();
  }
}

class FirstFormHandler : public dataio::WriteHandler {
 public:
  kit::Result<std::shared_ptr<dataio::RestoreFile>> Prepare(const dataio::RestoreObjParams&) override {
    ++calls;
    return kit::New("unexpected");
  }
  int calls = 0;
};

TEST_F(Parents, UpwardPassWithAFirstFormHandlerDoesNothing) {
  auto j = job(0, {"/a/b/c"}, /*upward=*/true);
  ASSERT_TRUE(j);
  auto first = std::make_shared<FirstFormHandler>();
  j->writeHandler = first;
  j->restoreStatsAndAttrsForUpwardDirs();
  EXPECT_EQ(first->calls, 0);
  EXPECT_THAT(engine_->JournalOf("Lookup"), IsEmpty());
  j->Close();
}

TEST_F(Parents, AttributeMaps) {
  // An object without attributes fails on its own.
  svctest::FixtureNode root = svctest::Folder("", {svctest::Folder("/bare"), svctest::Blob("/f", "x")});
  root.children[1].attrs = svctest::StoredAttrs(5);
  root.children[1].attrs["a"] = "\x01";  // cut short
  engine_->SetTree(root);
  auto j = job(spec::AllAncestors, {"/bare"});
  ASSERT_TRUE(j);
  auto rst = j->restoreOp();
  auto top = rst->Start({});
  ASSERT_TRUE(top.ok());
  auto bare = (*top)->NextObject();
  ASSERT_TRUE(bare.Value);
  auto a = restore::getAttrs(*bare.Value);
  EXPECT_THAT(a.err.Text(), HasSubstr("failed to get active attrs from attr map"));
  EXPECT_TRUE(a.attrs.empty());
  auto f = (*top)->NextObject();
  auto b = restore::getAttrs(*f.Value);
  EXPECT_EQ(b.err.Text(),
            "failed to get active attrs from attr map: failed to unmarshall nanoMTime attr: int64 unmarshal failed: "
            "expected size: 8, received: 1");
  EXPECT_EQ(b.attrs.size(), 4u);

  // An engine error part way keeps what was read.
  engine_->Script("NextAttribute", {.err = svctest::EngineError(100001, "stream broke", false), .times = 1}, "/f");
  auto [partial, err] = restore::getRestoreAttrMap(*f.Value);
  EXPECT_EQ(err.Text(), "stream broke");
  EXPECT_EQ(errors::AsJobError(err)->ErrorCode(), 100001);

  // The same for a looked-up parent: it fails its own preparation.
  auto bareInfo = svctest::LookedUpFolder("/q", 1, 1);
  bareInfo.ObjectAttrs.clear();
  engine_->SetLookup("/a", bareInfo);
  missed_ = std::make_shared<Missed>();
  j->mLogger = missed_;
  j->itemInfoCache->sortedParentPaths = {"/a"};
  ASSERT_FALSE(j->processParentsPreDataRestore());
  ASSERT_EQ(missed_->lines.size(), 1u);
  EXPECT_THAT(missed_->lines[0], HasSubstr("failed to get attrs to set on the item: failed to get active attrs from "
                                           "attr map: failed to unmarshall creationTime attr"));
  EXPECT_THAT(wh_->CallsOf("Prepare"), IsEmpty());
  j->Close();
}

// ---------------------------------------------------------------------------
// The real engine client on the fake libvelmar.

class OnFakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    before_ = fakevelmar::leaks();
  }
  void TearDown() override {
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_EQ(fakevelmar::leaks(), before_);
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
  }
  restore::Params params() {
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
    p.IOThreads = 1;
    p.BlockingThreads = 2;
    p.WorkloadType = spec::WorkloadEndPoint;
    p.WriteHandler = std::make_shared<FirstFormHandler>();
    p.RestorePaths = std::vector<std::string>{"/a"};
    p.MLogger = std::make_shared<Missed>();
    p.ProgressLogger = std::make_shared<Progress>();
    p.Logger = log_;
    p.Ctx = kit::Context::Background();
    p.CheckpointPath = "/var/ckpt/job-1";
    return p;
  }
  std::vector<std::string> before_;
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
};

TEST_F(OnFakeEngine, JobThenEndAndCloseLeavesNothing) {
  restore::Params p = params();
  auto j = restore::NewRestoreJob(p);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  EXPECT_EQ(fakevelmar::journal_of("init_restore").size(), 1u);
  EXPECT_EQ(fakevelmar::journal_of("init_cache").size(), 1u);
  EXPECT_FALSE((*j)->Done());
  EXPECT_FALSE((*j)->EndAndClose(5));
  EXPECT_EQ(fakevelmar::journal_of("close_restore").size(), 1u);
  EXPECT_EQ(fakevelmar::journal_of("close_read").size(), 1u);
}

TEST_F(OnFakeEngine, FailingInitCacheLeavesNothing) {
  fakevelmar::script_export("init_cache", {{}, fakevelmar::EngineError{100001, "no cache", false}});
  restore::Params p = params();
  auto j = restore::NewRestoreJob(p);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(errors::AsJobError(j.error())->ErrorCode(), 100001);
  EXPECT_THAT(j.error().Text(), HasSubstr("no cache"));
  EXPECT_EQ(fakevelmar::journal_of("close_restore").size(), 1u);
  EXPECT_EQ(fakevelmar::journal_of("close_read").size(), 1u);
}

}  // namespace
