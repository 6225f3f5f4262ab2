// The backup routes over the real front-end with a scripted data-mover job.
#include "restserver/backup_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "backup/job.h"
#include "folderstataggregator/fsa.h"
#include "restore/spec/job.h"
#include "restserver/restserver.h"
#include "restserver/test_logger.h"
#include "security/gcm.h"
#include "svctest/scripted_backup_job.h"
#include "svctest/temp_dir.h"

namespace restserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "s3cret-of-the-service";

class NoRestore : public brackwell::restore::spec::RestoreJob {
 public:
  kit::Error Abort() override { return nullptr; }
  kit::Error EndAndClose(uint8_t) override { return nullptr; }
  kit::Error GetStats(brackwell::restore::spec::RestoreStatsObj*) override { return nullptr; }
  void Init() override {}
};

class BackupRoutesTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(P("src"));
    ASSERT_FALSE(server_.InitRestServer(log_, true, kSecret, "client-token"));
    saved_ = brackwell::backup::newShuttleBackupJob;
    brackwell::backup::newShuttleBackupJob = [this](::backup::Params&) {
      return kit::Result<std::shared_ptr<::spec::BackupJob>>(std::static_pointer_cast<::spec::BackupJob>(shuttle_));
    };
  }
  void TearDown() override {
    if (auto a = std::dynamic_pointer_cast<folderstataggregator::fsa>(server_.folderStatsAggregator())) {
      a->waitTasks();  // a committed end starts counts that read the temporary folder
    }
    brackwell::backup::newShuttleBackupJob = saved_;
    TempDirTest::TearDown();
  }

  BufferedResponseWriter Call(const std::string& path, const std::string& body = "") {
    Request r;
    r.Method = "POST";
    r.Path = path;
    r.Body = body;
    r.Headers.emplace_back("auth-token", security::EncryptSecretGCM(kSecret, kSecret).value());
    BufferedResponseWriter w;
    server_.ServeRequest(w, r);
    return w;
  }

  std::string StartBody(const std::string& session = "", uint64_t jobId = 42) {
    std::string sessionToken = session.empty()
                                   ? security::EncryptSecretGCM(R"({"quennarAddr":"storage.local","csetId":5,)"
                                                                R"("storageId":4,"tenantId":"tenant-x",)"
                                                                R"("sessionId":"session-y","refreshToken":"refresh-z"})",
                                                                kSecret)
                                         .value()
                                   : session;
    std::string proxyToken =
        security::EncryptSecretGCM(R"({"proxies":[],"clientAPIServerURL":"http://127.0.0.1:1"})", kSecret).value();
    return R"({"jobId":)" + std::to_string(jobId) + R"(,"jobType":"Backup","sessionInfo":")" + sessionToken +
           R"(","proxyParams":")" + proxyToken + R"(","logDirectory":")" + P("logs") +
           R"(","backupParams":{"logFileName":"job.log","missedLogFileName":"missed.log","logFilter":"info",)"
           R"("configDBDirPath":")" +
           P("cfg") + R"("},"fsets":[{"name":"one","sourcePath":")" + P("src") + R"(","destPath":"a"}]})";
  }

  bool WaitState(int state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = Call("/backup/stats");
      if (w.status() == 200 && w.body().find("\"backupState\":" + std::to_string(state) + ",") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<testing::MemoryLogger> log_ = std::make_shared<testing::MemoryLogger>();
  std::shared_ptr<svctest::ScriptedBackupJob> shuttle_ = std::make_shared<svctest::ScriptedBackupJob>();
  brackwell::backup::NewShuttleBackupJobFunc saved_;
  RestServer server_;
};

TEST_F(BackupRoutesTest, JobRoutesWithoutAJob) {
  struct Case {
    const char* path;
    int status;
    const char* want;
  };
  const Case cases[] = {
      {"/backup/stats", 400, "\"errCode\":1006"},
      {"/backup/end", 400, "\"errCode\":1006"},
      {"/backup/pause", 400, "\"errCode\":1006"},
      {"/backup/resume", 400, "\"errCode\":1006"},
      {"/backup/abort", 400, "\"errCode\":1006"},
      {"/backup/commit", 400, "\"errCode\":1006"},
      {"/backup/refreshbandwidthlimit", 400, "\"errCode\":1006"},
      {"/backup/winsysstate", 401, "wrong OS architecture for win-system copy update"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.path, "{}");
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_THAT(w.body(), HasSubstr(c.want)) << c.path;
  }
}

TEST_F(BackupRoutesTest, StartRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* want;
  };
  const Case cases[] = {
      {"not JSON", "{", 401, "error parsing backup request"},
      {"bad session", StartBody("bm90LWEtdG9rZW4="), 401, "decryption of quennar params failed"},
      {"bad log name", [this] {
         std::string b = StartBody();
         return b.replace(b.find("job.log"), 7, "../job.log");
       }(), 400, "invalid log file name"},
      {"invalid session", StartBody(security::EncryptSecretGCM(R"({"quennarAddr":"q"})", kSecret).value()), 400,
       "validation failed"},
  };
  for (const auto& c : cases) {
    auto w = Call("/backup", c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_THAT(w.body(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(w.body(), HasSubstr(std::string("\"JobID\":") + (c.body == "{" ? "0" : "42"))) << c.name;
    EXPECT_EQ(server_.backupJob(), nullptr) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(P("logs/../job.log")));
}

TEST_F(BackupRoutesTest, BadSessionOpensNoJobLog) {
  auto w = Call("/backup", StartBody("bm90LWEtdG9rZW4="));
  EXPECT_EQ(w.status(), 401);
  EXPECT_FALSE(std::filesystem::exists(P("logs/job.log")));
}

TEST_F(BackupRoutesTest, RestoreJobRefusesStart) {
  server_.setRestoreJob(std::make_shared<NoRestore>());
  auto w = Call("/backup", StartBody());
  EXPECT_EQ(w.status(), 400);
  EXPECT_THAT(w.body(), HasSubstr("\"errCode\":1017"));
  EXPECT_THAT(w.body(), HasSubstr("\"newJobID\":42"));
  EXPECT_THAT(w.body(), HasSubstr("\"existingJobID\":0"));
}

TEST_F(BackupRoutesTest, StartCommitEnd) {
  auto w = Call("/backup", StartBody());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "null\n");
  ASSERT_TRUE(WaitState(14));

  auto again = Call("/backup", StartBody("", 43));
  EXPECT_EQ(again.status(), 400);
  EXPECT_THAT(again.body(), HasSubstr("\"errCode\":1001"));
  EXPECT_THAT(again.body(), HasSubstr("\"newJobID\":43"));
  EXPECT_THAT(again.body(), HasSubstr("\"existingJobID\":42"));
  EXPECT_THAT(again.body(), HasSubstr("\"existingState\":14"));

  auto bw = Call("/backup/refreshbandwidthlimit", R"({"networkBandwidthLimit":5,"networkBandwidthLimitType":1})");
  EXPECT_EQ(bw.status(), 200);
  EXPECT_EQ(shuttle_->journal->Count("RefreshBandwidthLimit:5:1"), 1u);

  auto badEnd = Call("/backup/end", "not json");
  EXPECT_EQ(badEnd.status(), 500);
  EXPECT_THAT(badEnd.body(), HasSubstr("error parsing backup end request params"));

  auto commit = Call("/backup/commit", R"({"cumulatedStats":{"TotalFilesSynced":3}})");
  EXPECT_EQ(commit.status(), 200) << commit.body();
  ASSERT_TRUE(WaitState(6));
  auto second = Call("/backup/commit", "{}");
  EXPECT_EQ(second.status(), 500);
  EXPECT_THAT(second.body(), HasSubstr("backup of all fset is not completed yet"));

  auto end = Call("/backup/end", R"({"state":6})");
  EXPECT_EQ(end.status(), 200);
  EXPECT_EQ(end.body(), "{\"message\":[{\"folder_name\":\"one\"}]}\n");
  // The state-map count of the committed set runs on the shared aggregator.
  auto agg = std::dynamic_pointer_cast<folderstataggregator::fsa>(server_.folderStatsAggregator());
  ASSERT_NE(agg, nullptr);
  agg->waitTasks();
  auto smap = Call("/aggregation/smap/stats");
  EXPECT_EQ(smap.status(), 200) << smap.body();
  EXPECT_THAT(smap.body(), HasSubstr(R"("fset_name":"one","estimating":false)"));
  EXPECT_EQ(shuttle_->journal->Count("EndAndClose:4"), 1u);

  std::string jobLog = Read(P("logs/job.log"));
  EXPECT_THAT(jobLog, HasSubstr("Backup job log opened"));
  for (const char* secret : {"refresh-z", "session-y", "tenant-x"}) EXPECT_THAT(jobLog, Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace restserver

namespace restserver {
namespace {

TEST_F(BackupRoutesTest, StatisticsBeforeTheDataMoverJobExists) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  brackwell::backup::newShuttleBackupJob = [&](::backup::Params&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return kit::Result<std::shared_ptr<::spec::BackupJob>>(std::static_pointer_cast<::spec::BackupJob>(shuttle_));
  };
  ASSERT_EQ(Call("/backup", StartBody()).status(), 200);
  auto w = Call("/backup/stats");
  EXPECT_EQ(w.status(), 400);
  EXPECT_THAT(w.body(), HasSubstr("\"errCode\":1006"));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitState(14));
}

}  // namespace
}  // namespace restserver
