// The server session's start, token refresh loop, sync configuration fetch and end,
// against the local storage-service double over TLS on 127.0.0.1; every wait runs on
// the test clock, moved by the test over each wait the code announces.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "engtest/double_session.h"
#include "infra/test_util.h"
#include "qnconnector/error.h"
#include "qnproxy/error.h"
#include "qnspec/sync_config.h"
#include "restsdk/error.h"
#include "engtest/double_pair.h"
#include "storage_double.h"
#include "syncer/bkp/params.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/expunge/expunge.h"
#include "syncer/network_check/network_check.h"
#include "syncer/rd/params.h"
#include "syncer/retry.h"

namespace syncer::context {
namespace {

namespace fs = std::filesystem;
using engtest::log_field;
using namespace std::chrono_literals;
using error::Error;
using nlohmann::json;
using RestError = restsdk::error::Error;
using Tag = error::ErrorKind::Tag;
using infra::testing::eventually;

// ------------------------------------------------------------------ REST-error mapping

qnspec::apierror::APIError api(std::string code, std::optional<bool> retryable = std::nullopt) {
  return {std::move(code), "m", retryable};
}
qnspec::s3::S3ErrorImpl doc(std::string code, std::string message = "msg") {
  qnspec::s3::S3ErrorImpl d;
  d.code = std::move(code);
  d.message = std::move(message);
  return d;
}

TEST(RestErrorMapping, RulesInOrder) {
  using HttpError = qnconnector::client::Error;
  namespace qc = qnconnector;
  const auto cert = RestError::connector(qc::error::Error(
      HttpError(HttpError::Kind::Connect).with_cause(restsdk::error::CodecError{"error:0A000086:SSL routines::certificate verify failed"})));
  struct Case {
    const char* what;
    RestError in;
    Tag tag;
    std::string text;  // carried text, when it matters
    std::optional<bool> retryable;
  };
  const Case cases[] = {
      {"1.1 corruption", RestError::quennar(api("QuennarControl-1007")), Tag::SessionCorrupted, "QuennarControl-1007", {}},
      {"1.2 cancelled", RestError::quennar(api("QuennarControl-1023")), Tag::SessionAlreadyCancelled, "QuennarControl-1023", {}},
      {"1.3 ended", RestError::quennar(api("QuennarControl-1010")), Tag::SessionAlreadyEnded, "QuennarControl-1010", {}},
      {"1.4 block missing", RestError::quennar(api("QuennarFS-1044")), Tag::BlockMissing, "", {}},
      {"1.5 token expired", RestError::quennar(api("QuennarControl-1022")), Tag::QuennarTokenExpired, "", true},
      {"1.6 unlisted, service says retry", RestError::quennar(api("X-1", true)), Tag::RestClient, "", true},
      {"1.6 unlisted, no verdict", RestError::quennar(api("X-1")), Tag::RestClient, "", false},
      {"2 url expired", RestError::s3(403, doc("AccessDenied", "Request has expired")), Tag::S3DownloadUrlExpired, "", {}},
      {"3.1 invalid object state", RestError::s3(403, doc("InvalidObjectState")), Tag::S3InvalidObjectState, "msg", {}},
      {"3.1 needs 403", RestError::s3(409, doc("InvalidObjectState")), Tag::RestClient, "", false},
      {"3.2 corruption", RestError::s3(401, doc("KztInvalidToken")), Tag::SessionCorrupted, "msg", {}},
      {"3.3 cancelled", RestError::s3(400, doc("SessionCancelled")), Tag::SessionAlreadyCancelled, "msg", {}},
      {"3.4 ended", RestError::s3(400, doc("SessionMarkedForDelete")), Tag::SessionAlreadyEnded, "msg", {}},
      {"3.5 block corrupted", RestError::s3(500, doc("DataIntegrityFailed")), Tag::QuillmereBlockCorrupted, "DataIntegrityFailed", {}},
      {"3.6 block missing", RestError::s3(404, doc("NoSuchKey")), Tag::QuillmereBlockMissing, "NoSuchKey", {}},
      {"3.7 volume full", RestError::s3(507, doc("CacheVolumeFull")), Tag::QuillmereVolumeFull, "CacheVolumeFull", {}},
      {"3.7 unmounted", RestError::s3(500, doc("VolumeUnmounted")), Tag::QuillmereVolumeUnmounted, "VolumeUnmounted", {}},
      {"3.7 cache io", RestError::s3(500, doc("CacheIOError")), Tag::QuillmereIoError, "CacheIOError", {}},
      {"3.8 store code retryable", RestError::s3(503, doc("SlowDown")), Tag::RestClient, "", true},
      {"4 certificate before network", cert, Tag::CertificateVerifyFailed, "", false},
      {"5 proxy refusal",
       RestError::connector(qc::error::Error(HttpError(HttpError::Kind::Connect).with_cause(
           qc::error::Error(qnproxy::error::Error::http(qnproxy::error::HttpError::code_not_200(407)))))),
       Tag::ProxyAuthentication, "", false},
      {"6 time-out", RestError::connector(qc::error::Error::timeout()), Tag::Network, "", true},
      {"6 cut body", RestError::http_transport(HttpError(HttpError::Kind::IncompleteMessage)), Tag::Network, "INCOMPLETE_HTTP_BODY", true},
      {"7 503", RestError::http_protocol(503), Tag::QuennarServiceUnavailable, "", true},
      {"7 502 stays a status", RestError::http_protocol(502), Tag::RestClient, "", true},
      {"7 418 stays a status", RestError::http_protocol(418), Tag::RestClient, "", false},
      {"8 no interface", RestError::nw_interface_unavailable(), Tag::NoNetworkInterface, "", {}},
      {"8 black-listed", RestError::nw_interface_blacklisted(), Tag::NetworkInterfacesBlacklisted, "", {}},
      {"8 white-listed", RestError::nw_interface_whitelisted(), Tag::NetworkInterfacesNotWhitelisted, "", {}},
      {"9 header value", RestError::header_str_error(), Tag::RestClient, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string display = c.in.to_string();
    const Error e = from_rest_error(c.in);
    EXPECT_EQ(e.tag(), c.tag) << e.debug();
    EXPECT_FALSE(e.abort_hint());
    if (!c.text.empty()) {
      EXPECT_EQ(e.kind().text_value(), c.text);
    }
    if (c.tag == Tag::RestClient) {
      EXPECT_EQ(e.to_string(), display);
    }
    if (c.tag == Tag::BlockMissing) {
      EXPECT_EQ(e.to_string(), "Block was missing for \"\"");
    }
    if (c.retryable) {
      EXPECT_EQ(retry::is_err_retryable(e), *c.retryable);
    }
  }
}

// ------------------------------------------------------------------ against the double


class SessionDouble : public engtest::DoublePair {
 protected:
  void SetUp() override {
    // A reset keeps profiles, and a profile update merges: put back what tests change.
    for (auto* d : {h2_, h1_}) ctl(d, "POST", "/reset"), ctl(d, "PUT", "/profiles/7/12", kProfile);
  }
  static inline const json kProfile = {{"refreshAfter", 300}, {"emptyRefreshToken", false}, {"replyCodec", nullptr}};
  void TearDown() override {
    expect_no_violations();
    // Every context ends: the refresh loop at once, the statistics loop at its next wake-up.
    for (auto& c : made_) {
      if (auto ctx = c.lock()) ctx->session().set_session_ended();
    }
    for (int i = 0; i < 3; ++i) clock_.clk->advance(121s);
    for (auto& c : made_) eventually([&] { return c.expired(); });
  }

  void profile(json p) { ctl("PUT", "/profiles/7/12", std::move(p)); }
  void fault(int call, json action, int times = 1, int after = 0) {
    ctl("POST", "/faults", {{"match", {{"listener", "service"}, {"call", call}}}, {"after", after}, {"times", times},
                            {"action", std::move(action)}});
  }
  json calls(int call) const {
    json out = json::array();
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == "service" && e["call"] == call) out.push_back(e);
    return out;
  }

  qnspec::session::Session open(int type, const std::string& tenant = "tenant-a") {
    const json s = ctl("POST", "/sessions", {{"type", type}, {"storageId", 7}, {"csetId", 12}, {"tenantId", tenant}});
    return engtest::to_session(s);
  }

  std::shared_ptr<Context> make(TaskParams p) {
    auto r = ContextBuilder::new_(std::move(p)).with_runtime(rt_).with_client_factory(std::make_shared<RestClientFactory>()).build();
    if (!r) throw std::runtime_error(r.error().debug());
    made_.push_back(*r);
    return std::move(*r);
  }
  bkp::BackupParams backup(qnspec::session::Session s, bool json_codec = false) {
    auto p = bkp::BackupParams::new_(dbl()->ServiceHost(), 7, 12, std::move(s), "tenant-a", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    p->data_limit = 64;
    p->codec = json_codec ? 1 : 0;
    return std::move(*p);
  }
  std::shared_ptr<Context> backup_ctx(bool json_codec = false) { return make(TaskParams{backup(open(1), json_codec)}); }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    boost::asio::co_spawn(rt_.executor(), std::move(aw), [p](std::exception_ptr e, T v) {
      if (e) p->set_exception(e);
      else p->set_value(std::move(v));
    });
    return f;
  }
  // Waits for the call, moving the test clock over each retry wait the loop announces.
  template <class T>
  T drive(boost::asio::awaitable<T> aw, std::vector<uint64_t>* waits = nullptr) {
    auto f = spawn(std::move(aw));
    last_wait_ms_ = 0;
    moved_ms_ = 0;
    int idle = 0;
    while (f.wait_for(1ms) != std::future_status::ready) {
      const size_t seen = retries_seen_;
      advance_retries(waits);
      // The loop logs a retry just before it starts sleeping: a sleep that began after
      // the clock moved needs the move again.
      if (retries_seen_ != seen) idle = 0;
      else if (++idle >= 20 && last_wait_ms_ != 0) {
        clock_.clk->advance(std::chrono::milliseconds(last_wait_ms_));
        moved_ms_ += last_wait_ms_;
        idle = 0;
      }
    }
    return f.get();
  }
  std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : log_.lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  void advance_retries(std::vector<uint64_t>* waits) {
    auto r = lines_with("status=\"retry\"");
    for (; retries_seen_ < r.size(); ++retries_seen_) {
      const uint64_t ms = std::stoull(log_field(r[retries_seen_], "retry_after"));
      if (waits) waits->push_back(ms);
      last_wait_ms_ = ms;
      moved_ms_ += ms;
      clock_.clk->advance(std::chrono::milliseconds(ms));
    }
  }
  size_t count(const std::string& needle) { return lines_with(needle).size(); }
  // Requests the retry loop sent for that call (the double does not log the ones a fault answers).
  size_t attempts(const std::string& call) {
    size_t n = 0;
    for (auto& l : lines_with("api=\"restsdk::QnApi::" + call + "\""))
      if (log_field(l, "status") == "ok" || log_field(l, "status") == "retry" || log_field(l, "status").rfind("fail:non", 0) == 0 ||
          log_field(l, "status") == "fail:retry-exhausted")
        ++n;
    return n;
  }
  std::string co_access(const std::shared_ptr<Context>& ctx) { return spawn(ctx->get_access_token()).get().expose(); }
  std::string co_refresh(const std::shared_ptr<Context>& ctx) {
    return spawn(ctx->session().session()).get().refresh_token.expose();
  }

  infra::testing::ClockGuard clock_;
  infra::testing::LogCapture log_{"debug"};
  infra::runtime::SpannedRuntime rt_ = infra::testing::test_runtime();
  std::vector<std::weak_ptr<Context>> made_;
  size_t retries_seen_ = 0;
  uint64_t last_wait_ms_ = 0;
  uint64_t moved_ms_ = 0;  // the clock's moves in this drive, repeats included
};

const char* const kLoopSuccess = "op=\"refresh_token_loop\" status=\"success\"";

// ---- main path

TEST_F(SessionDouble, BackupStartOverBothProtocolsAndCodecs) {
  struct Case {
    bool h1;
    bool json_request;
    const char* reply_codec;  // null: the request's
  };
  for (const Case c : {Case{false, false, nullptr}, Case{false, false, "json"}, Case{true, false, nullptr},
                       Case{true, true, "json"}}) {
    SCOPED_TRACE(std::string(c.h1 ? "http/1.1" : "h2") + (c.json_request ? " json" : " msgpack") +
                 (c.reply_codec ? " json replies" : ""));
    h1_mode_ = c.h1;
    ctl("POST", "/reset");
    ctl("PUT", "/profiles/7/12", kProfile);
    profile({{"refreshAfter", 5}, {"replyCodec", c.reply_codec ? json(c.reply_codec) : json()}});
    const size_t successes = count(kLoopSuccess);
    auto ctx = backup_ctx(c.json_request);
    const auto first_access = co_access(ctx);
    auto r = drive(Context::start(ctx));
    ASSERT_TRUE(r) << r.error().debug();
    eventually([&] { return count(kLoopSuccess) == successes + 1; });
    EXPECT_NE(co_access(ctx), first_access);

    auto refreshes = calls(1);
    ASSERT_EQ(refreshes.size(), 2u) << refreshes.dump();
    const std::string ct = c.json_request ? "application/json" : "application/msgpack";
    json want_headers = {{"content-type", ct}, {"accept", ct}};
    for (auto& e : refreshes) {
      EXPECT_EQ(e["method"], "POST");
      EXPECT_EQ(e["proto"], c.h1 ? "h1" : "h2");
      EXPECT_EQ(e["status"], 200);
      EXPECT_EQ(e["body"], json({{"tenantID", "tenant-a"}}));
      EXPECT_TRUE(e["headers"].contains("x-kzt-refreshtoken-jwt"));
      EXPECT_FALSE(e["headers"].contains("x-kzt-sessionid"));
      EXPECT_FALSE(e["headers"].contains("x-kzt-accesstoken-jwt"));
      EXPECT_EQ(e["headers"]["content-type"], ct);
      EXPECT_EQ(e["headers"]["accept"], ct);
    }
    // The loop's second round only succeeds with the refresh token the first one rotated.
    clock_.clk->advance(5s);
    eventually([&] { return calls(1).size() == 3; });
    eventually([&] { return count(kLoopSuccess) == successes + 2; });

    auto cfg_calls = calls(6);
    ASSERT_EQ(cfg_calls.size(), 1u);
    EXPECT_EQ(cfg_calls[0]["status"], 200);
    EXPECT_EQ(cfg_calls[0]["body"], json({{"workloadName", "endpoint"}}));
    EXPECT_TRUE(cfg_calls[0]["headers"].contains("x-kzt-sessionid"));
    EXPECT_TRUE(cfg_calls[0]["headers"].contains("x-kzt-accesstoken-jwt"));
    auto cfg = ctx->get_sync_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->concurrent_boundaries.data_limit, 64u);
    ASSERT_TRUE((*cfg)->sync_method_map.ext);
    EXPECT_EQ((*cfg)->sync_method_map.ext->at(0).value, (std::vector<std::string>{".vmdk", ".vhdx"}));
    ctx->session().set_session_ended();
  }
}

// ---- the refresh loop

TEST_F(SessionDouble, RefreshLoopSleepsRefreshAfterWithAFloorOfOneSecond) {
  for (int64_t after : {0, 1, -5, 3600}) {
    SCOPED_TRACE(after);
    ctl("POST", "/reset");
    ctl("PUT", "/profiles/7/12", kProfile);
    profile({{"refreshAfter", after}});
    const size_t sleeps = count("status=\"sleep\"");
    auto ctx = backup_ctx();
    ASSERT_TRUE(drive(Context::start(ctx)));
    eventually([&] { return count("status=\"sleep\"") == sleeps + 1; });
    const uint64_t want = after >= 2 ? static_cast<uint64_t>(after) : 1;
    EXPECT_EQ(log_field(lines_with("status=\"sleep\"").back(), "interval"), std::to_string(want));
    EXPECT_EQ(calls(1).size(), 2u);
    clock_.clk->advance(std::chrono::seconds(want) - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls(1).size(), 2u);
    clock_.clk->advance(1ms);
    eventually([&] { return calls(1).size() == 3; });
    eventually([&] { return count("status=\"sleep\"") == sleeps + 2; });
    ctx->session().set_session_ended();
  }
}

TEST_F(SessionDouble, EmptyRefreshTokenKeepsTheOldOne) {
  auto ctx = backup_ctx();
  ASSERT_TRUE(drive(Context::start(ctx)));
  eventually([&] { return count("status=\"sleep\"") == 1; });
  profile({{"emptyRefreshToken", true}});
  const auto before = co_refresh(ctx);
  clock_.clk->advance(300s);
  eventually([&] { return count("status=\"sleep\"") == 2; });
  EXPECT_EQ(co_refresh(ctx), before);
  EXPECT_EQ(count("status=\"refresh-token\""), 1u);  // only the first round rotated it
  // The kept token is still the one in force.
  clock_.clk->advance(300s);
  eventually([&] { return count("status=\"sleep\"") == 3; });
  EXPECT_EQ(calls(1).back()["status"], 200);
}

TEST_F(SessionDouble, SessionEndDuringSleepExitsAtOnce) {
  auto ctx = backup_ctx();
  ASSERT_TRUE(drive(Context::start(ctx)));
  eventually([&] { return count("status=\"sleep\"") == 1; });
  ctx->session().set_session_ended();
  eventually([&] { return count("op=\"refresh_token_loop\" status=\"exit\"") == 1; });
  clock_.clk->advance(3600s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls(1).size(), 2u);
}

TEST_F(SessionDouble, LineBreakInAccessTokenFailsWithoutRetryAndNeverLeaves) {
  auto ctx = backup_ctx();
  ASSERT_TRUE(drive(Context::start(ctx)));
  eventually([&] { return count("status=\"sleep\"") == 1; });  // the loop's first round stored its token
  infra::testing::block_on(rt_, ctx->session().set_access_token(qnspec::SecretString("abc\r\nX-Evil: 1")));
  ctl("DELETE", "/log");
  auto r = drive(Context::end(ctx, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tag(), Tag::RestClient);
  EXPECT_NE(r.error().to_string().find("Header"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(count("status=\"retry\""), 0u);
  EXPECT_EQ(count("status=\"fail:non-retryable\""), 1u);
  EXPECT_EQ(calls(2).size(), 0u);
}

// ---- refresh failures

TEST_F(SessionDouble, StartRetriesServiceUnavailableUnderOneSequence) {
  fault(1, {{"status", 503}}, 2);
  auto ctx = backup_ctx();
  std::vector<uint64_t> waits;
  auto r = drive(Context::start(ctx), &waits);
  ASSERT_TRUE(r) << r.error().debug();
  std::vector<std::string> statuses;
  std::string seq;
  for (auto& l : lines_with("api=\"restsdk::QnApi::refresh_token\"")) {
    if (seq.empty()) seq = log_field(l, "seq_id");
    if (log_field(l, "seq_id") != seq) continue;
    statuses.push_back(log_field(l, "status"));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"init", "resume", "retry", "resume", "retry", "resume", "ok"}));
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 10u);
  EXPECT_GE(waits[1], 16u);
  EXPECT_LE(waits[1], 24u);
}

TEST_F(SessionDouble, LoopFailureBreaksTheSessionAndEndSendsNothing) {
  for (bool abort_on_api : {false, true}) {
    SCOPED_TRACE(abort_on_api);
    ctl("POST", "/reset");
    ctl("PUT", "/profiles/7/12", kProfile);
    fault(1, {{"status", 400}, {"contentType", "application/json"},
              {"body", R"({"code":"QuennarControl-1999","message":"no","retryable":false})"}},
          1, 1);
    auto p = backup(open(1));
    p.abort_on_api_error = abort_on_api;
    const size_t sent = attempts("refresh_token");
    auto ctx = make(TaskParams{std::move(p)});
    (void)drive(Context::start(ctx));  // the configuration fetch may meet the broken session
    eventually([&] { return ctx->session().session_ended(); });
    EXPECT_EQ(attempts("refresh_token") - sent, 2u);  // the start's and the failed one
    auto held = ctx->session().fatal_err();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->tag(), Tag::RestClient);
    EXPECT_TRUE(held->abort_hint());
    EXPECT_EQ(count("op=\"refresh_token_loop\" status=\"failed\""), abort_on_api ? 2u : 1u);
    if (abort_on_api) {
      ASSERT_TRUE(ctx->fatal_err());
      EXPECT_EQ(ctx->fatal_err()->to_string(), held->to_string());
    }
    const size_t fatal_before = lines_with("status=\"fail:fatal-error\" seq_id").size();
    auto e = drive(Context::end(ctx, 0));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), held->to_string());
    EXPECT_EQ(lines_with("status=\"fail:fatal-error\" seq_id").size() - fatal_before, 1u);
    EXPECT_EQ(calls(2).size(), 0u);
  }
}

TEST_F(SessionDouble, BadFirstRefreshTokenFailsTheStartWithoutRetry) {
  auto s = open(1);
  s.refresh_token = qnspec::SecretString("ref-not-the-one");
  auto ctx = make(TaskParams{backup(s)});
  auto r = drive(Context::start(ctx));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("QuennarControl-1016"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(calls(1).size(), 1u);
  EXPECT_EQ(count("status=\"retry\""), 0u);
  // A second start returns the first failure and sends nothing.
  auto again = drive(Context::start(ctx));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), r.error().to_string());
  EXPECT_EQ(calls(1).size(), 1u);
  EXPECT_EQ(calls(6).size(), 0u);
}

// ---- sync configuration

TEST_F(SessionDouble, SyncConfigRetriesAnExpiredTokenAndPlatformReadsSendNothing) {
  fault(6, {{"expiredToken", true}, {"codec", "json"}});
  auto ctx = backup_ctx();
  ASSERT_TRUE(drive(Context::start(ctx)));
  EXPECT_EQ(attempts("get_sync_config"), 2u);
  EXPECT_EQ(count("api=\"restsdk::QnApi::get_sync_config\""), 5u);  // init, resume, retry, resume, ok
  EXPECT_EQ(calls(6).back()["status"], 200);

  ctl("DELETE", "/log");
  auto s = open(2);
  s.token_type = qnspec::session::TokenType::Platform;
  s.platform_token = qnspec::SecretString("platform");
  auto rp = rd::ReadParams::new_(dbl()->ServiceHost(), 7, 12, "snap-1", s, "tenant-a", 42, "endpoint");
  ASSERT_TRUE(rp);
  auto rctx = make(TaskParams{std::move(*rp)});
  ASSERT_TRUE(drive(Context::start(rctx)));
  EXPECT_EQ(ctl("GET", "/log").size(), 0u);
  EXPECT_EQ(count("Platform token detected, skipping refresh loop"), 1u);
  auto cfg = rctx->get_sync_config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->bag_info, qnspec::cset::GetSyncConfigRsp::default_config().bag_info);
}

// ---- bad answers

std::string fixture_with_zero_bags() {
  std::ifstream in(std::string(VELMAR_SOURCE_DIR) + "/testing/fixtures/sync-config/full.json");
  json j = json::parse(in);
  j["bagInfo"]["default"]["maxBlockCount"] = 0;
  return j.dump();
}

TEST_F(SessionDouble, BadAnswersEndInEngineErrors) {
  const std::string ok_json = R"({"accessTokenJWT":"a","expiresAt":1,"refreshTokenJWT":"","refreshAfter":5})";
  struct Case {
    const char* what;
    int call;
    json action;
    int times;
    bool retried;     // the fault is answered by the retry
    int64_t code;     // 0: succeeds
  };
  const Case cases[] = {
      {"charset parameter", 1, {{"status", 200}, {"contentType", "application/json; charset=utf-8"}, {"body", ok_json}}, 1, false, 100003},
      {"no content type", 1, {{"status", 200}, {"body", ok_json}}, 1, false, 100003},
      {"html 500", 1, {{"status", 500}, {"contentType", "text/html"}, {"body", "<html>oops</html>"}}, 1, false, 100003},
      {"cut json body", 1, {{"status", 200}, {"contentType", "application/json"}, {"body", ok_json.substr(0, 20)}}, 1, false, 100003},
      {"empty msgpack body", 1, {{"status", 200}, {"contentType", "application/msgpack"}, {"body", ""}}, 1, true, 0},
      {"cut msgpack body", 1, {{"status", 200}, {"contentType", "application/msgpack"}, {"bodyHex", "84ae"}}, 1, true, 0},
      {"zero bag count", 6, {{"status", 200}, {"contentType", "application/json"}, {"body", fixture_with_zero_bags()}}, 1, false, 100029},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl("POST", "/reset");
    ctl("PUT", "/profiles/7/12", kProfile);
    fault(c.call, c.action, c.times);
    auto ctx = backup_ctx();
    const size_t retries = count("status=\"retry\"");
    auto r = drive(Context::start(ctx));
    if (c.code == 0) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), c.code) << r.error().debug();
    }
    EXPECT_EQ(count("status=\"retry\"") - retries, c.retried ? 1u : 0u);
    EXPECT_FALSE(ctx->get_sync_config() && c.code != 0);
    ctx->session().set_session_ended();
  }
}

// ---- end

TEST_F(SessionDouble, EndSendsTheOperationsSessionTypeAndIds) {
  auto b = backup_ctx();
  auto rp = rd::ReadParams::new_(dbl()->ServiceHost(), 7, 12, "snap-1", open(2), "tenant-a", 42, "endpoint");
  auto xp = expunge::ExpungeParams::new_(dbl()->ServiceHost(), 7, 12, "snap-1", open(3), "tenant-a", 42, "endpoint");
  ASSERT_TRUE(rp && xp);
  auto r = make(TaskParams{std::move(*rp)});
  auto x = make(TaskParams{std::move(*xp)});
  auto n = make(TaskParams{network_check::NetworkCheckParams::new_(dbl()->ServiceHost(), 42)});
  int type = 1;
  for (auto& ctx : {b, r, x}) {
    SCOPED_TRACE(type);
    ctl("DELETE", "/log");
    auto e = drive(Context::end(ctx, 3));
    ASSERT_TRUE(e) << e.error().debug();
    auto c = calls(2);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["method"], "PATCH");
    EXPECT_NE(c[0]["target"].get<std::string>().find("?sessionType=" + std::to_string(type) +
                                                     "&parentResourceID=7&resourceID=12"),
              std::string::npos);
    EXPECT_EQ(c[0]["body"], json({{"state", 3}}));
    EXPECT_TRUE(c[0]["headers"].contains("x-kzt-accesstoken-jwt"));
    EXPECT_FALSE(c[0]["headers"].contains("x-kzt-sessionid"));
    ++type;
  }
  // Ending again: the service's "already ended" counts as success.
  ctl("DELETE", "/log");
  auto again = drive(Context::end(b, 3));
  EXPECT_TRUE(again);
  EXPECT_EQ(count("Ignorable error in end_session"), 1u);
  EXPECT_EQ(calls(2).size(), 1u);
  // A network check sends nothing.
  ctl("DELETE", "/log");
  EXPECT_TRUE(drive(Context::end(n, 3)));
  EXPECT_EQ(ctl("GET", "/log").size(), 0u);
}

TEST_F(SessionDouble, EndFailures) {
  // The data service's "already ended" is not the ignorable one.
  fault(2, {{"status", 400}, {"contentType", "application/json"},
            {"body", R"({"code":"QuennarData-1011","message":"ended","retryable":false})"}});
  auto ctx = backup_ctx();
  auto e = drive(Context::end(ctx, 0));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().tag(), Tag::SessionAlreadyEnded);
  EXPECT_EQ(count("Ignorable error in end_session"), 0u);

  // Endless 503s: the fixed end policy doubles from 10 ms to 1000 ms and gives up at 60 s.
  ctl("POST", "/reset");
  fault(2, {{"status", 503}}, 1000);
  auto ctx2 = backup_ctx();
  std::vector<uint64_t> waits;
  auto e2 = drive(Context::end(ctx2, 0), &waits);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().tag(), Tag::QuennarServiceUnavailable);
  ASSERT_GE(waits.size(), 8u);
  EXPECT_EQ(std::vector<uint64_t>(waits.begin(), waits.begin() + 8),
            (std::vector<uint64_t>{10, 20, 40, 80, 160, 320, 640, 1000}));
  uint64_t total = 0;
  for (auto w : waits) total += w;
  // Under load a sleep can start after its move, and the clock is moved again: the
  // time the policy saw passing is every move, its announced waits a lower bound.
  EXPECT_GE(moved_ms_, 60000u);
  EXPECT_LT(total - waits.back(), 60000u);
  EXPECT_EQ(count("status=\"fail:retry-exhausted\""), 1u);
}

TEST_F(SessionDouble, EndWhilePausedWaitsForResume) {
  auto ctx = backup_ctx();
  ctx->pause();
  auto f = spawn(Context::end(ctx, 0));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls(2).size(), 0u);
  ctx->resume();
  auto r = f.get();
  EXPECT_TRUE(r) << r.error().debug();
  EXPECT_EQ(calls(2).size(), 1u);
}

TEST_F(SessionDouble, StartAfterJobAbortedAndConcurrentStarts) {
  auto aborted = backup_ctx();
  aborted->set_job_aborted();
  auto r = drive(Context::start(aborted));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tag(), Tag::JobAborted);
  EXPECT_EQ(calls(1).size(), 0u);

  auto ctx = backup_ctx();
  auto a = spawn(Context::start(ctx));
  auto b = spawn(Context::start(ctx));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  eventually([&] { return count(kLoopSuccess) == 1; });
  EXPECT_EQ(count("Setting access_token"), 1u);
  EXPECT_EQ(calls(1).size(), 2u);  // the start's and the loop's first round
  EXPECT_EQ(count("op=\"refresh_token_loop\" status=\"spawned\""), 1u);
}

TEST_F(SessionDouble, ContextGoesAfterEnd) {
  std::weak_ptr<Context> weak;
  {
    auto ctx = backup_ctx();
    weak = ctx;
    ASSERT_TRUE(drive(Context::start(ctx)));
    eventually([&] { return count("status=\"sleep\"") == 1; });
    ASSERT_TRUE(drive(Context::end(ctx, 0)));
    ctx->session().set_session_ended();
  }
  eventually([&] { return count("op=\"refresh_token_loop\" status=\"exit\"") == 1; });
  EXPECT_FALSE(weak.expired());  // the statistics loop still sleeps
  clock_.clk->advance(120s);
  eventually([&] { return weak.expired(); });
}

}  // namespace
}  // namespace syncer::context
