// The storage-service handle and the data handles against the local storage-service double
// (testing/storage-double) over real TLS on 127.0.0.1, with its request log checked.
#include "restsdk/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engtest/double_session.h"
#include "infra/test_util.h"
#include "qnconnector/timeout.h"
#include "qnspec/endpoints.h"
#include "restsdk/generic.h"
#include "restsdk/intercept.h"
#include "storage_double.h"

namespace restsdk {
namespace {

namespace fs = std::filesystem;
using infra::testing::block_on;
using nlohmann::json;
using qnconnector::client::Body;
using K = error::Error::Kind;

std::atomic<int> g_req_hooks{0};
std::atomic<int> g_rsp_hooks{0};

// kServiceH2: the service offers h2 beside HTTP/1.1; otherwise HTTP/1.1 only.
template <bool kServiceH2>
class DoubleFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velmar-restsdk-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The store offers h2 too: transfers must still speak HTTP/1.1.
    std::vector<std::string> args = {"--store-h2"};
    if (!kServiceH2) args.push_back("--no-h2");
    double_ = new doubles::StorageDouble(dir_.string(), 0, args);
    ::setenv("LU_SSL_CERT_FILE", double_->CaFile().c_str(), 1);
    restclient::intercept::INTERCEPT_HTTP_REQ.set([](const qnconnector::client::Request&) { ++g_req_hooks; });
    restclient::intercept::INTERCEPT_HTTP_RSP.set([](const qnconnector::client::Response&) { ++g_rsp_hooks; });
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
    fs::remove_all(dir_);
  }
  void SetUp() override { ctl("POST", "/reset"); }
  void TearDown() override { EXPECT_EQ(ctl("GET", "/violations"), json::array()); }

  static json ctl(const std::string& method, const std::string& path, const json& body = json()) {
    auto r = double_->Control(method, path, body.is_null() ? "" : body.dump());
    if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
    return json::parse(r.body);
  }
  static json log_of(const std::string& listener) {
    json out = json::array();
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == listener) out.push_back(e);
    return out;
  }
  static void fault(json match, json action, int times = 1) {
    ctl("POST", "/faults", {{"match", std::move(match)}, {"times", times}, {"action", std::move(action)}});
  }
  static std::string mint(const std::string& style, const std::string& method, const std::string& key,
                          int expires_in = 3600) {
    return ctl("POST", "/urls", {{"style", style}, {"method", method}, {"key", key}, {"expiresIn", expires_in}})["url"];
  }

  static api::QnApi qn_api(restclient::RestClientParams p = restclient::RestClientParams::default_()) {
    auto rc = restclient::RestClient::new_(double_->ServiceHost(), std::move(p));
    if (!rc) throw std::runtime_error(rc.error().to_string());
    return api::QnApi(std::move(*rc));
  }
  static api::DataApi data_api() {
    auto d = api::QnApi::new_s3_api(restclient::RestClientParams::default_());
    if (!d) throw std::runtime_error(d.error().to_string());
    return std::move(*d);
  }
  // An open session of the double as the engine holds it.
  static qnspec::session::Session session(const std::string& tenant = "tenant-a") {
    const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", 7}, {"csetId", 12}, {"tenantId", tenant}});
    return engtest::to_session(s);
  }

  infra::Expected<qnspec::session::RefreshTokenRsp, error::Error> refresh(const api::QnApi& qn,
                                                                          const qnspec::session::Session& s,
                                                                          const std::string& tenant = "tenant-a") {
    const qnspec::session::RefreshTokenReq req{tenant};
    return block_on(rt, qn.refresh_token(s, req));
  }
  infra::Expected<std::string, error::Error> put(const api::DataApi& d, const std::string& url, std::string data,
                                                 std::map<std::string, qnspec::SecretString> headers = {}) {
    qnspec::objstart::PutUrl pu;
    pu.url = qnspec::SecretString(url);
    if (!headers.empty()) pu.header = std::move(headers);
    return block_on(rt, d.put(pu, Body::from_string(std::move(data))));
  }
  infra::Expected<Body, error::Error> get(const api::DataApi& d, const std::string& url,
                                          std::map<std::string, qnspec::SecretString> headers = {}) {
    qnspec::restore_spec::DownloadInfo info;
    info.url = qnspec::SecretString(url);
    if (!headers.empty()) info.header = std::move(headers);
    return block_on(rt, d.get(info));
  }

  void refresh_both_codecs(const std::string& proto) {
    for (auto codec : {defs::lumarc::Codec::Msgpack, defs::lumarc::Codec::Json}) {
      ctl("DELETE", "/log");
      auto p = restclient::RestClientParams::default_();
      p.codec = codec;
      const auto qn = qn_api(p);
      const auto s = session();
      const int req_hooks = g_req_hooks, rsp_hooks = g_rsp_hooks;
      auto r = refresh(qn, s);
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_FALSE(r->access_token.expose().empty());
      EXPECT_NE(r->access_token.expose(), s.access_token.expose());
      EXPECT_FALSE(r->refresh_token.expose().empty());
      EXPECT_EQ(g_req_hooks, req_hooks + 1);
      EXPECT_EQ(g_rsp_hooks, rsp_hooks + 1);
      const auto stats = qn.http_stats();
      EXPECT_GT(stats.request_bytes, 0u);
      EXPECT_GT(stats.response_bytes, 0u);
      EXPECT_EQ(stats.free_slots, 230u);

      const json log = log_of("service");
      ASSERT_EQ(log.size(), 1u) << log.dump();
      const json& e = log[0];
      const std::string type(defs::lumarc::content_type(codec));
      EXPECT_EQ(e["method"], "POST");
      EXPECT_EQ(e["target"], "/control/v1/sessions/" + s.session_id + "/refresh");
      EXPECT_EQ(e["proto"], proto);
      EXPECT_EQ(e["status"], 200);
      EXPECT_EQ(e["headers"]["content-type"], type);
      EXPECT_EQ(e["headers"]["accept"], type);
      EXPECT_TRUE(e["headers"].contains("x-kzt-refreshtoken-jwt"));
      EXPECT_FALSE(e["headers"].contains("x-kzt-sessionid"));
      EXPECT_FALSE(e["headers"].contains("x-kzt-accesstoken-jwt"));
      EXPECT_EQ(e["body"], (json{{"tenantID", "tenant-a"}}));
    }
  }

  void refresh_faults() {
    auto p = restclient::RestClientParams::default_();
    p.meta_timeout = 400;
    const auto qn = qn_api(p);
    const json call1 = {{"listener", "service"}, {"call", 1}};

    fault(call1, {{"status", 503}, {"contentType", "application/msgpack"}, {"bodyHex", "81a474657374c0"}});
    auto busy = refresh(qn, session());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), K::HTTPProtocol);
    EXPECT_TRUE(busy.error().is_service_unavailable());

    {
      infra::testing::LogCapture cap("info");
      fault(call1, {{"status", 500}, {"contentType", "text/html"}, {"body", "<html><body>Bad gateway</body></html>"}});
      auto html = refresh(qn, session());
      ASSERT_FALSE(html);
      EXPECT_EQ(html.error().kind(), K::HTTPProtocol);
      EXPECT_EQ(html.error().status(), 500);
      int errors = 0;
      for (const auto& l : cap.lines()) errors += l.find("Error while decoding http_rsp. Error") != std::string::npos;
      EXPECT_EQ(errors, 1);
    }

    fault(call1, {{"status", 200}, {"contentType", "application/msgpack"}, {"body", "0123456789abcdef"}, {"cutAfter", 4}});
    auto cut = refresh(qn, session());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), K::Connector) << cut.error().debug();
    // HTTP/1.1: the connection closes early (the marker); h2: the double resets the stream.
    EXPECT_EQ(cut.error().is_networkissue_error(),
              kServiceH2 ? std::string("http2 error: INTERNAL_ERROR") : std::string(defs::qn::kIncompleteMessageMarker))
        << cut.error().debug();

    fault(call1, {{"delayMs", 1500}});
    auto slow = refresh(qn, session());
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), K::Connector);
    EXPECT_EQ(slow.error().connector_error()->kind(), qnconnector::error::Error::Kind::Timeout);
    EXPECT_EQ(slow.error().is_networkissue_error(), "Got Timeout Error \"deadline has elapsed\"");

    // A token the service no longer takes: the record alone, no status.
    auto s = session();
    s.refresh_token = qnspec::SecretString("not-the-token");
    auto refused = refresh(qn, s);
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().kind(), K::Quennar);
    EXPECT_EQ(refused.error().api_error()->code, "QuennarControl-1016");
  }

  infra::runtime::SpannedRuntime rt = infra::testing::test_runtime();
  static inline fs::path dir_;
  static inline doubles::StorageDouble* double_ = nullptr;
};

using DoubleTest = DoubleFixture<false>;

TEST_F(DoubleTest, RefreshTokenBothCodecs) { refresh_both_codecs("h1"); }
TEST_F(DoubleTest, RefreshTokenFaults) { refresh_faults(); }

TEST_F(DoubleTest, SessionIdsArePercentEncodedInThePath) {
  const auto qn = qn_api();
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"a/b?c", "/control/v1/sessions/a%2Fb%3Fc/refresh"}, {"..", "/control/v1/sessions/%2E%2E/refresh"}}) {
    ctl("DELETE", "/log");
    auto s = session();
    s.session_id = id;
    auto r = refresh(qn, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Quennar) << r.error().debug();
    const json log = log_of("service");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["target"], path);
  }
}

TEST_F(DoubleTest, PingCarriesNoHeaders) {
  infra::testing::LogCapture cap("info");
  const auto qn = qn_api();
  const int req_hooks = g_req_hooks;
  auto client = qn.client().select_client();
  auto st = block_on(rt, restclient::generic::ping(*client, qnspec::endpoints::ping_url(qn.client().base_url())));
  ASSERT_TRUE(st) << st.error().debug();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(g_req_hooks, req_hooks + 1);
  const json log = log_of("service");
  ASSERT_EQ(log.size(), 1u);
  for (const char* h : {"content-type", "accept", "x-kzt-accesstoken-jwt", "x-kzt-sessionid"})
    EXPECT_FALSE(log[0]["headers"].contains(h)) << h;
  bool logged = false;
  for (const auto& l : cap.lines())
    logged |= l.find("op=\"ping_control\"") != std::string::npos && l.find("status=200") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(DoubleTest, PutAndGetOnBothStoreStyles) {
  const auto d = data_api();
  const int req_hooks = g_req_hooks;
  std::string data(300 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  for (const std::string style : {"s3", "azure"}) {
    std::map<std::string, qnspec::SecretString> headers;
    if (style == "azure") headers["x-ms-blob-type"] = qnspec::SecretString("BlockBlob");
    const std::string key = "blk/" + style;
    auto etag = put(d, mint(style, "PUT", key), data, headers);
    ASSERT_TRUE(etag) << style << ": " << etag.error().debug();
    ASSERT_GE(etag->size(), 2u);
    EXPECT_EQ(etag->front(), '"');
    EXPECT_EQ(etag->back(), '"');
    auto body = get(d, mint(style, "GET", key));
    ASSERT_TRUE(body) << body.error().debug();
    EXPECT_EQ(body->text(), data);
    auto part = get(d, mint(style, "GET", key), {{"Range", qnspec::SecretString("bytes=10-19")}});
    ASSERT_TRUE(part) << part.error().debug();
    EXPECT_EQ(part->text(), data.substr(10, 10));
    auto empty = put(d, mint(style, "PUT", key + "/empty"), "", headers);
    ASSERT_TRUE(empty) << empty.error().debug();
  }
  const json log = log_of("store");
  ASSERT_EQ(log.size(), 8u);
  for (const auto& e : log) {
    EXPECT_EQ(e["proto"], "h1") << e.dump();
    if (e["method"] == "GET") {
      EXPECT_EQ(e["headers"]["content-type"], "application/octet-stream");
    }
  }
  EXPECT_EQ(log[3]["headers"]["content-length"], "0");
  EXPECT_EQ(log[3]["status"], 200);
  EXPECT_EQ(log[4]["status"], 201);  // Azure answers uploads with 201
  EXPECT_EQ(g_req_hooks, req_hooks) << "transfers never pass the service hooks";
}

TEST_F(DoubleTest, TransferFaults) {
  const auto d = data_api();
  const std::string put_url = mint("s3", "PUT", "f/1");
  ASSERT_TRUE(put(d, put_url, "seed"));
  const std::string get_url = mint("s3", "GET", "f/1");
  const json on_put = {{"listener", "store"}, {"method", "PUT"}};
  const json on_get = {{"listener", "store"}, {"method", "GET"}};

  fault(on_put, {{"etag", "missing"}});
  EXPECT_EQ(put(d, put_url, "x").error().kind(), K::ETagNotAvailable);

  fault(on_put, {{"status", 204}});
  auto no_content = put(d, put_url, "x");
  EXPECT_EQ(no_content.error().kind(), K::HTTPProtocol);
  EXPECT_EQ(no_content.error().status(), 204);

  fault(on_get, {{"status", 201}, {"body", "seed"}});
  auto created = get(d, get_url);
  EXPECT_EQ(created.error().kind(), K::HTTPProtocol);
  EXPECT_EQ(created.error().status(), 201);

  fault(on_get, {{"status", 503}, {"contentType", "application/xml"}, {"body", "<Error><Code>SlowDown</Code>"}});
  auto busy = get(d, get_url);
  EXPECT_EQ(busy.error().kind(), K::HTTPProtocol);
  EXPECT_TRUE(busy.error().is_service_unavailable());

  fault(on_get, {{"xmlError", {{"status", 403}, {"code", "AccessDenied"}, {"message", "Access Denied"}}}});
  auto denied = get(d, get_url);
  ASSERT_EQ(denied.error().kind(), K::S3);
  EXPECT_EQ(denied.error().status(), 403);
  EXPECT_EQ(denied.error().s3_document()->code, "AccessDenied");
  EXPECT_FALSE(denied.error().is_s3_url_expired());

  fault(on_get, {{"xmlError", {{"status", 500}, {"code", "InternalError"}, {"message", "m"}, {"bom", true}}}});
  EXPECT_EQ(get(d, get_url).error().kind(), K::S3);

  fault(on_get, {{"status", 403}, {"contentType", "application/xml"},
                 {"bodyHex", "3c4572726f723e3c436f64653ee9e93c2f436f64653e3c2f4572726f723e"}});
  auto latin = get(d, get_url);
  EXPECT_EQ(latin.error().kind(), K::XmlParse);

  for (const std::string style : {"s3", "azure"}) {
    auto expired = get(d, mint(style, "GET", "f/1", -60));
    ASSERT_FALSE(expired);
    ASSERT_EQ(expired.error().kind(), K::S3) << expired.error().debug();
    EXPECT_TRUE(expired.error().is_s3_url_expired()) << style << " " << expired.error().debug();
  }
}

TEST_F(DoubleTest, DescriptorHeaderWithLineBreakSendsNothing) {
  const auto d = data_api();
  ctl("DELETE", "/log");
  for (const std::string& bad : {std::string("a\r\nInjected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto r = put(d, mint("s3", "PUT", "h/1"), "x", {{"x-amz-meta-a", qnspec::SecretString(bad)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Http);
    auto g = get(d, mint("s3", "GET", "h/1"), {{"x-amz-meta-a", qnspec::SecretString(bad)}});
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind(), K::Http);
  }
  EXPECT_EQ(log_of("store").size(), 0u);
}

TEST_F(DoubleTest, SignaturesStayOutOfLogsAndErrors) {
  infra::testing::LogCapture cap("trace");
  const auto d = data_api();
  // A tampered S3 signature: the store echoes it, the string to sign and the canonical request.
  std::string s3 = mint("s3", "PUT", "r/1");
  const std::string tampered = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  s3 = s3.substr(0, s3.find("X-Amz-Signature=") + 16) + tampered;
  auto e1 = put(d, s3, "x");
  ASSERT_EQ(e1.error().kind(), K::S3);
  EXPECT_EQ(e1.error().s3_document()->code, "SignatureDoesNotMatch");
  // An Azure detail quoting the signature.
  fault({{"listener", "store"}, {"method", "PUT"}},
        {{"xmlError",
          {{"status", 403},
           {"code", "AuthenticationFailed"},
           {"message", "Server failed to authenticate the request."},
           {"detail", "The MAC signature found in the HTTP request 'QzSecretSig+Az=' is not the same as any computed "
                      "signature."}}}});
  auto e2 = put(d, mint("azure", "PUT", "r/2"), "x", {{"x-ms-blob-type", qnspec::SecretString("BlockBlob")}});
  ASSERT_EQ(e2.error().kind(), K::S3);
  std::string az = mint("azure", "PUT", "r/3");
  az = az.substr(0, az.find("sig=") + 4) + "QzSecretSig2";
  auto e3 = put(d, az, "x", {{"x-ms-blob-type", qnspec::SecretString("BlockBlob")}});
  ASSERT_EQ(e3.error().kind(), K::S3);
  for (const auto* e : {&e1, &e2, &e3}) {
    for (const std::string& t : {e->error().to_string(), e->error().debug()}) {
      EXPECT_EQ(t.find(tampered), std::string::npos) << t;
      EXPECT_EQ(t.find("QzSecretSig"), std::string::npos) << t;
    }
  }
  const auto lines = cap.lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(tampered), std::string::npos) << l;
    EXPECT_EQ(l.find("QzSecretSig"), std::string::npos) << l;
    EXPECT_EQ(l.find("X-Amz-Credential"), std::string::npos) << l;
  }
}

TEST_F(DoubleTest, AbandonedTransferReleasesItsClient) {
  const auto d = data_api();
  const uint64_t free_before = d.http_stats().free_slots;
  fault({{"listener", "store"}, {"method", "GET"}}, {{"stallMs", 3000}});
  qnspec::restore_spec::DownloadInfo info;
  info.url = qnspec::SecretString(mint("s3", "GET", "a/1"));
  auto timed = block_on(rt, qnconnector::detail::with_timeout(d.get(info), std::chrono::milliseconds(200)));
  EXPECT_FALSE(timed);
  infra::testing::eventually([&] { return d.http_stats().free_slots == free_before; });
}

}  // namespace
}  // namespace restsdk

namespace restsdk {
namespace {

// The same service calls with h2 offered: the client takes it.
using DoubleH2Test = DoubleFixture<true>;

TEST_F(DoubleH2Test, RefreshTokenBothCodecs) { refresh_both_codecs("h2"); }
TEST_F(DoubleH2Test, RefreshTokenFaults) { refresh_faults(); }

TEST_F(DoubleH2Test, GoawayEndsTheCallAsANetworkIssue) {
  const auto qn = qn_api();
  // The double sends GOAWAY with the code and drops the connection at once; the client
  // sees the stream cut without the code (see the notes), a network issue either way.
  fault({{"listener", "service"}, {"call", 1}}, {{"goaway", 11}});
  auto r = refresh(qn, session());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Connector) << r.error().debug();
  EXPECT_TRUE(r.error().is_networkissue_error()) << r.error().debug();
  // The next call gets a fresh connection.
  EXPECT_TRUE(refresh(qn, session()));
}

TEST_F(DoubleH2Test, TransfersStayOnHttp1) {
  const auto d = data_api();
  auto etag = put(d, mint("s3", "PUT", "h2/1"), "abc");
  ASSERT_TRUE(etag) << etag.error().debug();
  ASSERT_TRUE(get(d, mint("s3", "GET", "h2/1")));
  for (const auto& e : log_of("store")) EXPECT_EQ(e["proto"], "h1");
}

}  // namespace
}  // namespace restsdk
