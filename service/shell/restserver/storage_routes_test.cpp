// The storage connectivity route through the network-check seam.
#include "restserver/storage_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "restserver/restserver.h"
#include "restserver/test_logger.h"
#include "security/gcm.h"

namespace restserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "s3cret-of-the-service";
constexpr char kPassword[] = "proxy-pass-9f";

// A network-check job that answers as scripted and counts its calls.
struct Script {
  kit::Error createErr, metaErr, dataErr;
  ::spec::ConnectivityResult meta{"ok", nullptr};
  std::vector<::spec::TargetStoreConnectivityResult> data;  // empty: one "ok" per target
  bool shortList = false;
  int closes = 0, metaCalls = 0, dataCalls = 0;
  std::vector<networkcheck::Params> params;
};

class ScriptedCheck : public ::spec::NetworkCheckJob {
 public:
  ScriptedCheck(Script* s, size_t targets) : s_(s), targets_(targets) {}
  kit::Result<std::vector<::spec::TargetStoreConnectivityResult>> CheckDataConnectivity() override {
    ++s_->dataCalls;
    if (s_->dataErr) return s_->dataErr;
    auto out = s_->data;
    if (out.empty()) {
      for (size_t i = 0; i < targets_; ++i) out.push_back({{"other-url", "other"}, {"ok", nullptr}});
    }
    if (s_->shortList) out.pop_back();
    return out;
  }
  kit::Result<::spec::ConnectivityResult> CheckMetaConnectivity() override {
    ++s_->metaCalls;
    if (s_->metaErr) return s_->metaErr;
    return s_->meta;
  }
  kit::Error Close() override {
    ++s_->closes;
    return kit::New("close trouble");
  }

 private:
  Script* s_;
  size_t targets_;
};

class StorageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.InitRestServer(log_, true, kSecret, "client-token"));
    saved_ = newNetworkCheck;
    newNetworkCheck = [this](networkcheck::Params* p) -> kit::Result<std::shared_ptr<::spec::NetworkCheckJob>> {
      script_.params.push_back(*p);
      if (script_.createErr) return script_.createErr;
      return std::shared_ptr<::spec::NetworkCheckJob>(
          std::make_shared<ScriptedCheck>(&script_, p->TargetStoreURLs.size()));
    };
  }
  void TearDown() override { newNetworkCheck = saved_; }

  BufferedResponseWriter Call(const std::string& body) {
    Request r;
    r.Method = "POST";
    r.Path = "/storage/connectivity";
    r.Body = body;
    r.Headers.emplace_back("auth-token", security::EncryptSecretGCM(kSecret, kSecret).value());
    BufferedResponseWriter w;
    server_.ServeRequest(w, r);
    return w;
  }
  static std::string Proxies(const std::string& type) {
    std::string plain = R"({"proxies":[{"proxyType":")" + type +
                        R"(","proxyAddress":"10.0.0.1:1080","proxyUserName":"u","proxyPassword":")" + kPassword +
                        R"(","proxyAuth":true}],"clientAPIServerURL":"http://127.0.0.1:1"})";
    return security::EncryptSecretGCM(plain, kSecret).value();
  }
  static std::string Body(const std::string& targets, const std::string& extra = "") {
    return R"({"host":"storage.local","targetStoreURLs":[)" + targets + "]" + extra + "}";
  }

  std::shared_ptr<testing::MemoryLogger> log_ = std::make_shared<testing::MemoryLogger>();
  RestServer server_;
  Script script_;
  NewNetworkCheckFunc saved_;
};

TEST_F(StorageRoutesTest, MetaProbeOnlyWithoutTargets) {
  auto w = Call(Body(""));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"message":[1],"details":[{"url":"storage.local","type":"meta","status":"ok"}]})"
                      "\n");
  EXPECT_EQ(script_.dataCalls, 0);
  EXPECT_EQ(script_.closes, 1);
  EXPECT_TRUE(log_->Contains("failed to close network check job"));
  // No proxies: direct connections only, no token source.
  const auto& p = script_.params.at(0);
  EXPECT_TRUE(p.Proxy.Proxies.empty());
  EXPECT_TRUE(p.Proxy.AllowWithoutProxy);
  EXPECT_EQ(p.Proxy.NTLMAuthHandler, nullptr);
  EXPECT_EQ(p.Proxy.KerberosAuthHandler, nullptr);
}

TEST_F(StorageRoutesTest, EachTargetInRequestOrder) {
  script_.data = {{{}, {"ok", nullptr}}, {{}, {"failed", kit::New("dial tcp: refused")}}, {{}, {"ok", nullptr}}};
  auto w = Call(Body(R"({"url":"https://a","type":"s3"},{"url":"https://b","type":"azure"},)"
                     R"({"url":"https://c","type":"cache"})"));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"message":[1,1,0,1],"details":[{"url":"storage.local","type":"meta","status":"ok"},)"
                      R"({"url":"https://a","type":"s3","status":"ok"},)"
                      R"({"url":"https://b","type":"azure","status":"failed","error":"dial tcp: refused"},)"
                      R"({"url":"https://c","type":"cache","status":"ok"}]})"
                      "\n");
  EXPECT_TRUE(log_->Contains("storage endpoint not reachable"));
}

TEST_F(StorageRoutesTest, ProxiesKeepTheirTypeAndHideThePassword) {
  struct Case {
    std::string configured, used;
  } cases[] = {{"socks5", "socks5"}, {"SOCKS4", "socks4"}, {"Http", "http"}, {"ftp", "http"}};
  for (const auto& c : cases) {
    auto w = Call(Body("", R"(,"proxyParams":")" + Proxies(c.configured) + "\""));
    ASSERT_EQ(w.status(), 200) << w.body();
    const auto& p = script_.params.back();
    ASSERT_EQ(p.Proxy.Proxies.size(), 1u);
    EXPECT_EQ(p.Proxy.Proxies[0].ProxyType, c.used) << c.configured;
    EXPECT_EQ(p.Proxy.Proxies[0].ProxyPassword, kPassword);
    EXPECT_TRUE(p.Proxy.AllowWithoutProxy);
    EXPECT_NE(p.Proxy.NTLMAuthHandler, nullptr);
    EXPECT_NE(p.Proxy.KerberosAuthHandler, nullptr);
  }
  EXPECT_TRUE(log_->Contains("proxies=[{ProxyType:socks5 ProxyAddress:10.0.0.1:1080 ProxyUserName:u "
                             "ProxyPassword:<Secret> ProxyAuth:true}]"));
  for (const auto& line : log_->Lines()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));

  auto none = Call(Body("", R"(,"proxyParams":")" +
                                security::EncryptSecretGCM(R"({"proxies":[]})", kSecret).value() + "\""));
  EXPECT_EQ(none.status(), 200);
  EXPECT_TRUE(script_.params.back().Proxy.Proxies.empty());
  EXPECT_TRUE(log_->Contains("No proxies provided for storage connectivity check"));
}

TEST_F(StorageRoutesTest, RouteFailures) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"not json", "{", 400, "error parsing storage connectivity request"},
      {"no host", R"({"targetStoreURLs":[]})", 400, R"("data":{"reason":"host is required"})"},
      {"bad proxy token", Body("", R"(,"proxyParams":"bm90LWEtdG9rZW4=")"), 401, "decryption of proxy params failed"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << " " << w.body();
    EXPECT_THAT(w.body(), HasSubstr(c.text)) << c.name;
  }
  EXPECT_TRUE(script_.params.empty()) << "no job for a refused request";
}

TEST_F(StorageRoutesTest, JobFailuresAndCloseOnEveryPath) {
  const std::string two = R"({"url":"https://a","type":"s3"},{"url":"https://b","type":"s3"})";
  struct Case {
    const char* name;
    std::function<void(Script&)> arrange;
    std::string text;
    int closes;
  } cases[] = {
      {"creation", [](Script& s) { s.createErr = kit::New("networkcheck: Host is required"); },
       "failed to create network check job: networkcheck: Host is required", 0},
      {"meta", [](Script& s) { s.metaErr = kit::New("engine gone"); }, "meta connectivity check could not run", 1},
      {"data", [](Script& s) { s.dataErr = kit::New("engine gone"); }, "data connectivity check could not run", 1},
      {"one short", [](Script& s) { s.shortList = true; }, "data connectivity returned 1 results for 2 urls", 1},
  };
  for (const auto& c : cases) {
    script_ = Script{};
    c.arrange(script_);
    auto w = Call(Body(two));
    EXPECT_EQ(w.status(), 500) << c.name;
    EXPECT_THAT(w.body(), HasSubstr("\"errCode\":1000")) << c.name;
    EXPECT_THAT(w.body(), HasSubstr(c.text)) << c.name << ": " << w.body();
    EXPECT_EQ(script_.closes, c.closes) << c.name;
  }
}

TEST_F(StorageRoutesTest, ParametersFromTheRequest) {
  auto w = Call(Body(R"({"url":"https://a","type":"s3"})",
                     R"(,"sslInsecure":true,"connectTimeout":11,"metaTimeout":12,"dataTimeout":13,)"
                     R"("retryParams":{"initInterval":1,"maxInterval":2,"exponent":1.5,"duration":3,"jitter":4},)"
                     R"("networkFilterParams":{"networkBlackList":["en1"],"networkWhiteList":["en0"],)"
                     R"("isUnlistedWhiteList":true,"useNetworkFiltering":true},)"
                     R"("logParams":{"logDirectory":"/var/log/x","logFileName":"unused.log","logFilter":"debug",)"
                     R"("useLocalTimeStamp":true,"lumarcLogFileNamePrefix":"eng","lumarcMaxSizePerLog":5,)"
                     R"("lumarcMaxLogFilesCount":6}})"));
  ASSERT_EQ(w.status(), 200) << w.body();
  const auto& p = script_.params.at(0);
  EXPECT_EQ(p.Host, "storage.local");
  ASSERT_EQ(p.TargetStoreURLs.size(), 1u);
  EXPECT_EQ(p.TargetStoreURLs[0].URL, "https://a");
  EXPECT_EQ(p.TargetStoreURLs[0].Type, "s3");
  EXPECT_TRUE(p.SSLInsecure);
  EXPECT_EQ(p.ConnectTimeout, 11u);
  EXPECT_EQ(p.MetaTimeout, 12u);
  EXPECT_EQ(p.DataTimeout, 13u);
  EXPECT_EQ(p.InitInterval, 1u);
  EXPECT_EQ(p.MaxInterval, 2u);
  EXPECT_FLOAT_EQ(p.Exponent, 1.5f);
  EXPECT_EQ(p.Duration, 3u);
  EXPECT_EQ(p.Jitter, 4u);
  EXPECT_EQ(p.NetworkBlacklist, std::vector<std::string>{"en1"});
  EXPECT_EQ(p.NetworkWhitelist, std::vector<std::string>{"en0"});
  EXPECT_TRUE(p.IsUnlistedWhitelist);
  EXPECT_TRUE(p.UseNetworkFiltering);
  EXPECT_EQ(p.LogFilter, "debug");
  EXPECT_TRUE(p.UseLocalTimeStamp);
  EXPECT_EQ(p.LogFilePath, "/var/log/x");
  EXPECT_EQ(p.LumarcLogDir, "/var/log/x");
  EXPECT_EQ(p.LumarcLogFileNamePrefix, "eng");
  EXPECT_EQ(p.LumarcMaxSizePerLog, 5u);
  EXPECT_EQ(p.LumarcMaxLogFilesCount, 6u);
  EXPECT_FALSE(p.KWSSLInsecure);
  EXPECT_EQ(p.SSIDDetectionTimeout, 0u);
  EXPECT_FALSE(p.StdoutLogger);
  EXPECT_NE(p.Logger, nullptr);
  EXPECT_TRUE(log_->Contains("warn [STORAGE_CHECK]=TLS certificate checks are off"));
}

}  // namespace
}  // namespace restserver
