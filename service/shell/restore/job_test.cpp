// The restore front-end over a temporary tree, with scripted data-mover jobs
// in place of the engine-backed ones.
#include "restore/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "errors/errors.h"
#include "fs/linuxfs.h"
#include "lumarc/lumarc_error.h"
#include "svctest/capturing_logger.h"
#include "svctest/scripted_restore_job.h"
#include "svctest/temp_dir.h"

namespace brackwell::restore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
namespace sfs = std::filesystem;
namespace rs = spec;

class RestoreJobTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    saved_ = newShuttleRestoreJob;
    newShuttleRestoreJob = script_->Factory();
    sfs::create_directories(P("logs"));
  }
  void TearDown() override {
    newShuttleRestoreJob = saved_;
    TempDirTest::TearDown();
  }

  rs::RestoreRequest Request(std::vector<rs::RestorePathOptions> paths, std::map<std::string, std::string> dirs) {
    rs::RestoreRequest r;
    r.SessionInfo = {"storage.local", 5, 4, "t", "s", "r"};
    r.LogDirectory = P("logs");
    r.JobID = 42;
    auto& p = r.RestoreParams;
    p.SnapshotID = "snap-1";
    p.LogFilePath = P("logs");
    p.LogFileName = "job.log";
    p.MissedLogFileName = "missed.log";
    p.CheckpointPath = P("ckpt");
    p.RestorePathOptions = kit::Slice<rs::RestorePathOptions>(std::move(paths));
    p.BaseDirMap = std::move(dirs);
    return r;
  }

  std::shared_ptr<restoreJob> New(rs::RestoreRequest r) {
    auto job = newRestore(log_, "client-token", "secret", std::move(r));
    EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error().Text());
    return job.ok() ? *job : nullptr;
  }

  rs::RestoreStatsObj Stats(restoreJob& job) {
    rs::RestoreStatsObj s;
    EXPECT_FALSE(job.GetStats(&s));
    return s;
  }

  std::string MissedLog() { return Read(P("logs/missed.log")); }

  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
  std::shared_ptr<svctest::RestoreScript> script_ = std::make_shared<svctest::RestoreScript>();
  NewShuttleRestoreJobFunc saved_;
};

TEST_F(RestoreJobTest, GetBaseDirTakesTheDeepestPrefix) {
  const std::map<std::string, std::string> m = {
      {"/", "/root"}, {"/Users/a", "/Volumes/R/a"}, {"/Users/a/Documents", "/Volumes/R/docs"}};
  struct Case {
    const char* path;
    BaseDir want;
  } cases[] = {
      {"/Users/a/Documents/x", {"/Volumes/R/docs", "/Users/a/Documents", true}},
      {"/Users/a/Pictures", {"/Volumes/R/a", "/Users/a", true}},
      {"/Users/b", {"/root", "/", true}},
      {"Users/a/x", {"/Volumes/R/a", "/Users/a", true}},
  };
  for (const auto& c : cases) {
    BaseDir got = getBaseDir(c.path, m);
    EXPECT_EQ(got.baseDir, c.want.baseDir) << c.path;
    EXPECT_EQ(got.prefix, c.want.prefix) << c.path;
    EXPECT_EQ(got.found, c.want.found) << c.path;
  }
  EXPECT_FALSE(getBaseDir("/x", {{"/y", "/z"}}).found);
}

TEST_F(RestoreJobTest, MountPointOfAFolderOnTheSameDisk) {
  sfs::create_directories(P("a/b"));
  auto mount = getMountPoint(P("a/b"));
  ASSERT_TRUE(mount.ok()) << mount.error().Text();
  EXPECT_TRUE(P("a/b").starts_with(*mount) || *mount == "/") << *mount;
  struct stat top {}, inner {};
  ASSERT_EQ(::lstat(mount->c_str(), &top), 0);
  ASSERT_EQ(::lstat(P("a/b").c_str(), &inner), 0);
  EXPECT_EQ(top.st_dev, inner.st_dev);
  EXPECT_FALSE(getMountPoint(P("missing/x")).ok());
}

// The path check and the runs it leads to, one case a row.
TEST_F(RestoreJobTest, PathCheckTable) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<rs::RestorePathOptions> paths;
    std::map<std::string, std::string> dirs;
    bool restoreToOriginal = false;
    uint8_t state;
    std::vector<std::string> restored;  // the per-path jobs' paths, in order
    std::vector<std::string> missed;     // texts in the missed-file log
    std::string logged;                  // a job log text
  };
  std::vector<Case> cases = {
      {"deepest prefix per path",
       [&] { sfs::create_directories(P("t1/R")); },
       {{1, "/Users/a/Documents/x"}, {2, "/Users/a/Pictures"}},
       {{"/Users/a", P("t1/R/a")}, {"/Users/a/Documents", P("t1/R/docs")}},
       false, 6, {"/Users/a/Documents/x", "/Users/a/Pictures"}, {}, ""},
      {"no base directory fails everything",
       [] {},
       {{1, "/a/x"}, {2, "/b/y"}},
       {{"/a", P("t2")}},
       false, 3, {}, {}, "base dir not found for restore path /b/y"},
      {"missing base directory, parent there",
       [&] { sfs::create_directories(P("t3")); },
       {{1, "/a/x"}},
       {{"/a", P("t3/base")}},
       false, 6, {"/a/x"}, {}, ""},
      {"missing base directory and parent: skipped",
       [] {},
       {{1, "/a/x"}, {2, "/b/y"}},
       {{"/a", P("t4/gone/base")}, {"/b", P("t4b")}},
       false, 6, {"/b/y"}, {P("t4/gone/base")}, ""},
      {"missing base directory and parent, create flag",
       [] {},
       {{1, "/a/x", 0, true}},
       {{"/a", P("t5/gone/base")}},
       false, 6, {"/a/x"}, {}, ""},
      {"to original: parent folder missing",
       [&] { sfs::create_directories(P("t6/u/Documents")); },
       {{1, "/Documents/a/b.txt"}, {2, "/Documents/c.txt"}},
       {{"/Documents", P("t6/u/Documents")}},
       true, 6, {"/Documents/c.txt"}, {P("t6/u/Documents/a")}, "Parent path does not exist"},
      {"to original: parent folder there",
       [&] { sfs::create_directories(P("t7/u/Documents/a")); },
       {{1, "/Documents/a/b.txt"}},
       {{"/Documents", P("t7/u/Documents")}},
       true, 6, {"/Documents/a/b.txt"}, {}, ""},
      {"to original: parent missing, create flag",
       [&] { sfs::create_directories(P("t8/u/Documents")); },
       {{1, "/Documents/a/b.txt", 0, true}},
       {{"/Documents", P("t8/u/Documents")}},
       true, 6, {"/Documents/a/b.txt"}, {}, ""},
      {"every path skipped",
       [] {},
       {{1, "/a/x"}},
       {{"/a", P("t9/gone/base")}},
       false, 3, {}, {P("t9/gone/base")}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<svctest::CapturingLogger>();
    script_ = std::make_shared<svctest::RestoreScript>();
    newShuttleRestoreJob = script_->Factory();
    sfs::remove(P("logs/missed.log"));
    c.prepare();
    auto r = Request(c.paths, c.dirs);
    r.RestoreParams.RestoreToOriginal = c.restoreToOriginal;
    auto job = New(r);
    ASSERT_TRUE(job);
    job->Init();
    auto s = Stats(*job);
    EXPECT_EQ(s.State, c.state);
    std::vector<std::string> restored;
    for (const auto& call : script_->Calls()) {
      if (call.starts_with("StartRestore ")) restored.push_back(call.substr(13));
    }
    EXPECT_EQ(restored, c.restored);
    std::string missed = MissedLog();
    for (const auto& m : c.missed) EXPECT_THAT(missed, HasSubstr("File = " + m + ",")) << missed;
    if (c.missed.empty()) {
      EXPECT_EQ(missed, "");
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_->Contains(c.logged)) << c.logged;
    }
    if (c.state == 3 && c.restored.empty() && !c.missed.empty()) {
      // Every path skipped: the job error is the missed-file log's.
      EXPECT_EQ(s.JobError.JobErrorCode, 300001);
      ASSERT_TRUE(s.JobError.ExtraData);
      EXPECT_EQ(s.JobError.ExtraData->at("path"), c.missed[0]);
    }
    if (c.state == 3) {
      EXPECT_TRUE(script_->Calls().empty());
    }
    EXPECT_FALSE(job->EndAndClose(6));
  }
}

TEST_F(RestoreJobTest, ValidMapHoldsEveryPrefixUsed) {
  sfs::create_directories(P("R"));
  auto job = New(Request({{1, "/Users/a/Documents/x"}, {2, "/Users/a/Pictures"}},
                         {{"/Users/a", P("R/a")}, {"/Users/a/Documents", P("R/docs")}, {"/Other", P("R/o")}}));
  job->fsys = std::make_shared<linuxfs::LinuxFS>();
  auto checked = job->CheckRestorePaths();
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->baseDirMap,
            (std::map<std::string, std::string>{{"/Users/a", P("R/a")}, {"/Users/a/Documents", P("R/docs")}}));
  EXPECT_EQ(checked->options.size(), 2u);
}

TEST_F(RestoreJobTest, ThreePathsRunInTurnAndEndAsTheStateSays) {
  for (uint8_t endState : {6, 3}) {
    SCOPED_TRACE(static_cast<int>(endState));
    script_ = std::make_shared<svctest::RestoreScript>();
    newShuttleRestoreJob = script_->Factory();
    sfs::create_directories(P("dst"));
    auto r = Request({{11, "/s/a"}, {12, "/s/b"}, {13, "/s/c"}}, {{"/s", P("dst")}});
    r.JobID = 40 + endState;
    auto job = New(r);
    job->Init();
    EXPECT_EQ(Stats(*job).State, 6);
    std::string ckpt = P("ckpt/" + std::to_string(r.JobID));
    struct stat st {};
    ASSERT_EQ(::stat(ckpt.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((ckpt + "/12").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_FALSE(job->EndAndClose(endState));
    const std::string engineEnd = endState == 6 ? "4" : "5";
    EXPECT_THAT(script_->Calls(),
                ElementsAreArray(std::vector<std::string>{
                    "new /s/a,/s/b,/s/c ckpt=" + ckpt, "Estimate /s/a,/s/b,/s/c", "Done /s/a,/s/b,/s/c",
                    "new /s/a ckpt=" + ckpt + "/11", "StartRestore /s/a", "Done /s/a",
                    "new /s/b ckpt=" + ckpt + "/12", "StartRestore /s/b", "Done /s/b",
                    "new /s/c ckpt=" + ckpt + "/13", "StartRestore /s/c",
                    "Close /s/a,/s/b,/s/c", "Close /s/a", "Close /s/b", "EndAndClose /s/c " + engineEnd}));
    EXPECT_FALSE(sfs::exists(ckpt));
    // Once ended, a second end does nothing.
    ASSERT_FALSE(job->EndAndClose(endState));
    EXPECT_EQ(script_->Calls().size(), 15u);
  }
}

TEST_F(RestoreJobTest, RecordsTheParametersEachJobGets) {
  sfs::create_directories(P("dst"));
  auto r = Request({{11, "/s/a", 3}}, {{"/s", P("dst")}});
  r.RestoreParams.MemLimit = 512;
  r.RestoreParams.CheckpointAfter = 16;
  r.RestoreParams.SSLInsecure = true;
  r.RestoreParams.Efs = rs::Efs{"/efs.db"};
  r.RestoreParams.ProxyParams.Proxies =
      kit::Slice<proxyutil::ProxyConfig>{{{"socks5", "proxy:1080", "user", "pw-secret", true}}};
  auto job = New(r);
  job->Init();
  ASSERT_EQ(script_->params.size(), 2u);
  const auto& p = script_->params[1];
  EXPECT_EQ(p.Host, "storage.local");
  EXPECT_EQ(p.CSetID, 5u);
  EXPECT_EQ(p.StorageID, 4u);
  EXPECT_EQ(p.SnapshotID, "snap-1");
  EXPECT_EQ(p.JobID, 42u);
  EXPECT_EQ(p.LumarcLogDir, P("logs"));
  EXPECT_EQ(p.MemLimit, 512u);
  EXPECT_EQ(p.CheckpointAfter, 16u);
  EXPECT_EQ(p.BlockingThreads, 50u);
  EXPECT_EQ(p.IPCChannelCap, 50u);
  EXPECT_EQ(p.WorkloadType, 11);
  EXPECT_TRUE(p.ExcludeQuarantined);
  EXPECT_TRUE(p.SkipAbortOnDiskSpaceFullError);
  EXPECT_TRUE(p.Proxy.AllowWithoutProxy);
  ASSERT_EQ(p.Proxy.Proxies.size(), 1u);
  EXPECT_EQ(p.Proxy.Proxies[0].ProxyType, "socks5");
  EXPECT_TRUE(p.Proxy.NTLMAuthHandler);
  EXPECT_TRUE(p.WriteHandler);
  EXPECT_EQ(p.RestorePaths, std::vector<std::string>{"/s/a"});
  std::string all;
  for (const auto& t : log_->Texts()) all += t + "\n";
  EXPECT_THAT(all, HasSubstr("ProxyPassword:<Secret>"));
  EXPECT_THAT(all, Not(HasSubstr("pw-secret")));
  EXPECT_THAT(all, HasSubstr("sslInsecure"));
  EXPECT_THAT(all, HasSubstr("Efs parameters ignored"));
  EXPECT_FALSE(job->EndAndClose(6));
}

TEST_F(RestoreJobTest, StatisticsSumCountersAndTakeTheHighestRates) {
  sfs::create_directories(P("dst"));
  auto job = New(Request({{1, "/s/a"}, {2, "/s/b"}}, {{"/s", P("dst")}}));
  EXPECT_EQ(Stats(*job).State, 0);
  {
    std::lock_guard l(script_->mu);
    script_->stats["/s/a"].DiskRate = 10;
    script_->stats["/s/a"].Bandwidth = 50;
    script_->stats["/s/a"].RestoredFile = 5;
    script_->stats["/s/a"].RestoredData = 100;
    script_->stats["/s/a"].NumQNApiNetworkRetries = 4294967295u;
    script_->stats["/s/b"].DiskRate = 30;
    script_->stats["/s/b"].Bandwidth = 20;
    script_->stats["/s/b"].RestoredFile = 7;
    script_->stats["/s/b"].RestoredData = 11;
    script_->stats["/s/b"].RestoreMissed = 2;
    script_->stats["/s/b"].NumQNApiNetworkRetries = 2;
  }
  job->Init();
  auto s = Stats(*job);
  EXPECT_EQ(s.State, 6);
  EXPECT_TRUE(s.EstimationDone);
  EXPECT_EQ(s.EstimatedTotalFiles, 5u);
  EXPECT_EQ(s.EstimatedTotalSizeInBytes, 10u);
  EXPECT_EQ(s.DiskRate, 30u);
  EXPECT_EQ(s.Bandwidth, 50u);
  EXPECT_EQ(s.RestoredFile, 12u);
  EXPECT_EQ(s.FilesRestored, 12u);
  EXPECT_EQ(s.RestoredData, 111u);
  EXPECT_EQ(s.DataRestoredInBytes, 111u);
  EXPECT_EQ(s.FilesMissed, 2u);
  EXPECT_EQ(s.NumQNApiNetworkRetries, 1u);  // summed as 32 bits
  EXPECT_EQ(s.JobError.JobErrorCode, 0);
  EXPECT_FALSE(s.JobError.ExtraData);
  EXPECT_FALSE(job->EndAndClose(6));
}

TEST_F(RestoreJobTest, FailuresGiveTheirStateAndNestedTexts) {
  struct Case {
    const char* name;
    std::function<void(svctest::RestoreScript&)> script;
    uint8_t state;
    int64_t code;
    std::string text;
  };
  const Case cases[] = {
      {"cancelled session",
       [](auto& s) {
         s.startErr["/s/b"] =
             kit::Make<errors::Error>(kit::New("session cancelled"), lumarc::ErrSessionAlreadyCancelled, true);
       },
       7, svcerror::SessionCancelled, "failed to do sequential restore: failed to restore. rPath: /s/b: session cancelled"},
      {"restore failure",
       [](auto& s) { s.startErr["/s/a"] = kit::New("disk on fire"); },
       8, svcerror::InternalError, "failed to do sequential restore: failed to restore. rPath: /s/a: disk on fire"},
      {"per-path job not made",
       [](auto& s) { s.newErr["/s/b"] = kit::New("no session"); },
       8, svcerror::InternalError,
       "failed to do sequential restore: failed to create restore job for restore: rPath: /s/b: no session"},
      {"estimation job not made",
       [](auto& s) { s.newErr["/s/a,/s/b"] = kit::New("no session"); },
       3, svcerror::InternalError,
       "failed to do estimation: failed to create restore job for estimation: no session"},
      {"estimation failed",
       [](auto& s) { s.estimateErr = kit::New("listing failed"); },
       3, svcerror::InternalError, "failed to do estimation: Failed Estimation at restore: listing failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<svctest::RestoreScript>();
    newShuttleRestoreJob = script_->Factory();
    c.script(*script_);
    sfs::create_directories(P("dst"));
    auto job = New(Request({{1, "/s/a"}, {2, "/s/b"}}, {{"/s", P("dst")}}));
    job->Init();
    auto s = Stats(*job);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.JobError.JobErrorCode, c.code);
    EXPECT_THAT(s.JobError.JobErrorMessage, HasSubstr(c.text));
    if (c.code != svcerror::InternalError) {
      EXPECT_EQ(s.JobError.JobErrorMessage, svcerror::ErrorText(c.code) + ":" + c.text);
    }
    ASSERT_TRUE(s.JobError.ExtraData);
    EXPECT_TRUE(s.JobError.ExtraData->contains("mount_loc"));
    EXPECT_FALSE(job->EndAndClose(3));
  }
}

TEST_F(RestoreJobTest, EndBeforeAnyPerPathJob) {
  auto job = New(Request({{1, "/x/y"}}, {{"/a", P("a")}}));
  job->Init();
  EXPECT_EQ(Stats(*job).State, 3);
  EXPECT_FALSE(job->EndAndClose(6));
  EXPECT_TRUE(log_->Contains("Restore job is not present"));
  EXPECT_TRUE(script_->Calls().empty());
}

// The mend of an end that arrives while a path is being restored: the
// running job is aborted, Init returns, and only then are the jobs closed.
TEST_F(RestoreJobTest, EndDuringAHeldRestoreAbortsWaitsThenCloses) {
  sfs::create_directories(P("dst"));
  script_->holdStart = true;
  auto job = New(Request({{1, "/s/a"}, {2, "/s/b"}}, {{"/s", P("dst")}}));
  std::thread init([&] { job->Init(); });
  ASSERT_TRUE(script_->WaitCall("StartRestore /s/a"));
  ASSERT_FALSE(job->EndAndClose(6));
  init.join();
  EXPECT_THAT(script_->Calls(),
              ElementsAre(HasSubstr("new /s/a,/s/b"), "Estimate /s/a,/s/b", "Done /s/a,/s/b", HasSubstr("new /s/a "),
                          "StartRestore /s/a", "Abort /s/a", "StartRestore returns /s/a", "Close /s/a,/s/b",
                          "EndAndClose /s/a 4"));
  // Cut short by the end: aborted, with the session-cancelled code.
  auto s = Stats(*job);
  EXPECT_EQ(s.State, 7);
  EXPECT_EQ(s.JobError.JobErrorCode, svcerror::SessionCancelled);
}

TEST_F(RestoreJobTest, EndBeforeInitRunsMakesNoEngineJob) {
  sfs::create_directories(P("dst"));
  auto job = New(Request({{1, "/s/a"}}, {{"/s", P("dst")}}));
  std::thread end([&] { EXPECT_FALSE(job->EndAndClose(6)); });
  // The end waits for Init, which finds the job ended.
  while (!log_->Contains("Restore end requested")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  job->Init();
  end.join();
  EXPECT_TRUE(script_->Calls().empty());
  EXPECT_EQ(Stats(*job).State, 7);
}

TEST_F(RestoreJobTest, CheckpointFoldersOnlyBelowAnAbsolutePath) {
  sfs::create_directories(P("dst"));
  auto cwd = sfs::current_path();
  sfs::create_directories(P("cwd"));
  sfs::current_path(P("cwd"));
  for (const char* ckpt : {"", "rel/ckpt"}) {
    SCOPED_TRACE(ckpt);
    script_ = std::make_shared<svctest::RestoreScript>();
    newShuttleRestoreJob = script_->Factory();
    auto r = Request({{5, "/s/a"}}, {{"/s", P("dst")}});
    r.RestoreParams.CheckpointPath = ckpt;
    auto job = New(r);
    job->Init();
    EXPECT_EQ(Stats(*job).State, 6);
    for (const auto& p : script_->params) EXPECT_EQ(p.CheckpointPath, "");
    EXPECT_FALSE(job->EndAndClose(6));
  }
  sfs::current_path(cwd);
  EXPECT_TRUE(sfs::is_empty(P("cwd")));
}

TEST_F(RestoreJobTest, RemovalDoesNotFollowALinkInPlaceOfTheFolder) {
  sfs::create_directories(P("dst"));
  sfs::create_directories(P("precious"));
  Write("precious/keep", "x");
  auto job = New(Request({{5, "/s/a"}}, {{"/s", P("dst")}}));
  job->Init();
  ASSERT_TRUE(sfs::is_directory(P("ckpt/42")));
  sfs::remove_all(P("ckpt/42"));
  sfs::create_directory_symlink(P("precious"), P("ckpt/42"));
  EXPECT_FALSE(job->EndAndClose(6));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(P("ckpt/42"))));
  EXPECT_EQ(Read(P("precious/keep")), "x");
}

TEST_F(RestoreJobTest, ALinkInPlaceOfTheJobFolderIsNotUsed) {
  sfs::create_directories(P("dst"));
  sfs::create_directories(P("elsewhere"));
  sfs::create_directories(P("ckpt"));
  sfs::create_directory_symlink(P("elsewhere"), P("ckpt/42"));
  auto job = New(Request({{5, "/s/a"}}, {{"/s", P("dst")}}));
  job->Init();
  EXPECT_EQ(Stats(*job).State, 6);
  EXPECT_TRUE(log_->Contains("failed to create checkpoint path"));
  for (const auto& p : script_->params) EXPECT_EQ(p.CheckpointPath, "");
  EXPECT_FALSE(job->EndAndClose(6));
  EXPECT_TRUE(sfs::is_symlink(P("ckpt/42")));
  EXPECT_TRUE(sfs::is_empty(P("elsewhere")));
}

TEST_F(RestoreJobTest, ValidationFailureIsWrappedTwice) {
  auto r = Request({}, {});
  auto job = newRestore(log_, "", "", r);
  ASSERT_FALSE(job.ok());
  EXPECT_THAT(job.error().Text(), HasSubstr("failed to validate restore params: invalid restore request: "));
  EXPECT_THAT(job.error().Text(), HasSubstr("RestorePathOptions"));
}

}  // namespace
}  // namespace brackwell::restore
