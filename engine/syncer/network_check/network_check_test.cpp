// The network check against the storage-service double: the control ping, the S3 and
// data-block probes, and the walk over the target list.

#include "syncer/network_check/network_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "engtest/double_ctx.h"
#include "syncer/context/task_params.h"
#include "syncer/retry.h"

namespace {

using syncer::network_check::NetworkCheck;
using syncer::network_check::NetworkCheckParams;
using syncer::network_check::TargetStoreType;
using syncer::network_check::TargetStoreUrl;

class NetworkCheckTest : public engtest::DoubleCtx {
 protected:
  NetworkCheckParams params(std::vector<TargetStoreUrl> targets, std::string host = {}) {
    auto p = NetworkCheckParams::new_(host.empty() ? dbl()->ServiceHost() : host, 42);
    p.target_store_urls = std::move(targets);
    return p;
  }
  std::shared_ptr<NetworkCheck> check(NetworkCheckParams p) {
    auto targets = p.target_store_urls;
    return std::make_shared<NetworkCheck>(std::move(targets), make(syncer::context::TaskParams{std::move(p)}));
  }
  std::string store() const { return "127.0.0.1:" + std::to_string(dbl()->StorePort()); }
  std::string cache() const { return "127.0.0.1:" + std::to_string(dbl()->CachePort()); }
  void store_fault(const std::string& listener, json action, int times = 1) {
    ctl("POST", "/faults", {{"match", {{"listener", listener}}}, {"times", times}, {"action", std::move(action)}});
  }
  json store_log(const std::string& listener) {
    json out = json::array();
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == listener) out.push_back(e);
    return out;
  }
  // The probe loop announces no waits: move the clock in steps until the call ends.
  template <class T>
  T run_ticking(boost::asio::awaitable<T> aw, uint64_t step_ms) {
    auto f = spawn(std::move(aw));
    while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      clock_.clk->advance(std::chrono::milliseconds(step_ms));
    return f.get();
  }
};

TEST_F(NetworkCheckTest, ControlPingPassesOn200AndFailsAtOnceOnAnotherStatus) {
  auto nc = check(params({}));
  EXPECT_FALSE(drive(nc->check_meta()).has_value());
  EXPECT_EQ(calls(11).size(), 1u);

  fault(11, {{"status", 503}}, 5);
  auto err = drive(nc->check_meta());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(count("status=\"retry\""), 0u);
  auto ok = lines_with("status=\"ok\"");
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(engtest::log_field(ok.back(), "retry_count"), "0");
}

TEST_F(NetworkCheckTest, StoppedControlServiceIsRetriedOverTheWholeBudget) {
  ctl("POST", "/listeners/service/stop");
  auto nc = check(params({}));
  auto err = drive(nc->check_meta());
  ctl("POST", "/listeners/service/start");
  ASSERT_TRUE(err.has_value());
  auto waits = lines_with("status=\"retry\"");
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(engtest::log_field(waits[0], "retry_after"), "500");
  const auto second = std::stoull(engtest::log_field(waits[1], "retry_after"));
  EXPECT_GE(second, 900u);
  EXPECT_LE(second, 1100u);
  // Waits go on while the budget is not spent; refused connects cost no test-clock time.
  uint64_t slept = 0;
  for (auto& w : waits) slept += std::stoull(engtest::log_field(w, "retry_after"));
  EXPECT_GE(slept, 600000u);
  EXPECT_LT(slept - std::stoull(engtest::log_field(waits.back(), "retry_after")), 600000u);
  auto last = lines_with("fail:retry-exhausted");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(engtest::log_field(last[0], "retry_duration"), "600000");
}

TEST_F(NetworkCheckTest, S3ProbeJudgesTheStoresAnswer) {
  struct Case {
    const char* name;
    json action;  // null: the double's own answer
    bool pass;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"refused AccessDenied", nullptr, true, ""},
      {"lower-case code", {{"xmlError", {{"status", 403}, {"code", "accessdenied"}}}}, false, "accessdenied"},
      {"other 403 code", {{"xmlError", {{"status", 403}, {"code", "AllAccessDisabled"}}}}, false, "AllAccessDisabled"},
      {"accepted", {{"status", 200}, {"headers", {{"etag", "\"abc\""}}}}, false,
       "store accepted an unauthenticated empty put; expected AccessDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl("POST", "/reset");
    if (!c.action.is_null()) store_fault("store", c.action);
    auto nc = check(params({{store(), TargetStoreType::AwsS3}}));
    auto r = drive(nc->check_data());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].error.has_value(), !c.pass);
    if (!c.pass && (*r)[0].error) {
      EXPECT_NE((*r)[0].error->to_string().find(c.text), std::string::npos);
    }
    // One attempt, never retried (the double does not log a bare status fault).
    EXPECT_EQ(store_log("store").size(), c.action.contains("status") ? 0u : 1u);
  }
}

TEST_F(NetworkCheckTest, S3ProbeRetries503ThenPasses) {
  store_fault("store", {{"status", 503}}, 2);
  auto p = params({{store(), TargetStoreType::AwsS3}});
  p.retry_info = {100, 100, 1.0f, 10000, 0};
  auto nc = check(std::move(p));
  auto r = run_ticking(nc->check_data(), 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)[0].error.has_value());
  // Two fault answers (not logged), then the double's own refusal.
  EXPECT_EQ(store_log("store").size(), 1u);
}

TEST_F(NetworkCheckTest, DataBlockProbeStatuses) {
  struct Case {
    const char* name;
    json action;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"200", nullptr, true},
      {"206", {{"status", 206}}, true},
      {"204", {{"status", 204}}, false},
      {"404 with document", {{"xmlError", {{"status", 404}, {"code", "NoSuchKey"}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl("POST", "/reset");
    if (!c.action.is_null()) store_fault("cache", c.action);
    auto nc = check(params({{cache(), TargetStoreType::DataBlockSvc}}));
    auto r = drive(nc->check_data());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].error.has_value(), !c.pass);
    if (std::string(c.name) == "404 with document" && (*r)[0].error) {
      EXPECT_NE((*r)[0].error->to_string().find("NoSuchKey"), std::string::npos) << (*r)[0].error->to_string();
    }
  }
}

TEST_F(NetworkCheckTest, TargetsAreWalkedInOrderOneResultEach) {
  auto nc = check(params({{"https://:8080/nohost", TargetStoreType::AwsS3},
                          {"https://az.example/c", TargetStoreType::AzureBlob},
                          {"kw.example:9000", TargetStoreType::Tarnhold},
                          {store(), TargetStoreType::AwsS3},
                          {store(), TargetStoreType::AwsS3}}));
  auto r = run_ticking(nc->check_data(), 1000);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 5u);
  ASSERT_TRUE((*r)[0].error);
  EXPECT_EQ((*r)[0].error->errcode(), 100035);
  EXPECT_NE((*r)[0].error->to_string().find("invalid target store url: https://:8080/nohost"), std::string::npos);
  EXPECT_NE((*r)[1].error->to_string().find("not implemented for azure_blob"), std::string::npos);
  EXPECT_NE((*r)[2].error->to_string().find("not implemented for tarn_hold"), std::string::npos);
  EXPECT_FALSE((*r)[3].error);
  EXPECT_FALSE((*r)[4].error);
  EXPECT_EQ((*r)[2].url, "kw.example:9000");
  // Only the two S3 targets reached a listener.
  EXPECT_EQ(store_log("store").size(), 2u);
  EXPECT_EQ(store_log("cache").size(), 0u);
  // The host-less target logs its error line and no result line.
  EXPECT_EQ(count("url=\"https://:8080/nohost\""), 1u);

  auto empty = check(params({}));
  auto none = drive(empty->check_data());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(NetworkCheckProbeUrl, OnlyHostAndNonDefaultPortAreKept) {
  struct Case {
    const char* url;
    const char* path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"s3.example.com", "/", "https://s3.example.com/"},
      {"http://u:p@s3.example.com/bucket/key?x=1#f", "/", "https://s3.example.com/"},
      {"https://db.example.com:8443/x", "/datablock/v1/ping", "https://db.example.com:8443/datablock/v1/ping"},
      {"https://db.example.com:443", "/datablock/v1/ping", "https://db.example.com/datablock/v1/ping"},
      {"http://db.example.com:80", "/datablock/v1/ping", "https://db.example.com/datablock/v1/ping"},
      {"https://", "/", std::nullopt},
      {"https://:8080/x", "/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(syncer::network_check::probe_url(c.url, c.path), c.want) << c.url;
}

TEST(NetworkCheckAccessDenied, ExactCodeOnly) {
  auto err = [](std::optional<std::string> code, std::optional<uint16_t> status) {
    syncer::retry::RestFacts f;
    f.s3_code = std::move(code);
    f.http_status = status;
    return syncer::error::Error(syncer::error::ErrorKind(syncer::error::ErrorKind::Tag::RestClient)
                                    .inner(syncer::error::Wrapped::of(std::move(f), "x", "x")));
  };
  EXPECT_TRUE(syncer::network_check::is_access_denied(err("AccessDenied", std::nullopt)));
  EXPECT_FALSE(syncer::network_check::is_access_denied(err("accessdenied", std::nullopt)));
  EXPECT_FALSE(syncer::network_check::is_access_denied(err("AccessDeniedX", std::nullopt)));
  EXPECT_FALSE(syncer::network_check::is_access_denied(err(std::nullopt, 403)));
}

TEST_F(NetworkCheckTest, OpenRefusesUnknownStoreTypeAndHidesProxySecrets) {
  EXPECT_TRUE(TargetStoreUrl::parse("a", "aws_s3").has_value());
  auto bad = TargetStoreUrl::parse("b", "s3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().errcode(), 100035);

  syncer::context::set_default_client_factory(std::make_shared<syncer::context::RestClientFactory>());
  auto p = params({});
  syncer::ProxyInfo proxy;
  proxy.proxy_type = "http";
  proxy.address = "127.0.0.1:3128";
  proxy.user_name = qnspec::SecretString("proxyuser");
  proxy.password = qnspec::SecretString("hunter2-secret");
  p.proxy.add_proxyinfo(std::move(proxy));
  auto nc = NetworkCheck::new_(rt_, p);
  ASSERT_TRUE(nc.has_value()) << nc.error().debug();
  EXPECT_TRUE((*nc)->targets().empty());
  EXPECT_EQ(count("hunter2-secret"), 0u);
  EXPECT_EQ(count("proxyuser"), 0u);
  (*nc)->context()->session().set_session_ended();
}

// The library as shipped sets no default client factory: the check must still reach the
// control service with its own REST clients.
TEST_F(NetworkCheckTest, OpensWithoutADefaultClientFactoryAndPingsTheControlService) {
  auto kept = syncer::context::default_client_factory();
  syncer::context::set_default_client_factory(nullptr);
  auto nc = NetworkCheck::new_(rt_, params({}));
  syncer::context::set_default_client_factory(kept);
  ASSERT_TRUE(nc.has_value()) << nc.error().debug();
  EXPECT_FALSE(drive((*nc)->check_meta()).has_value());
  EXPECT_EQ(calls(11).size(), 1u);
  (*nc)->context()->session().set_session_ended();
}

}  // namespace
