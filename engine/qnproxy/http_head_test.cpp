#include "qnproxy/http_head.h"

#include <gtest/gtest.h>

#include "qnproxy/base64.h"
#include "qnproxy/proxy.h"

namespace qnproxy::http {
namespace {

ProxyInfo info(std::string user = "", std::string pass = "") {
  return ProxyInfo{"proxy.test:3128", qnspec::SecretString(std::move(user)), qnspec::SecretString(std::move(pass)), false};
}

TEST(ConnectRequest, GoldenTexts) {
  const struct {
    const char* host;
    uint16_t port;
    std::optional<AuthSupported> auth;
    ProxyInfo pi;
    const char* want;
  } rows[] = {
      {"svc.test", 443, std::nullopt, info(),
       "CONNECT svc.test:443 HTTP/1.1\r\nHost: svc.test:443\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      {"10.0.0.5", 443, std::nullopt, info(),
       "CONNECT 10.0.0.5:443 HTTP/1.1\r\nHost: 10.0.0.5:443\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      {"::1", 8443, std::nullopt, info(),
       "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      {"svc.test", 443, AuthSupported::basic(), info(),
       "CONNECT svc.test:443 HTTP/1.1\r\nHost: svc.test:443\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic Og==\r\n\r\n"},
      {"svc.test", 443, AuthSupported::basic(), info("user", "pässword"),
       "CONNECT svc.test:443 HTTP/1.1\r\nHost: svc.test:443\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic dXNlcjpww6Rzc3dvcmQ=\r\n\r\n"},
      {"svc.test", 443, AuthSupported::ntlm("TlRMTVNTUAABAAAA"), info(),
       "CONNECT svc.test:443 HTTP/1.1\r\nHost: svc.test:443\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\n\r\n"},
      {"svc.test", 443, AuthSupported::kerberos("YIIGhgYJKoZIhvcSAQICAQBuggZ1"), info(),
       "CONNECT svc.test:443 HTTP/1.1\r\nHost: svc.test:443\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Negotiate YIIGhgYJKoZIhvcSAQICAQBuggZ1\r\n\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(make_request(r.host, r.port, r.auth, r.pi), r.want);
  }
}

TEST(ConnectRequest, LineBreaksInHostOrTokenAreRefused) {
  const struct {
    std::string host;
    std::optional<AuthSupported> auth;
    const char* field;
  } rows[] = {
      {"svc.test", AuthSupported::ntlm("abc\r\nX-Injected: 1"), "proxy token"},
      {"svc.test", AuthSupported::kerberos(std::string("abc\0def", 7)), "proxy token"},
      {"svc.test\nX: y", std::nullopt, "target host"},
  };
  for (const auto& r : rows) {
    auto ok = check_request_fields(r.host, r.auth);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().kind(), error::Error::Kind::IO);
    EXPECT_EQ(ok.error().io_source()->kind(), infra::io::ErrorKind::InvalidInput);
    EXPECT_EQ(ok.error().io_source()->message().rfind(r.field, 0), 0u);
    EXPECT_EQ(ok.error().debug().find("Injected"), std::string::npos);
  }
  EXPECT_TRUE(check_request_fields("svc.test", AuthSupported::basic()));
}

// Feeds text as the stream would deliver it, line by line; EOF after the text.
infra::Expected<std::string, error::Error> read_head(const std::string& text) {
  HeadReader r;
  size_t i = 0;
  for (;;) {
    std::string_view line;
    if (i < text.size()) {
      const auto lf = text.find('\n', i);
      const size_t end = lf == std::string::npos ? text.size() : lf + 1;
      line = std::string_view(text).substr(i, end - i);
      i = end;
    }
    auto step = r.feed_line(line);
    if (!step) return infra::unexpected(step.error());
    if (*step == HeadReader::Step::Done) return r.head();
  }
}

TEST(ReplyHead, ReaderTable) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string filler_4096 = status + "X: " + std::string(4096 - status.size() - 5, 'a') + "\r\n";
  ASSERT_EQ(filler_4096.size(), 4096u);
  const std::string filler_4097 = status + "X: " + std::string(4096 - status.size() - 4, 'a') + "\r\n";
  const struct {
    std::string in;
    const char* head;   // expected head, or nullptr
    const char* error;  // expected error debug prefix
  } rows[] = {
      {"HTTP/1.1 200 OK\r\n\r\nTLS", "HTTP/1.1 200 OK\r\n\r\n", nullptr},
      {"body of before\r\n\r\nHTTP/2 200\r\nHTTP/1.0 200 OK\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n", nullptr},
      {"HTTP/1.1 200 OK\r\nA: b\n\n\r\n", "HTTP/1.1 200 OK\r\nA: b\n\n\r\n", nullptr},  // bare LF lines join
      {"HTTP/1.1 200 OK\r\nA: b\r\n", nullptr, "HTTP(EndOfFile)"},
      {"", nullptr, "HTTP(EndOfFile)"},
      {filler_4096 + "\r\n", nullptr, nullptr},
      {filler_4097 + "\r\n", nullptr, "HTTP(MaxResponseHeaderLenExceeded("},
      {"HTTP/1.1 200 OK\r\nX: \xff\xfe\r\n\r\n", nullptr, "IO(Custom { kind: InvalidData"},
      {std::string(70000, 'j'), nullptr, "HTTP(MaxResponseHeaderLenExceeded(\"more than 65536 bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in.substr(0, 60));
    auto h = read_head(r.in);
    if (r.error) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().debug().rfind(r.error, 0), 0u) << h.error().debug().substr(0, 120);
    } else {
      ASSERT_TRUE(h) << h.error().debug().substr(0, 120);
      if (r.head) {
        EXPECT_EQ(*h, r.head);
      }
    }
  }
}

TEST(ReplyHead, ParserTable) {
  std::string seventeen = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  for (int i = 0; i < 17; ++i) seventeen += "X-" + std::to_string(i) + ": v\r\n";
  seventeen += "\r\n";
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "X-" + std::to_string(i) + ": v\r\n";
  sixteen += "\r\n";
  const struct {
    std::string head;
    std::optional<uint16_t> code;
    std::optional<ParseError> err;
  } rows[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, std::nullopt},
      {"HTTP/1.0 200\r\n\r\n", 200, std::nullopt},
      {"HTTP/1.1 302 Found\r\nLocation: x\r\n\r\n", 302, std::nullopt},
      {sixteen, 200, std::nullopt},
      {seventeen, std::nullopt, ParseError::TooManyHeaders},
      {"HTTP/1.2 200 OK\r\n\r\n", std::nullopt, ParseError::Version},
      {"HTTP/1.1 20x OK\r\n\r\n", std::nullopt, ParseError::Status},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", std::nullopt, ParseError::HeaderName},
      {"HTTP/1.1 200 OK\r\nA: v\x01w\r\n\r\n", std::nullopt, ParseError::HeaderValue},
      {"HTTP/1.1 200 OK\rX\r\n\r\n", std::nullopt, ParseError::NewLine},
      {"HTTP/1.1 200 OK\r\n", std::nullopt, std::nullopt},  // incomplete: no code
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.head.substr(0, 40));
    auto p = parse_head(r.head);
    if (r.err) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), *r.err);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code, r.code);
  }
}

TEST(ReplyHead, DemandedScheme) {
  const auto scheme = [](const std::string& fields) {
    const std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\n" + fields + "\r\n";
    auto p = parse_head(head);
    EXPECT_TRUE(p);
    auto a = get_auth_type(*p);
    return a ? a->debug() + "|" + a->text() : "err:" + a.error().to_string();
  };
  EXPECT_EQ(scheme("Proxy-Authenticate: NTLM\r\n"), "NTLM: Empty|");
  EXPECT_EQ(scheme("proxy-authenticate: NTLM TlRMTVNTUAACAAAA\r\n"), "NTLM: SecretString|TlRMTVNTUAACAAAA");
  EXPECT_EQ(scheme("Proxy-Authenticate: \t Negotiate    abc  \t\r\n"), "Kerberos: SecretString|abc");
  EXPECT_EQ(scheme("Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"), "Kerberos: Empty|");
  EXPECT_EQ(scheme("Proxy-Authenticate: Basic realm=\"squid\"\r\n"), "Basic|");
  EXPECT_EQ(scheme("Proxy-Authenticate: NTLMv2 x\r\n"), "NTLM: Empty|");  // a prefix test on the word
  EXPECT_EQ(scheme("Proxy-Authenticate: Digest\r\n"), "err:Unexpected error: Unknown auth type: [68, 105, 103, 101, 115, 116]");
  EXPECT_EQ(scheme("Via: x\r\n"), "err:Unexpected error: No Proxy-Authenticate header found");
  EXPECT_EQ(scheme("Proxy-Authenticate: NTLM a\xff" "b\r\n"), "NTLM: SecretString|a\xEF\xBF\xBD" "b");
  EXPECT_EQ(extract_challenge(AuthSupported::Kind::Kerberos, "NEGOTIATE \xC2\xA0tok\xE3\x80\x80"), "tok");
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(base64::encode(""), "");
  EXPECT_EQ(base64::encode(":"), "Og==");
  EXPECT_EQ(base64::encode("ab"), "YWI=");
  EXPECT_EQ(base64::encode("abc"), "YWJj");
  auto ok = base64::decode("YWJjZA==");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "abcd");
  for (const char* bad : {"YWJjZA", "YWJjZ", "YW=j", "YWJ!", "YWJjZB==", "YQ=", "====", "Y W="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64::decode(bad));
  }
  EXPECT_EQ(base64::decode("YWJ!").error(), "Invalid symbol 33, offset 3.");
}

}  // namespace
}  // namespace qnproxy::http
