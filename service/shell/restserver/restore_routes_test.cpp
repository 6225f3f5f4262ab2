// The restore routes over the real front-end with scripted data-mover jobs.
#include "restserver/restore_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "restore/job.h"
#include "restserver/restserver.h"
#include "restserver/test_logger.h"
#include "security/gcm.h"
#include "svctest/scripted_restore_job.h"
#include "svctest/temp_dir.h"

namespace restserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "s3cret-of-the-service";

class RestoreRoutesTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(P("dst"));
    ASSERT_FALSE(server_.InitRestServer(log_, true, kSecret, "client-token"));
    saved_ = brackwell::restore::newShuttleRestoreJob;
    brackwell::restore::newShuttleRestoreJob = script_->Factory();
  }
  void TearDown() override {
    // Every started job ends, so no Init task outlives the script.
    (void)Call("/restore/end", R"({"state":3})");
    brackwell::restore::newShuttleRestoreJob = saved_;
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

  static std::string Seal(const std::string& plain) { return security::EncryptSecretGCM(plain, kSecret).value(); }

  struct Body {
    uint64_t jobId = 42;
    std::string session;  // empty: a good token
    std::string proxy;    // empty: a token of no proxies
    std::string logFileName = "job.log";
    std::string restorePath = "/s/a";
    std::string extra;  // more keys of restoreParams
  };
  static Body WithJobId(uint64_t id) {
    Body b;
    b.jobId = id;
    return b;
  }
  std::string StartBody(const Body& b) {
    std::string session = b.session.empty() ? Seal(R"({"quennarAddr":"storage.local","csetId":5,"storageId":4,)"
                                                   R"("tenantId":"t","sessionId":"s","refreshToken":"r"})")
                                            : b.session;
    std::string proxy =
        b.proxy.empty() ? Seal(R"({"proxies":[],"clientAPIServerURL":"http://127.0.0.1:1"})") : b.proxy;
    return R"({"jobId":)" + std::to_string(b.jobId) + R"(,"sessionInfo":")" + session + R"(","proxyParams":")" +
           proxy + R"(","logDirectory":")" + P("logs") + R"(","restoreParams":{"snapshotId":"snap-1",)" +
           R"("logFileName":")" + b.logFileName + R"(","logFilePath":")" + P("logs") +
           R"(","missedLogFileName":"missed.log","checkpointPath":")" + P("ckpt") +
           R"(","restorePathOptions":[{"id":1,"restorePath":")" + b.restorePath + R"("}],)" +
           R"("baseDirMap":{"/s":")" + P("dst") + R"("})" + b.extra + "}}";
  }

  bool WaitState(int state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = Call("/restore/stats");
      if (w.status() == 200 && w.body().find("\"state\":" + std::to_string(state) + ",") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<testing::MemoryLogger> log_ = std::make_shared<testing::MemoryLogger>();
  std::shared_ptr<svctest::RestoreScript> script_ = std::make_shared<svctest::RestoreScript>();
  brackwell::restore::NewShuttleRestoreJobFunc saved_;
  RestServer server_;
};

TEST_F(RestoreRoutesTest, JobRoutesWithoutAJob) {
  for (const char* path : {"/restore/stats", "/restore/end"}) {
    auto w = Call(path, R"({"state":6})");
    EXPECT_EQ(w.status(), 400) << path;
    EXPECT_THAT(w.body(), HasSubstr("\"errCode\":1016")) << path;
  }
}

TEST_F(RestoreRoutesTest, StartPollAndEnd) {
  auto w = Call("/restore", StartBody({}));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "null\n");
  ASSERT_TRUE(WaitState(6));
  auto stats = Call("/restore/stats");
  EXPECT_THAT(stats.body(), HasSubstr(R"("jobError":{"jobErrorCode":0,"jobErrorMsg":"","extraData":null},)"
                                      R"("qnApiNetworkRetries":0)"));
  auto end = Call("/restore/end", R"({"state":6})");
  ASSERT_EQ(end.status(), 200) << end.body();
  EXPECT_EQ(end.body(), "null\n");
  EXPECT_EQ(script_->Calls().back(), "EndAndClose /s/a 4");
  // The ended job stays in its slot.
  EXPECT_EQ(Call("/restore/stats").status(), 200);
  EXPECT_FALSE(std::filesystem::exists(P("ckpt/42")));
}

TEST_F(RestoreRoutesTest, RefusedStarts) {
  struct Case {
    const char* name;
    void (*mutate)(Body&);
    int status;
    int64_t code;
    std::string text;
    bool jobId;
  };
  const Case cases[] = {
      {"not JSON", [](Body&) {}, 401, 1002, "failed to read request", false},
      {"bad session", [](Body& b) { b.session = "bm90LWEtdG9rZW4="; }, 401, 1002, "failed to decrypt quennar params",
       false},
      {"bad proxy", [](Body& b) { b.proxy = "bm90LWEtdG9rZW4="; }, 401, 1002, "decryption of proxy params failed",
       false},
      {"log name with a folder", [](Body& b) { b.logFileName = "a/b"; }, 400, 1003, "LogFileName", true},
      {"climbing restore path", [](Body& b) { b.restorePath = "../x"; }, 400, 1003, "RestorePath", true},
      {"no snapshot", [](Body& b) { b.extra = R"(,"snapshotId":"")"; }, 400, 1003, "SnapshotID", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Body b;
    c.mutate(b);
    std::string body = StartBody(b);
    if (std::string(c.name) == "not JSON") body = "{not json";
    auto w = Call("/restore", body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr("\"errCode\":" + std::to_string(c.code)));
    EXPECT_THAT(w.body(), HasSubstr(c.text));
    if (c.jobId) {
      EXPECT_THAT(w.body(), HasSubstr(R"("data":{"JobID":42})"));
    } else {
      EXPECT_THAT(w.body(), HasSubstr(R"("data":{})"));
    }
    EXPECT_FALSE(server_.restoreJob());
  }
  // No log was opened under a name that leaves its folder.
  EXPECT_FALSE(std::filesystem::exists(P("logs/a")));
  EXPECT_TRUE(script_->Calls().empty());
}

TEST_F(RestoreRoutesTest, TheTokenDecidesTheProxies) {
  Body b;
  b.proxy = Seal(R"({"proxies":[{"proxyType":"socks5","proxyAddress":"outer:1080"}],)"
                 R"("clientAPIServerURL":"http://127.0.0.1:1"})");
  b.extra = R"(,"proxyParams":{"proxies":[{"proxyType":"HTTP","proxyAddress":"inner:1"}]})";
  ASSERT_EQ(Call("/restore", StartBody(b)).status(), 200);
  ASSERT_TRUE(WaitState(6));
  std::lock_guard l(script_->mu);
  ASSERT_FALSE(script_->params.empty());
  ASSERT_EQ(script_->params[0].Proxy.Proxies.size(), 1u);
  EXPECT_EQ(script_->params[0].Proxy.Proxies[0].ProxyAddress, "outer:1080");
  EXPECT_EQ(script_->params[0].Proxy.Proxies[0].ProxyType, "socks5");
}

TEST_F(RestoreRoutesTest, SecondStartWhileInitRunsIsRefused) {
  {
    std::lock_guard l(script_->mu);
    script_->holdStart = true;
  }
  ASSERT_EQ(Call("/restore", StartBody({})).status(), 200);
  ASSERT_TRUE(script_->WaitCall("StartRestore /s/a"));
  auto first = server_.restoreJob();

  auto second = Call("/restore", StartBody(WithJobId(43)));
  EXPECT_EQ(second.status(), 400);
  EXPECT_THAT(second.body(), HasSubstr("\"errCode\":1017"));
  EXPECT_THAT(second.body(), HasSubstr(R"("data":{"existingJobID":0,"newJobID":43})"));
  EXPECT_EQ(server_.restoreJob(), first);

  // "/backup" is refused while a restore job is held.
  auto backup = Call("/backup", "{}");
  EXPECT_EQ(backup.status(), 400);
  EXPECT_THAT(backup.body(), HasSubstr("\"errCode\":1017"));

  // Ending aborts the held path and waits for Init; then a new start replaces the job.
  ASSERT_EQ(Call("/restore/end", R"({"state":3})").status(), 200);
  ASSERT_TRUE(script_->WaitCall("EndAndClose /s/a 5"));
  {
    std::lock_guard l(script_->mu);
    script_->holdStart = false;
  }
  // Init's task clears its flag just after Init returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto w = Call("/restore", StartBody(WithJobId(44)));
    status = w.status();
    if (status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(status, 200);
  EXPECT_NE(server_.restoreJob(), first);
  ASSERT_TRUE(WaitState(6));
}

TEST_F(RestoreRoutesTest, ANewStartEndsTheJobTheClientLeftOpen) {
  ASSERT_EQ(Call("/restore", StartBody({})).status(), 200);
  ASSERT_TRUE(WaitState(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int status = 0;
  for (int i = 0; i < 1000 && status != 200; ++i) {
    status = Call("/restore", StartBody(WithJobId(43))).status();
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(status, 200);
  // The first job ended with its final state, 6.
  ASSERT_TRUE(script_->WaitCall("EndAndClose /s/a 4"));
  ASSERT_TRUE(WaitState(6));
}

TEST_F(RestoreRoutesTest, EndBodyThatIsNotJSON) {
  ASSERT_EQ(Call("/restore", StartBody({})).status(), 200);
  auto w = Call("/restore/end", "not json");
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(w.body(), HasSubstr("error parsing backup end request params"));
  EXPECT_THAT(w.body(), HasSubstr("\"errCode\":1000"));
}

}  // namespace
}  // namespace restserver
