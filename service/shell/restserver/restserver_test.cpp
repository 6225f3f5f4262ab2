#include "restserver/restserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "restserver/test_logger.h"
#include "security/gcm.h"

namespace restserver {
namespace {

using ::testing::HasSubstr;

constexpr char kSecret[] = "s3cret-of-the-service";

class RestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.InitRestServer(log_, true, kSecret, "client-token"));
    server_.Handle("/guarded", server_.basicAuth([this](ResponseWriter& w, const Request&) {
      ++guardedRuns_;
      (void)writeSuccess(w, nullptr);
    }));
    server_.Handle("/echo", [](ResponseWriter& w, const Request& r) {
      w.WriteHeader(200);
      (void)w.Write(r.Method + " " + r.Body);
    });
  }

  BufferedResponseWriter Call(const std::string& path, const std::string& token = "",
                              const std::string& method = "GET") {
    Request r;
    r.Method = method;
    r.Path = path;
    if (!token.empty()) r.Headers.emplace_back("Auth-Token", token);
    BufferedResponseWriter w;
    server_.ServeRequest(w, r);
    return w;
  }

  static std::string Token(const std::string& plain, const std::string& password = kSecret) {
    return security::EncryptSecretGCM(plain, password).value();
  }

  std::shared_ptr<testing::MemoryLogger> log_ = std::make_shared<testing::MemoryLogger>();
  RestServer server_;
  std::atomic<int> guardedRuns_{0};
};

TEST_F(RestServerTest, HealthCheckAnswersAnyMethodWithoutToken) {
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    auto w = Call("/healthcheck", "", method);
    EXPECT_EQ(w.status(), 200) << method;
    EXPECT_EQ(w.body(), "{\"rc\":1,\"message\":\"Success\"}\n") << method;
  }
  EXPECT_TRUE(log_->Contains("Health check Ping request..."));
}

TEST_F(RestServerTest, PathsMatchExactly) {
  for (const char* path : {"/healthcheck/", "/nothing", "/guarded/x", "/", "/HEALTHCHECK"}) {
    auto w = Call(path, Token(kSecret));
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "404 page not found\n") << path;
  }
  EXPECT_EQ(guardedRuns_.load(), 0);
}

TEST_F(RestServerTest, TokenCheck) {
  struct Case {
    std::string name;
    std::string token;
    int status;
    std::string body;  // a part of the reply
    int runs;
  } cases[] = {
      {"missing", "", 401, R"("errCode":1004)", 0},
      {"not base64", "%%%", 401, "Failed to decrypt GCM token: ", 0},
      {"sealed under another password", Token(kSecret, "other"), 401, R"("errCode":1004)", 0},
      {"another plaintext", Token("not the secret"), 401, R"("data":{"Invalid Token":"MISSING"})", 0},
      {"secret prefix only", Token("s3cret"), 401, R"("Invalid Token")", 0},
      {"valid", Token(kSecret), 200, "null\n", 1},
  };
  for (const auto& c : cases) {
    guardedRuns_ = 0;
    auto w = Call("/guarded", c.token);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_THAT(w.body(), HasSubstr(c.body)) << c.name;
    EXPECT_EQ(guardedRuns_.load(), c.runs) << c.name;
  }
}

TEST_F(RestServerTest, InvalidTokenRecordIsExact) {
  auto w = Call("/guarded", Token("wrong"));
  EXPECT_EQ(w.body(),
            R"({"errMsg":"Failed to decrypt GCM token","codePrefix":"PramvelService","errCode":1004,)"
            R"("escape":true,"retryable":false,"data":{"Invalid Token":"MISSING"}})"
            "\n");
}

TEST_F(RestServerTest, CrashEndsOnlyThatRequest) {
  server_.Handle("/crash", [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); });
  auto w = Call("/crash");
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(w.body(), HasSubstr(R"("errCode":1000)"));
  EXPECT_TRUE(log_->Contains("boom"));
  EXPECT_EQ(Call("/healthcheck").status(), 200);
}

TEST(RestServerInit, ListenerFailureLeavesRecordUnfilled) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check calls";
#endif
  // No descriptor left for the listening socket.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto log = std::make_shared<testing::MemoryLogger>();
  RestServer server;
  kit::Error err = server.InitRestServer(log, true, kSecret, "t");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("listen tcp 127.0.0.1:0"));
  EXPECT_TRUE(log->Contains("error error=Error in initialising rest server Error=listen tcp"));
  EXPECT_EQ(server.Port(), 0);
  BufferedResponseWriter w;
  server.ServeRequest(w, Request{"GET", "/healthcheck", "", {}, ""});
  EXPECT_EQ(w.status(), 404);
}

TEST(ServiceErrorReply, StatusByCode) {
  struct Case {
    std::int64_t code;
    int status;
  } cases[] = {{1001, 400}, {1003, 400}, {1006, 400}, {1016, 400}, {1017, 400}, {1002, 401},
               {1004, 401}, {1005, 401}, {1000, 500}, {1007, 500}, {1015, 500}, {1020, 500}};
  for (const auto& c : cases) {
    BufferedResponseWriter w;
    writeServiceError(c.code, w, {"JobID", 7});
    EXPECT_EQ(w.status(), c.status) << c.code;
    EXPECT_THAT(w.body(), HasSubstr("\"errCode\":" + std::to_string(c.code))) << c.code;
    EXPECT_EQ(w.body().back(), '\n');
  }
}

TEST(ServiceErrorReply, WrappedMessageAndNull) {
  BufferedResponseWriter w;
  writeWrappedServiceError(1016, kit::New("no job"), w, {});
  EXPECT_EQ(w.status(), 400);
  EXPECT_THAT(w.body(), HasSubstr(R"("errMsg":"Restore job not running: no job")"));
  BufferedResponseWriter n;
  ASSERT_FALSE(writeSuccess(n, nullptr));
  EXPECT_EQ(n.status(), 200);
  EXPECT_EQ(n.body(), "null\n");
}

// Over a real socket on the loopback address.
class ServingTest : public RestServerTest {
 protected:
  void SetUp() override {
    RestServerTest::SetUp();
    server_.SetExitFunc([this](int status) {
      std::lock_guard lock(mu_);
      exits_.push_back(status);
    });
    // A lock file whose lock is free: the keep-alive task ends at once.
    // Replies to a peer that has gone must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    // Routes are all registered before serving starts.
    server_.CreateProfileServer();
    lockPath_ = ::testing::TempDir() + "/restserver-keepalive-" + std::to_string(::getpid()) + ".lock";
    ASSERT_FALSE(server_.StartRestSrv(lockPath_));
  }

  void TearDown() override {
    // The keep-alive task reports through this fixture: wait for it.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!exits_.empty()) break;
      }
      std::this_thread::yield();
    }
    EXPECT_EQ(exits_, std::vector<int>{0});
    ::unlink(lockPath_.c_str());
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_.Port());
    c.set_keep_alive(false);
    return c;
  }

  std::mutex mu_;
  std::vector<int> exits_;
  std::string lockPath_;
};

TEST_F(ServingTest, AnnouncesPortAndServes) {
  ASSERT_GT(server_.Port(), 0);
  EXPECT_TRUE(log_->Contains("info message=Dataplane will listen on  addr=127.0.0.1 port=" +
                             std::to_string(server_.Port())));
  auto res = Client().Post("/healthcheck", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"rc\":1,\"message\":\"Success\"}\n");

  auto missing = Client().Get("/guarded");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401);
  auto ok = Client().Get("/guarded", {{"auth-token", Token(kSecret)}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "null\n");
  EXPECT_EQ(Client().Get("/guarded/")->status, 404);
  ASSERT_NE(server_.userTaskProcessor(), nullptr);
  EXPECT_EQ(server_.userTaskProcessor()->TotalThreads, 16);
}

// One raw connection, for requests the client library would not send.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() { ::close(fd_); }

  // Sends one request and reads its reply's body (by its Content-Length).
  std::string RoundTrip(const std::string& request) {
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string in;
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos && Fill(in)) {
    }
    if (end == std::string::npos) return "no reply";
    auto pos = in.find("Content-Length: ");
    size_t length = pos < end ? std::stoul(in.substr(pos + 16)) : 0;
    while (in.size() < end + 4 + length && Fill(in)) {
    }
    return in.substr(end + 4, length);
  }

 private:
  bool Fill(std::string& in) {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
};

TEST_F(ServingTest, BodyOfAnyMethodIsRead) {
  // One kept-alive connection: a body left unread would become the next request.
  RawConnection c(server_.Port());
  EXPECT_EQ(c.RoundTrip("GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"),
            "POST hello");
  EXPECT_EQ(c.RoundTrip("OPTIONS /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"),
            "POST hi");
  EXPECT_EQ(c.RoundTrip("DELETE /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nbye"),
            "DELETE bye");
  EXPECT_EQ(c.RoundTrip("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"), "GET ");
}

TEST_F(ServingTest, OversizedBodyRefused) {
  std::string body(kMaxRequestBodyBytes + 1, 'x');
  auto res = Client().Post("/guarded", {{"auth-token", Token(kSecret)}}, body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_THAT(res->body, HasSubstr("request body larger than"));
  EXPECT_EQ(guardedRuns_.load(), 0);
}

TEST_F(ServingTest, ProfilingRoutesNeedToken) {
  EXPECT_EQ(Client().Get("/debug/pprof/cmdline")->status, 401);
  EXPECT_EQ(Client().Get("/debug/pprof/heap")->status, 401);
  auto cmd = Client().Get("/debug/pprof/cmdline", {{"auth-token", Token(kSecret)}});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->status, 200);
  EXPECT_FALSE(cmd->body.empty());
  auto heap = Client().Get("/debug/pprof/heap", {{"auth-token", Token(kSecret)}});
  EXPECT_EQ(heap->status, 200);
  EXPECT_THAT(heap->body, HasSubstr("heap profile"));
  EXPECT_EQ(Client().Get("/debug/pprof/nothing", {{"auth-token", Token(kSecret)}})->status, 404);
}

TEST_F(RestServerTest, ProfilingRoutesAbsentUnlessCreated) {
  EXPECT_EQ(Call("/debug/pprof/cmdline", Token(kSecret)).status(), 404);
}

}  // namespace
}  // namespace restserver
