// The managed-identity credential against a token endpoint fake in this
// process: what the request carries, caching and refresh on the test clock,
// one fetch under concurrent callers, and bad answers.
#include "azuredl/identity.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/clock.h"

namespace azuredl {
namespace {

// Answers every token request with `body` (a function of the request count).
class TokenEndpoint {
 public:
  explicit TokenEndpoint(std::function<std::pair<int, std::string>(int)> answer) : answer_(std::move(answer)) {
    srv_.Get("/token", [this](const httplib::Request& req, httplib::Response& res) {
      int n;
      {
        std::lock_guard l(mu_);
        seen_.push_back(req);
        n = static_cast<int>(seen_.size());
      }
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));  // a slow endpoint
      auto [status, body] = answer_(n);
      res.status = status;
      res.set_content(body, "application/json");
    });
    srv_.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~TokenEndpoint() {
    srv_.stop();
    th_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  std::vector<httplib::Request> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::atomic<int> delayMs{0};

 private:
  std::function<std::pair<int, std::string>(int)> answer_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::vector<httplib::Request> seen_;
};

ManagedIdentityOptions Opts(std::string url, std::string clientID = "") {
  ManagedIdentityOptions o;
  o.Endpoint = std::move(url);
  o.ClientID = std::move(clientID);
  return o;
}

int64_t Secs(kit::Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { prev_ = kit::SetClock(clock); }
  void TearDown() override { kit::SetClock(prev_); }
  std::shared_ptr<kit::FakeClock> clock = std::make_shared<kit::FakeClock>();

 private:
  std::shared_ptr<kit::Clock> prev_;
};

TEST_F(IdentityTest, RequestIsCachedAndRefreshedNearExpiry) {
  TokenEndpoint ep([&](int n) {
    return std::pair{200, "{\"access_token\":\"tok-" + std::to_string(n) + "\",\"expires_on\":\"" +
                              std::to_string(Secs(kit::Now()) + 3600) + "\",\"token_type\":\"Bearer\"}"};
  });
  ManagedIdentityCredential cred(Opts(ep.URL(), "client-1234"));
  EXPECT_EQ(*cred.Token(), "tok-1");
  auto seen = ep.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get_header_value("Metadata"), "true");
  EXPECT_EQ(seen[0].get_param_value("resource"), "https://storage.azure.com/");
  EXPECT_EQ(seen[0].get_param_value("client_id"), "client-1234");
  EXPECT_FALSE(seen[0].get_param_value("api-version").empty());

  clock->Advance(std::chrono::seconds(3600 - 300 - 1));  // still more than the margin left
  EXPECT_EQ(*cred.Token(), "tok-1");
  clock->Advance(std::chrono::seconds(2));  // inside the margin: refreshed
  EXPECT_EQ(*cred.Token(), "tok-2");
  EXPECT_EQ(cred.Fetches(), 2u);

  // A proxy in the environment is never used for the token endpoint.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ManagedIdentityCredential system(Opts(ep.URL()));
  auto direct = system.Token();
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  EXPECT_FALSE(ep.Seen().back().has_param("client_id"));  // the system-assigned identity
}

TEST_F(IdentityTest, ConcurrentCallersShareOneFetch) {
  TokenEndpoint ep([&](int) {
    return std::pair{200, "{\"access_token\":\"shared\",\"expires_on\":" + std::to_string(Secs(kit::Now()) + 3600) + "}"};
  });
  ep.delayMs = 200;
  ManagedIdentityCredential cred(Opts(ep.URL()));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { ok += cred.Token().ok() && *cred.Token() == "shared"; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(ep.Seen().size(), 1u);
}

TEST_F(IdentityTest, BadAnswersAreClearErrorsWithoutTheToken) {
  const struct {
    int status;
    std::string body, want;
  } cases[] = {
      {200, "{\"expires_on\":\"1900000000\"}", "no access_token"},
      {200, "{\"access_token\":\"secret-tok\"}", "no expires_on"},
      {200, "{\"access_token\":\"secret-tok\",\"expires_on\":\"soon\"}", "malformed expires_on"},
      {200, "<html>", "not a JSON object"},
      {200, "{\"access_token\":\"secret-tok\",\"expires_on\":\"99999999999999999999\"}", "malformed expires_on"},
      {400, "{\"error\":\"invalid_request\",\"access_token\":\"secret-tok\"}", "status 400"},
  };
  for (const auto& c : cases) {
    TokenEndpoint ep([&](int) { return std::pair{c.status, c.body}; });
    ManagedIdentityCredential cred(Opts(ep.URL()));
    auto r = cred.Token();
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("secret-tok"), std::string::npos) << r.error().Text();
  }
}

TEST(IdentityEndpoint, SettingOfOursOverridesThePlatformAddress) {
  ::unsetenv(kIdentityEndpointEnv);
  EXPECT_EQ(ManagedIdentityCredential().Endpoint(), kDefaultIdentityEndpoint);
  ::setenv(kIdentityEndpointEnv, "http://127.0.0.1:1/token", 1);
  EXPECT_EQ(ManagedIdentityCredential().Endpoint(), "http://127.0.0.1:1/token");
  ::unsetenv(kIdentityEndpointEnv);
}

}  // namespace
}  // namespace azuredl
