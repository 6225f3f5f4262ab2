// The backup job front-end over a scripted data-mover job: the state table
// of pause, resume, abort and commit, the end, the hand-over to a new
// data-mover job, and the per-set parameters built from real folders.
#include "backup/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "svctest/capturing_logger.h"
#include "svctest/scripted_backup_job.h"
#include "svctest/temp_dir.h"

namespace brackwell::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using State = spec::State;

// Records the parameter records InitFsets receives.
class RecordingJob : public svctest::ScriptedBackupJob {
 public:
  kit::Result<std::map<std::string, std::shared_ptr<::spec::Fset>>> InitFsets(
      std::map<std::string, ::spec::FsetParams>& params) override {
    {
      std::lock_guard l(mu);
      received = params;
    }
    return ScriptedBackupJob::InitFsets(params);
  }
  std::map<std::string, ::spec::FsetParams> Received() {
    std::lock_guard l(mu);
    return received;
  }

 private:
  std::mutex mu;
  std::map<std::string, ::spec::FsetParams> received;
};

// A set that runs a callback when its upload has returned.
class AfterStartFset : public svctest::ScriptedFset {
 public:
  using ScriptedFset::ScriptedFset;
  std::function<void()> after;
  kit::Error StartBackup() override {
    kit::Error e = ScriptedFset::StartBackup();
    if (after) after();
    return e;
  }
};

class RecordingAggregator : public folderstataggregator::spec::FolderStatsAggregator {
 public:
  kit::Result<std::vector<folderstataggregator::spec::FSAStatus>> GetFolderStatsFromEstimation() override {
    return kit::New("Folders stats are not in progress");
  }
  kit::Result<std::vector<folderstataggregator::spec::FSAStatus>> GetFolderStatsFromSmap() override {
    return kit::New("Folders stats are not in progress");
  }
  kit::Result<folderstataggregator::spec::AggregationResponse> StartAggregation(
      const folderstataggregator::spec::StartAggregationParameters& p) override {
    std::lock_guard l(mu);
    started.push_back(p.Fset.Name + (p.UseEstimate ? ":estimate" : ":smap") + (p.Mlogger ? ":mlog" : ""));
    if (p.Fset.Name == "bad") return kit::New("cannot start");
    return folderstataggregator::spec::AggregationResponse{p.Fset.Name};
  }
  std::mutex mu;
  std::vector<std::string> started;
};

class BackupJobTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(P("src1"));
    std::filesystem::create_directories(P("src2"));
    saved_ = newShuttleBackupJob;
    newShuttleBackupJob = [this](::backup::Params& p) -> kit::Result<std::shared_ptr<::spec::BackupJob>> {
      {
        std::lock_guard l(mu_);
        params_ = p;
        ++created_;
      }
      if (createErr_) return createErr_;
      return std::static_pointer_cast<::spec::BackupJob>(shuttle_);
    };
    req_.SessionInfo = {"storage.local", 5, 4, "tenant-x", "session-y", "refresh-z"};
    req_.JobId = 7;
    req_.JobType = "Backup";
    req_.LogDirectory = P("logs");
    req_.BackupParams.LogFileName = "job.log";
    req_.BackupParams.MissedLogFileName = "missed.log";
    req_.BackupParams.ConfigDBDirPath = P("cfg");
    req_.Fsets = {set("one", P("src1"), "a")};
  }
  void TearDown() override {
    if (initThread_.joinable()) initThread_.join();
    newShuttleBackupJob = saved_;
    TempDirTest::TearDown();
  }

  static spec::Fset set(const std::string& name, const std::string& src, const std::string& dest) {
    spec::Fset f;
    f.Name = name;
    f.SourcePath = src;
    f.DestPath = dest;
    return f;
  }

  std::shared_ptr<backupJob> make(std::shared_ptr<folderstataggregator::spec::FolderStatsAggregator> agg = nullptr) {
    JobDeps d;
    d.logger = log_;
    d.folderStatsAggregator = std::move(agg);
    d.secret = "secret";
    d.clientAuthToken = "client-token";
    auto j = newBackupJob(d, req_);
    EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().Text());
    return j.ok() ? *j : nullptr;
  }
  void startInit(const std::shared_ptr<backupJob>& j) {
    initThread_ = std::thread([j] { j->Init(); });
  }
  void joinInit() {
    if (initThread_.joinable()) initThread_.join();
  }
  static bool waitState(const std::shared_ptr<backupJob>& j, State s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (j->GetState().second == s) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  static State state(const std::shared_ptr<backupJob>& j) { return j->GetState().second; }
  static models::JobError jobError(const std::shared_ptr<backupJob>& j) {
    spec::JobLevelStatsBackup rec;
    (void)j->GetStats(&rec);
    return rec.ProgressStats.JobError;
  }
  // A held first set, uploading once the job is at state 4.
  std::shared_ptr<svctest::ScriptedFset> holdFirstSet() {
    auto f = shuttle_->NewFset("/a");
    f->Update([](auto& s) { s.holdStart = true; });
    return f;
  }

  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
  std::shared_ptr<RecordingJob> shuttle_ = std::make_shared<RecordingJob>();
  spec::BackupRequest req_;
  kit::Error createErr_;
  std::mutex mu_;
  ::backup::Params params_;
  int created_ = 0;
  NewShuttleBackupJobFunc saved_;
  std::thread initThread_;
};

TEST_F(BackupJobTest, PauseResumeAcrossUploadAndCommitWait) {
  auto f = holdFirstSet();
  auto job = make();
  startInit(job);
  ASSERT_TRUE(f->WaitStarted());
  EXPECT_EQ(state(job), State::BackingUp);

  std::vector<State> seen;
  ASSERT_FALSE(job->Pause());
  seen.push_back(state(job));
  ASSERT_FALSE(job->Resume());
  seen.push_back(state(job));
  f->Release();
  joinInit();
  ASSERT_EQ(state(job), State::UploadDone);
  ASSERT_FALSE(job->Pause());
  seen.push_back(state(job));
  ASSERT_FALSE(job->Resume());
  seen.push_back(state(job));
  EXPECT_THAT(seen, ElementsAre(State::Paused, State::BackingUp, State::Paused, State::UploadDone));
  EXPECT_EQ(shuttle_->journal->Count("Pause"), 2u);
  EXPECT_EQ(shuttle_->journal->Count("Resume"), 2u);
}

TEST_F(BackupJobTest, StateRulesOfResumeAbortAndCommit) {
  {
    auto job = make();
    ASSERT_FALSE(job->Resume());
    EXPECT_EQ(state(job), State::Resumed) << "resume without a pause";
  }
  {
    auto job = make();
    ASSERT_FALSE(job->Abort());
    ASSERT_FALSE(job->Pause());
    EXPECT_EQ(state(job), State::Aborted) << "pause after abort";
    EXPECT_TRUE(log_->Contains("Backup already cancelled. Not pausing backup job"));
  }
  {
    auto f = holdFirstSet();
    auto job = make();
    startInit(job);
    ASSERT_TRUE(f->WaitStarted());
    kit::Error e = job->Commit({});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "backup of all fset is not completed yet");
    EXPECT_EQ(state(job), State::BackingUp);
    f->Release();
    joinInit();
    EXPECT_EQ(shuttle_->journal->Count("CommitV2"), 0u);
  }
}

TEST_F(BackupJobTest, FailedCommitFailsTheJobAndRefusesASecondCommit) {
  shuttle_->Update([](auto& s) { s.commitErr = kit::New("snapshot commit refused"); });
  auto job = make();
  startInit(job);
  joinInit();
  ASSERT_EQ(state(job), State::UploadDone);
  kit::Error e = job->Commit({});
  ASSERT_TRUE(e);
  EXPECT_EQ(state(job), State::Failed);
  EXPECT_THAT(jobError(job).JobErrorMessage, HasSubstr("snapshot commit refused"));
  kit::Error again = job->Commit({});
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "backup of all fset is not completed yet");
  EXPECT_EQ(shuttle_->journal->Count("CommitV2"), 1u);
}

TEST_F(BackupJobTest, CommitSetsSnapshotAttributesThenEndStartsFolderStatistics) {
  req_.Fsets = {set("one", P("src1"), "a"), set("bad", P("src2"), "b")};
  auto agg = std::make_shared<RecordingAggregator>();
  auto job = make(agg);
  startInit(job);
  joinInit();
  ASSERT_EQ(state(job), State::UploadDone);
  spec::CommitStats stats;
  stats.ClientBackupMetrics.text = "{}";
  ASSERT_FALSE(job->Commit(stats));
  EXPECT_EQ(state(job), State::Committed);
  auto commits = shuttle_->Commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_TRUE(commits[0].tags.empty());
  EXPECT_EQ(commits[0].attrs.size(), 26u);
  for (const char* k : {"filesSynced", "filesMissed", "ignFileMissed", "sysStateSuccess"}) {
    bool found = false;
    for (const auto& c : shuttle_->journal->Calls()) found |= c.rfind(std::string("SetSnapshotAttr:") + k + "=", 0) == 0;
    EXPECT_TRUE(found) << k;
  }

  utils::DataplaneWG wg;
  auto list = job->EndAndClose(6, &wg);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_FALSE(list->IsNil());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].FsetName, "one");
  EXPECT_EQ((*list)[1].FsetName, "") << "a failed start answers with an empty name";
  EXPECT_EQ(shuttle_->journal->Count("EndAndClose:4"), 1u);
  EXPECT_THAT(agg->started, ElementsAre("one:smap:mlog", "bad:smap:mlog"));
  EXPECT_EQ(state(job), State::Committed) << "the end leaves the state";
}

TEST_F(BackupJobTest, EndCases) {
  struct Case {
    const char* name;
    std::string jobType;
    bool commit;
    uint8_t endState;
    bool wantNil;
    const char* wantEngineEnd;
  };
  const Case cases[] = {
      {"uncommitted", "Backup", false, 7, true, "EndAndClose:5"},
      {"ADC committed", "ADCBackupJob", true, 6, false, "EndAndClose:4"},
      {"committed without aggregator", "Backup", true, 6, true, "EndAndClose:4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shuttle_ = std::make_shared<RecordingJob>();
    req_.JobType = c.jobType;
    auto job = make();
    startInit(job);
    joinInit();
    ASSERT_EQ(state(job), State::UploadDone);
    if (c.commit) {
      ASSERT_FALSE(job->Commit({}));
    }
    utils::DataplaneWG wg;
    auto list = job->EndAndClose(c.endState, &wg);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->IsNil(), c.wantNil);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(shuttle_->journal->Count(c.wantEngineEnd), 1u);
    EXPECT_EQ(*kit::json::Marshal(*list), c.wantNil ? "null" : "[]");
  }
  EXPECT_TRUE(log_->Contains("Found folder stats aggregator as nil"));
}

TEST_F(BackupJobTest, EndWhilePausedResumesFirst) {
  auto f = holdFirstSet();
  auto job = make();
  startInit(job);
  ASSERT_TRUE(f->WaitStarted());
  ASSERT_FALSE(job->Pause());
  kit::Result<spec::AggregationList> result = kit::New("not ended");
  std::thread ender([&] {
    utils::DataplaneWG wg;
    result = job->EndAndClose(5, &wg);
  });
  ASSERT_TRUE(waitState(job, State::BackingUp)) << "resumed before waiting for the upload";
  f->Release();
  ender.join();
  joinInit();
  ASSERT_TRUE(result.ok());
  auto calls = shuttle_->journal->Calls();
  auto resume = std::find(calls.begin(), calls.end(), "Resume");
  auto end = std::find(calls.begin(), calls.end(), "EndAndClose:5");
  ASSERT_NE(resume, calls.end());
  ASSERT_NE(end, calls.end());
  EXPECT_LT(resume - calls.begin(), end - calls.begin());
}

TEST_F(BackupJobTest, EndBeforeAnyDataMoverJob) {
  createErr_ = kit::New("engine session refused");
  auto job = make();
  startInit(job);
  joinInit();
  EXPECT_EQ(state(job), State::Failed);
  EXPECT_THAT(jobError(job).JobErrorMessage, HasSubstr("engine session refused"));
  utils::DataplaneWG wg;
  auto list = job->EndAndClose(6, &wg);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->IsNil());
  EXPECT_EQ(shuttle_->journal->Calls().size(), 0u);
}

TEST_F(BackupJobTest, TwoAbortsAbortTheDataMoverJobOnce) {
  auto f = holdFirstSet();
  auto job = make();
  startInit(job);
  ASSERT_TRUE(f->WaitStarted());
  ASSERT_FALSE(job->Abort());
  ASSERT_FALSE(job->Abort());
  joinInit();
  EXPECT_EQ(shuttle_->journal->Count("Abort"), 1u);
  EXPECT_EQ(state(job), State::Aborted);
  auto err = jobError(job);
  EXPECT_EQ(err.JobErrorCode, 1015);
  EXPECT_EQ(shuttle_->journal->Count("fset:/a:StartBackup"), 1u);
}

TEST_F(BackupJobTest, PauseBeforeTheDataMoverJobIsHandedOver) {
  auto job = make();
  ASSERT_FALSE(job->Pause());
  startInit(job);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shuttle_->journal->Count("Pause") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(shuttle_->journal->Count("Pause"), 1u);
  EXPECT_TRUE(log_->Contains("Pause detected after shuttle initiation. Pausing shuttle backup job"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(state(job), State::Paused) << "the upload does not advance while paused";
  EXPECT_EQ(shuttle_->journal->Count("fset:/a:StartBackup"), 0u);
  ASSERT_FALSE(job->Resume());
  joinInit();
  EXPECT_EQ(state(job), State::UploadDone);
}

TEST_F(BackupJobTest, AbortBetweenSets) {
  req_.Fsets = {set("one", P("src1"), "a"), set("two", P("src2"), "b")};
  std::shared_ptr<backupJob> job;
  auto first = std::make_shared<AfterStartFset>("/a", shuttle_->journal);
  first->after = [&] { (void)job->Abort(); };
  auto second = std::make_shared<svctest::ScriptedFset>("/b", shuttle_->journal);
  shuttle_->Update([&](auto& s) {
    s.fsets["/a"] = first;
    s.fsets["/b"] = second;
  });
  job = make();
  startInit(job);
  joinInit();
  EXPECT_EQ(state(job), State::Aborted);
  auto err = jobError(job);
  EXPECT_EQ(err.JobErrorCode, 1015);
  EXPECT_EQ(err.JobErrorMessage, "User Cancelled backup:backup job aborted during StartBackup");
  EXPECT_EQ(shuttle_->journal->Count("fset:/b:StartBackup"), 0u);
}

TEST_F(BackupJobTest, MissingSourceFolderIsSkippedNotFailed) {
  req_.Fsets = {set("one", P("src1"), "a"), set("gone", P("deleted"), "b")};
  auto job = make();
  startInit(job);
  joinInit();
  EXPECT_EQ(state(job), State::UploadDone);
  EXPECT_TRUE(log_->Contains("Cannot stat fset root directory. Skipping fset from backup"));
  auto received = shuttle_->Received();
  ASSERT_EQ(received.count("/b"), 1u);
  EXPECT_TRUE(received["/b"].FsetInfo->IsIgnorable);
  EXPECT_FALSE(received["/a"].FsetInfo->IsIgnorable);
  EXPECT_EQ(shuttle_->journal->Count("fset:/a:StartBackup"), 1u);
  EXPECT_EQ(shuttle_->journal->Count("fset:/b:StartBackup"), 0u);
}

TEST_F(BackupJobTest, FilterFailureInSecondSetFailsBeforeAnyDataMoverJob) {
  auto bad = set("two", P("src2"), "b");
  bad.BackupFilter.MimeTypes = {"text/plain"};
  bad.BackupFilter.IncludeTypes = {"*.txt"};
  req_.Fsets = {set("one", P("src1"), "a"), bad};
  auto job = make();
  startInit(job);
  joinInit();
  EXPECT_EQ(state(job), State::Failed);
  EXPECT_THAT(jobError(job).JobErrorMessage, HasSubstr("mimeTypes can't be applied together"));
  EXPECT_EQ(created_, 0);
}

TEST_F(BackupJobTest, PerSetParametersAndSwitches) {
  auto first = set("first", P("src1"), "same");
  auto later = set("later", P("src2"), "same");
  later.ScanType = types::ScanType::Full;
  req_.Fsets = {first, later};
  req_.BackupParams.DoEstimation = true;
  req_.BackupParams.FileWorkerCount = 12;
  auto job = make();
  startInit(job);
  joinInit();
  auto received = shuttle_->Received();
  ASSERT_EQ(received.size(), 1u) << "one record per destination path";
  const auto& p = received["/same"];
  EXPECT_EQ(p.FsetInfo->Name, "later");
  EXPECT_EQ(p.FsetInfo->SourcePath, P("src2"));
  EXPECT_EQ(p.ChangeListHandle, nullptr) << "a full-scan set has no change journal";
  EXPECT_EQ(p.FileWorkerCount, 12u);
  EXPECT_TRUE(p.ReadHandler && p.MetaHandle && p.FilterHandle && p.MLogger);
  EXPECT_EQ(p.WalkType, types::WalkType::PathWalk);
  EXPECT_TRUE(p.FeatureParams.UseEstimate);
  EXPECT_EQ(p.FeatureParams.LargeFileSize, 134217728u);
  EXPECT_EQ(p.FeatureParams.MaxAllowedPathLength, 8000u);
  EXPECT_EQ(p.FeatureParams.BackupSpecialFiles, types::SpecialFileType::KeepAll);
  EXPECT_THAT(p.FeatureParams.SkipScreenerLookupErrors, ElementsAre(300004, 300005, 300012));

  std::lock_guard l(mu_);
  EXPECT_EQ(params_.WorkloadType, 11u);
  EXPECT_TRUE(params_.AbortOnAPIError);
  EXPECT_TRUE(params_.Proxy.AllowWithoutProxy);
  EXPECT_EQ(params_.Proxy.NTLMAuthHandler, nullptr);
  EXPECT_EQ(params_.SqliteHCRootDir, P("cfg") + "/hcache");
  EXPECT_EQ(params_.ConfigDirPath, P("cfg") + "/smap");
  EXPECT_EQ(params_.Host, "storage.local");
  EXPECT_TRUE(params_.FileSyncLogger);
}

TEST_F(BackupJobTest, SuspendedSystemStateSetIsNeitherUploadedNorEstimated) {
  std::filesystem::create_directories(P("sys"));
  req_.Fsets = {set("one", P("src1"), "a"), set("{{WinSysState$}}", P("sys"), "{{WinSysState$}}")};
  req_.BackupParams.SuspendSysStateBackup = true;
  req_.BackupParams.DoEstimation = true;
  auto job = make();
  startInit(job);
  joinInit();
  EXPECT_EQ(state(job), State::UploadDone);
  // The estimation runs on its own task; give it time to have asked.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shuttle_->journal->Count("fset:/a:Estimate") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(shuttle_->journal->Count("fset:/a:Estimate"), 1u);
  EXPECT_EQ(shuttle_->journal->Count("fset:/{{WinSysState$}}:Estimate"), 0u);
  EXPECT_EQ(shuttle_->journal->Count("fset:/{{WinSysState$}}:StartBackup"), 0u);
  EXPECT_EQ(shuttle_->journal->Count("fset:/a:StartBackup"), 1u);
}

TEST_F(BackupJobTest, ProxiesAndTheParameterLineKeepSecretsOut) {
  struct Case {
    const char* given;
    const char* want;
  };
  const Case cases[] = {{"HTTP", "http"},     {"http", "http"},     {"SOCKS4", "socks4"}, {"socks4", "socks4"},
                        {"SOCKS5", "socks5"}, {"socks5", "socks5"}, {"Socks5", "socks5"}, {"ntlm", "http"},
                        {"", "http"}};
  for (const auto& c : cases) EXPECT_EQ(proxyTypeOf(c.given), c.want) << c.given;

  req_.BackupParams.ProxyParams.Proxies = {{"socks5", "p:1080", "user", "proxy-pass-1", true}};
  req_.BackupParams.ProxyParams.ClientAPIServerURL = "http://127.0.0.1:1";
  auto job = make();
  startInit(job);
  joinInit();
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(params_.Proxy.Proxies.size(), 1u);
    EXPECT_EQ(params_.Proxy.Proxies[0].ProxyType, "socks5");
    EXPECT_EQ(params_.Proxy.Proxies[0].ProxyPassword, "proxy-pass-1");
    EXPECT_NE(params_.Proxy.NTLMAuthHandler, nullptr);
    EXPECT_NE(params_.Proxy.KerberosAuthHandler, nullptr);
  }
  EXPECT_TRUE(log_->Contains("<Secret>"));
  std::string all;
  for (const auto& t : log_->Texts()) all += t + "\n";
  for (const char* secret : {"proxy-pass-1", "refresh-z", "session-y", "tenant-x"}) {
    EXPECT_THAT(all, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_THAT(all, HasSubstr("Lumarc backup params"));
  EXPECT_THAT(all, HasSubstr("Host:storage.local "));
}

TEST(PrintStructFiltered, LeavesOutExcludedNamesWithoutRegardToCase) {
  std::vector<common::FieldText> fields = {{"Host", "h"}, {"RefreshToken", "r"}, {"JobID", "9"}, {"Note", "a\nb"}};
  const std::string_view exclude[] = {"refreshtoken"};
  EXPECT_EQ(common::PrintStructFiltered(fields, exclude), "Host:h JobID:9 Note:a b ");
}

TEST(ValidateLogFileNames, OneFileNameEach) {
  struct Case {
    const char* log;
    const char* missed;
    const char* prefix;
    bool ok;
  };
  const Case cases[] = {{"job.log", "missed.log", "", true},       {"job.log", "missed.log", "engine", true},
                        {"../job.log", "missed.log", "", false},   {"job.log", "a/missed.log", "", false},
                        {"job.log", "missed.log", "../x", false},  {"", "missed.log", "", false},
                        {"..", "missed.log", "", false},           {"job.log", ".", "", false}};
  for (const auto& c : cases) {
    spec::BackupRequest r;
    r.BackupParams.LogFileName = c.log;
    r.BackupParams.MissedLogFileName = c.missed;
    r.BackupParams.LumarcLogFileNamePrefix = c.prefix;
    EXPECT_EQ(!validateLogFileNames(r), c.ok) << c.log << " " << c.missed << " " << c.prefix;
  }
}

TEST_F(BackupJobTest, InvalidSessionIsRefused) {
  req_.SessionInfo.RefreshToken.clear();
  JobDeps d;
  d.logger = log_;
  auto j = newBackupJob(d, req_);
  ASSERT_FALSE(j.ok());
  EXPECT_THAT(j.error().Text(), HasSubstr("validation failed: "));
  EXPECT_TRUE(log_->Contains("Failed session info"));
}

}  // namespace
}  // namespace brackwell::backup

namespace brackwell::backup {
namespace {

TEST_F(BackupJobTest, EndStartsTheExtensionStatisticsRebuildWhenAsked) {
  // A new statistics store asks for a rebuild; an uncommitted end still starts it.
  std::filesystem::create_directories(P("cfg/smap"));
  auto job = make();
  startInit(job);
  joinInit();
  ASSERT_EQ(state(job), State::UploadDone);
  ASSERT_TRUE(std::filesystem::exists(P("cfg/BackupStats.db")));
  utils::DataplaneWG wg;
  auto list = job->EndAndClose(7, &wg);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->IsNil());
  EXPECT_TRUE(log_->Contains("Starting FileExtensionStatsRebuild"));
  wg.Wait();
  EXPECT_TRUE(wg.IsDone());
}

}  // namespace
}  // namespace brackwell::backup
