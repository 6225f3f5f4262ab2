#include "proxyutil/proxyauth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "logger/test_util.h"
#include "security/gcm.h"
#include "svctest/api_server_double.h"
#include "svctest/capturing_logger.h"

namespace proxyutil {
namespace {

using Answer = svctest::APIServerDouble::Answer;
using Obj = std::map<std::string, kit::json::Value>;

constexpr const char* kSecret = "test-secret";

utils::HTTPOptions Short() {
  utils::HTTPOptions o;
  o.ConnectTimeout = std::chrono::milliseconds(2000);
  o.RequestTimeout = std::chrono::milliseconds(700);
  return o;
}

std::string Header(const svctest::APIServerDouble::Request& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<absent>" : it->second;
}

TEST(NormalizeAuthToken, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"%7B%22token%22%3A%22t1%22%2C%22userName%22%3A%22u%2B1%22%2C%22x%22%3A%22y%22%7D",
       R"({"token": "t1", "userName": "u+1"})"},
      {R"({"userName":"bob"})", R"({"token": "", "userName": "bob"})"},
      {R"({"token":"a+b"})", R"({"token": "a b", "userName": ""})"},  // "+" is a blank after unescaping
      {"%7B%22token%22%3A%22q%5C%22x%22%7D", R"({"token": "q\"x", "userName": ""})"},
      {"%7B%22token%22%3A%22a%5Cnb%22%7D", R"({"token": "a\nb", "userName": ""})"},
      {"not-json%20here", "not-json%20here"},
      {"%zz", "%zz"},
      {R"({"token":5})", R"({"token":5})"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAuthToken(c.in, nullptr), c.want) << c.in;
}

TEST(NormalizeAuthToken, WarnsWithTheError) {
  svctest::CapturingLogger log;
  NormalizeAuthToken("%zz", &log);
  EXPECT_TRUE(log.Contains(R"(warn [PROXY]=Failed to URL decode authToken, using as-is error=invalid URL escape "%zz")"));
  EXPECT_TRUE(log.Contains("warn [PROXY]=Failed to parse authToken JSON, using as-is"));
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // null: error
    const char* port;
  } cases[] = {
      {"proxy.local:3128", "proxy.local", "3128"}, {"[::1]:8080", "::1", "8080"}, {"10.0.0.1:80", "10.0.0.1", "80"},
      {"proxy.local", nullptr, nullptr},           {"::1", nullptr, nullptr},     {"[::1]", nullptr, nullptr},
      {":80", "", "80"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (!c.host) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

class ProxyAuthTest : public ::testing::Test {
 protected:
  svctest::APIServerDouble api{kSecret};
  std::shared_ptr<svctest::CapturingLogger> log = std::make_shared<svctest::CapturingLogger>();
  std::vector<types::ProxyInfo> proxies{{"http", "proxy.local:3128", "", "", true},
                                        {"socks5", "proxy.local:3128", "", "", true},
                                        {"https", "[::1]:8080", "", "", true},
                                        {"http", "bare.proxy", "", "", true}};
  std::shared_ptr<ProxyAuth> Make(const std::string& token = "tok", const std::string& secret = kSecret,
                                  const std::string& url = "") {
    return NewProxyAuth(secret, token, proxies, url.empty() ? api.URL() : url, 7, log, Short());
  }
};

TEST_F(ProxyAuthTest, RequestsCarryExactPathsHeadersAndBodies) {
  api.Set("/get_ntlm_negotiate_token", Answer::Sealed(Obj{{"negotiateToken", "N1"}, {"cookie", "C1"}}));
  api.Set("/get_ntlm_authenticate_token", Answer::Sealed(Obj{{"authenticateToken", "A1"}}));
  api.Set("/get_krb_negotiate_token",
          Answer::Sealed(Obj{{"negotiateToken", "K1"}, {"gssapi", "G1"}, {"cookie", "KC"}}));
  api.Set("/get_krb_authenticate_token", Answer::Sealed(Obj{{"authenticateToken", "KA"}}));
  auto pa = Make(R"({"token":"t","userName":"u"})");

  auto n = pa->GetNTLMNegotiateToken("proxy.local:3128");
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(n->Token, "N1");
  EXPECT_EQ(n->Cookie, "C1");
  auto a = pa->GetNTLMAuthenticateToken("proxy.local:3128", "C1", "CH<&>");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(*a, "A1");
  auto k = pa->GetKrbNegotiateToken("proxy.local:3128");
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_EQ(k->Token, "K1");
  EXPECT_EQ(k->GSSAPI, "G1");
  EXPECT_EQ(k->Cookie, "KC");
  auto ka = pa->GetKrbAuthenticateToken("proxy.local:3128", "KC", "KCH");
  ASSERT_TRUE(ka.ok()) << ka.error().Text();
  EXPECT_EQ(*ka, "KA");

  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const char* paths[] = {"/get_ntlm_negotiate_token", "/get_ntlm_authenticate_token", "/get_krb_negotiate_token",
                         "/get_krb_authenticate_token"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].path, paths[i]);
    EXPECT_EQ(Header(reqs[i], "auth-token"), R"({"token": "t", "userName": "u"})");
    EXPECT_EQ(Header(reqs[i], "content-type"), "application/json");
  }
  EXPECT_EQ(reqs[0].body, R"({"job_id":7})");
  EXPECT_EQ(reqs[2].body, R"({"job_id":7,"proxyType":"http","service":"HTTP@proxy.local"})");
  // The authenticate bodies: {"data": sealed {"challenge","cookie"}, "job_id"}.
  const std::pair<size_t, std::pair<const char*, const char*>> sealed[] = {{1, {"CH<&>", "C1"}}, {3, {"KCH", "KC"}}};
  for (const auto& [i, want] : sealed) {
    Obj body;
    ASSERT_FALSE(kit::json::Unmarshal(reqs[i].body, body));
    EXPECT_EQ(body.size(), 2u);
    EXPECT_EQ(body["job_id"].AsInt(), 7);
    ASSERT_TRUE(reqs[i].body.starts_with(R"({"data":")")) << reqs[i].body;
    ASSERT_TRUE(reqs[i].body.ends_with(R"(","job_id":7})")) << reqs[i].body;
    auto plain = security::DecryptTokenGCM(body["data"].AsString(), kSecret);
    ASSERT_TRUE(plain.ok());
    Obj inner;
    ASSERT_FALSE(kit::json::Unmarshal(*plain, inner));
    EXPECT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner["challenge"].AsString(), want.first);
    EXPECT_EQ(inner["cookie"].AsString(), want.second);
  }
}

TEST_F(ProxyAuthTest, EmptyAuthTokenSendsNoHeader) {
  api.Set("/get_ntlm_negotiate_token", Answer::Sealed(Obj{{"negotiateToken", "N"}, {"cookie", "C"}}));
  ASSERT_TRUE(Make("")->GetNTLMNegotiateToken("p").ok());
  EXPECT_EQ(Header(api.Requests().at(0), "auth-token"), "<absent>");
}

TEST_F(ProxyAuthTest, HeaderWithLineBreakIsNeverSent) {
  api.Set("/get_ntlm_negotiate_token", Answer::Sealed(Obj{{"negotiateToken", "N"}, {"cookie", "C"}}));
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto r = Make(bad)->GetNTLMNegotiateToken("p");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("auth-token header value holds a line break or NUL"), std::string::npos);
  }
  EXPECT_TRUE(api.Requests().empty());
}

TEST_F(ProxyAuthTest, KerberosAddresses) {
  api.Set("/get_krb_negotiate_token",
          Answer::Sealed(Obj{{"negotiateToken", "K"}, {"gssapi", "G"}, {"cookie", "C"}}));
  struct Case {
    const char* address;
    const char* body;     // null: refused before any request
    bool warnsNoPort;
  } cases[] = {
      {"proxy.local:3128", R"({"job_id":7,"proxyType":"http","service":"HTTP@proxy.local"})", false},
      {"[::1]:8080", R"({"job_id":7,"proxyType":"https","service":"HTTP@::1"})", false},
      {"bare.proxy", R"({"job_id":7,"proxyType":"http","service":"HTTP@bare.proxy"})", true},
      {"proxy.local", nullptr, true},
      {"other:1", nullptr, false},
  };
  auto pa = Make();
  size_t sent = 0;
  for (const auto& c : cases) {
    auto r = pa->GetKrbNegotiateToken(c.address);
    if (!c.body) {
      ASSERT_FALSE(r.ok()) << c.address;
      EXPECT_EQ(r.error().Text(), std::string("proxy type not found for address: ") + c.address);
    } else {
      ASSERT_TRUE(r.ok()) << c.address << ": " << r.error().Text();
      auto reqs = api.Requests();
      ASSERT_EQ(reqs.size(), ++sent);
      EXPECT_EQ(reqs.back().body, c.body);
    }
    EXPECT_EQ(log->Contains(std::string("warn [PROXY]=GetKrbNegotiateToken address without port address=") +
                            c.address),
              c.warnsNoPort)
        << c.address;
  }
  EXPECT_EQ(api.Requests().size(), sent);
}

// Answers of the API server and what each call makes of them.
struct AnswerCase {
  const char* name;
  std::function<Answer(const std::string& otherURL)> answer;
  const char* error;  // expected error text (a prefix), null for success
  const char* logged; // a log text expected, or null
};

class Answers : public ProxyAuthTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, EachCall) {
  const auto& c = GetParam();
  svctest::APIServerDouble other(kSecret);
  other.Set("/get_ntlm_negotiate_token", Answer::Sealed(Obj{{"negotiateToken", "N"}, {"cookie", "C"}}));
  Answer a = c.answer(other.URL() + "/get_ntlm_negotiate_token");
  for (const char* p : {"/get_ntlm_negotiate_token", "/get_ntlm_authenticate_token", "/get_krb_negotiate_token",
                        "/get_krb_authenticate_token"}) {
    api.Set(p, a);
  }
  std::string url = std::string(c.name) == std::string("ConnectionRefused") ? "http://127.0.0.1:1" : "";
  auto pa = Make("tok", kSecret, url);
  std::vector<kit::Error> errs;
  errs.push_back(pa->GetNTLMNegotiateToken("proxy.local:3128").error());
  errs.push_back(pa->GetNTLMAuthenticateToken("proxy.local:3128", "C", "CH").error());
  errs.push_back(pa->GetKrbNegotiateToken("proxy.local:3128").error());
  errs.push_back(pa->GetKrbAuthenticateToken("proxy.local:3128", "C", "CH").error());
  for (const auto& e : errs) {
    if (!c.error) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.Text().starts_with(c.error)) << e.Text();
    }
  }
  if (c.logged) {
    EXPECT_TRUE(log->Contains(c.logged)) << c.logged;
  }
  EXPECT_TRUE(other.Requests().empty()) << "a redirect was followed";
}

Answer Full() {
  return Answer::Sealed(Obj{{"negotiateToken", "N"}, {"gssapi", "G"}, {"cookie", "C"}, {"authenticateToken", "A"}});
}

INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    ::testing::Values(
        AnswerCase{"Success", [](auto&) { return Full(); }, nullptr, nullptr},
        AnswerCase{"Status500StillRead", [](auto&) { auto a = Full(); a.status = 500; return a; }, nullptr, nullptr},
        AnswerCase{"UnsealedData",
                   [](auto&) { return Answer::Raw(R"({"status":1,"msg":"x","data":""})", 500); },
                   "expected encrypted response but received unencrypted data",
                   "error [PROXY]=GetNTLMNegotiateToken received unencrypted response"},
        AnswerCase{"NotJSON", [](auto&) { return Answer::Raw("<html>"); }, "",
                   "error [PROXY]=ReadRequest unmarshalling failed"},
        AnswerCase{"WrongSecret",
                   [](auto&) {
                     auto t = security::EncryptProxyParamsGCM({{"negotiateToken", "N"}}, "other");
                     return Answer::Raw(R"({"status":0,"msg":"","data":")" + *t + "\"}");
                   },
                   "", "error [PROXY]=GetNTLMNegotiateToken failed to decrypt response"},
        AnswerCase{"NumberToken",
                   [](auto&) {
                     return Answer::Sealed(Obj{{"negotiateToken", 5}, {"cookie", "C"}, {"authenticateToken", 5},
                                                 {"gssapi", "G"}});
                   },
                   "", "error [PROXY]=GetNTLMNegotiateToken failed to extract negotiateToken error=negotiateToken not found in decrypted response"},
        AnswerCase{"OverTheLimit",
                   [](auto&) { return Answer::Raw(std::string((1 << 20) + 1, 'x')); },
                   "response body exceeds 1048576 bytes", "error [HTTP]=API call failed"},
        AnswerCase{"Stalled", [](auto&) { return Answer::Stall(); }, "Post \"",
                   "error [HTTP]=API call failed"},
        AnswerCase{"CutConnection", [](auto&) { auto a = Full(); a.cut = true; return a; }, "Post \"",
                   "error [HTTP]=API call failed"},
        AnswerCase{"ConnectionRefused", [](auto&) { return Full(); }, "Post \"http://127.0.0.1:1/", nullptr},
        AnswerCase{"RedirectNotFollowed", [](auto& other) { return Answer::Redirect(other); },
                   "expected encrypted response but received unencrypted data", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyAuthTest, MissingCookieIsNamed) {
  api.Set("/get_ntlm_negotiate_token", Answer::Sealed(Obj{{"negotiateToken", "N"}}));
  auto r = Make()->GetNTLMNegotiateToken("p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "cookie not found in decrypted response");
  EXPECT_TRUE(log->Contains("error [PROXY]=GetNTLMNegotiateToken failed to extract cookie"));
}

TEST_F(ProxyAuthTest, NoSecretFailsBeforeSending) {
  auto r = Make("tok", "")->GetNTLMAuthenticateToken("p", "C", "CH");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "no proxy secret available for encryption");
  EXPECT_TRUE(api.Requests().empty());
}

TEST_F(ProxyAuthTest, EnvironmentProxiesAreNotUsed) {
  svctest::APIServerDouble recorder;
  api.Set("/get_ntlm_negotiate_token", Answer::Sealed(Obj{{"negotiateToken", "N"}, {"cookie", "C"}}));
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) ::setenv(v, recorder.URL().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto r = Make()->GetNTLMNegotiateToken("p");
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(recorder.Requests().empty());
  EXPECT_EQ(api.Requests().size(), 1u);
}

TEST_F(ProxyAuthTest, CookieNeverReachesTheLogFile) {
  const std::string cookie = "COOKIE-SECRET-4711";
  api.Set("/get_ntlm_negotiate_token", Answer::Sealed(Obj{{"negotiateToken", "N"}, {"cookie", cookie}}));
  api.Set("/get_krb_negotiate_token",
          Answer::Sealed(Obj{{"negotiateToken", "K"}, {"gssapi", "G"}, {"cookie", cookie}}));
  api.Set("/get_ntlm_authenticate_token", Answer::Sealed(Obj{{"authenticateToken", "A"}}));
  api.Set("/get_krb_authenticate_token", Answer::Sealed(Obj{{"authenticateToken", "A"}}));
  logger::testing::TempDir dir;
  auto file = logger::InitLogger(dir.path().string(), "p.log", 0, 0, "debug");
  auto pa = NewProxyAuth(kSecret, "tok", proxies, api.URL(), 7, file, Short());
  ASSERT_TRUE(pa->GetNTLMNegotiateToken("proxy.local:3128").ok());
  ASSERT_TRUE(pa->GetKrbNegotiateToken("proxy.local:3128").ok());
  ASSERT_TRUE(pa->GetNTLMAuthenticateToken("proxy.local:3128", cookie, "CH").ok());
  ASSERT_TRUE(pa->GetKrbAuthenticateToken("proxy.local:3128", cookie, "CH").ok());
  file->Close();
  std::string text = logger::testing::ReadFile(dir.path() / "p.log");
  EXPECT_NE(text.find("GetNTLMNegotiateToken decrypted successful"), std::string::npos) << text;
  EXPECT_NE(text.find("<Secret>"), std::string::npos);
  EXPECT_EQ(text.find(cookie), std::string::npos) << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos);
}

TEST_F(ProxyAuthTest, ConcurrentCalls) {
  api.Set("/get_ntlm_negotiate_token", Answer::Sealed(Obj{{"negotiateToken", "N"}, {"cookie", "C"}}));
  // Sanitizer builds seal and open slowly: a generous time-out here.
  utils::HTTPOptions slow;
  slow.RequestTimeout = std::chrono::seconds(60);
  auto pa = NewProxyAuth(kSecret, "tok", proxies, api.URL(), 7, log, slow);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (pa->GetNTLMNegotiateToken("p").ok()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace proxyutil
