#include "qnconnector/error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace qnconnector::error {
namespace {

using client::Error;
using HttpKind = client::Error::Kind;
using infra::io::ErrorKind;
using IoError = infra::io::Error;
using ProxyError = qnproxy::error::Error;
using ProxyHttpError = qnproxy::error::HttpError;
using ConnError = qnconnector::error::Error;

ConnError connect_failure(ConnError inner) {
  return ConnError(Error(HttpKind::Connect).with_cause(std::move(inner)));
}

TEST(ConnectionError, DisplayDebugAndCause) {
  const struct {
    ConnError e;
    const char* display;
    const char* debug;
    const char* source;  // nullptr: none
  } rows[] = {
      {IoError::from_errno(ECONNREFUSED), "IO error on the connection",
       "IO(Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" })",
       "Connection refused (os error 111)"},
      {ProxyError::http(ProxyHttpError::code_not_200(407)), "Proxy error", "Proxy(HTTP(HttpCodeNot200(407)))",
       "HTTP Error"},
      {ssl::ErrorStack(), "OpenSSL error", "OpenSSLStack(ErrorStack([]))", nullptr},
      {ssl::Error(5), "unexpected EOF", "SSL(Error { code: ErrorCode(5), cause: None })", nullptr},
      {Error(HttpKind::IncompleteMessage), "HTTP transport error", "HttpTransport(http::Error(IncompleteMessage))",
       "connection closed before message completed"},
      {ConnError::timeout(), "Connection timed out", "Timeout(\"deadline has elapsed\")", "deadline has elapsed"},
      {ConnError::invalid_target("x y"), "Invalid target x y", "InvalidTarget(\"x y\")", nullptr},
      {ConnError::target_not_reachable("h:443"), "Target could not be reached h:443",
       "TargetNotReachable(\"h:443\")", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.debug);
    EXPECT_EQ(r.e.to_string(), r.display);
    EXPECT_EQ(r.e.debug(), r.debug);
    if (r.source) EXPECT_EQ(r.e.source_text(), r.source);
    else EXPECT_FALSE(r.e.source_text());
  }
}

TEST(ConnectionError, OpenSslValuesKeepTheReasons) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
  const ssl::ErrorStack stack = ssl::ErrorStack::get();
  ASSERT_EQ(stack.errors().size(), 1u);
  EXPECT_EQ(ERR_peek_error(), 0u);  // drained
  EXPECT_NE(stack.to_string().find("error:0A000086:SSL routines:"), std::string::npos) << stack.to_string();
  EXPECT_NE(stack.to_string().find("certificate verify failed"), std::string::npos);
  EXPECT_NE(stack.debug().find("reason: \"certificate verify failed\""), std::string::npos) << stack.debug();

  const ConnError tls = ssl::Error(SSL_ERROR_SSL, stack);
  EXPECT_EQ(tls.to_string(), stack.to_string());
  EXPECT_EQ(tls.source_text(), stack.to_string());
  EXPECT_EQ(tls.debug().rfind("SSL(Error { code: ErrorCode(1), cause: Some(Ssl(ErrorStack([Error { code: 167772294", 0), 0u)
      << tls.debug();
  const ssl::Error sys(SSL_ERROR_SYSCALL, IoError::from_errno(ECONNRESET));
  EXPECT_EQ(sys.to_string(), "Connection reset by peer (os error 104)");
  EXPECT_EQ(ssl::Error(SSL_ERROR_ZERO_RETURN).to_string(), "the SSL session has been shut down");
  EXPECT_EQ(ssl::Error(42).to_string(), "unknown error code 42");
}

TEST(ConnectionError, HttpLayerErrorTexts) {
  EXPECT_EQ(Error(HttpKind::NotReady).debug(), "http::Error(NotReady(\"connection was not ready\"))");
  EXPECT_EQ(Error::http2(1).debug(), "http::Error(Http2(PROTOCOL_ERROR))");
  EXPECT_EQ(Error::http2(7).to_string(), "http2 error: REFUSED_STREAM");
  EXPECT_EQ(Error::http2(99).debug(), "http::Error(Http2(Reason(99)))");
  const Error io = Error(HttpKind::Io).with_cause(IoError::from_errno(EPIPE));
  EXPECT_EQ(io.debug(), "http::Error(Io, Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })");
  EXPECT_EQ(io.to_string(), "connection error: Broken pipe (os error 32)");
  EXPECT_EQ(io.cause<ConnError>(), nullptr);
  ASSERT_NE(io.cause<IoError>(), nullptr);
  const Error conn = Error(HttpKind::Connect).with_cause(ConnError::timeout());
  ASSERT_NE(conn.cause<ConnError>(), nullptr);
  EXPECT_EQ(conn.cause<ConnError>()->kind(), ConnError::Kind::Timeout);
}

TEST(ConnectionError, InterfaceReplacementTable) {
  const struct {
    const char* what;
    ConnError e;
    bool replace;
  } rows[] = {
      {"EADDRNOTAVAIL", IoError::from_errno(EADDRNOTAVAIL), true},
      {"ECONNREFUSED", IoError::from_errno(ECONNREFUSED), false},
      {"EPIPE", IoError::from_errno(EPIPE), true},
      {"BrokenPipe without errno", IoError::from_kind(ErrorKind::BrokenPipe), true},
      {"ENETUNREACH", IoError::from_errno(ENETUNREACH), true},
      {"EHOSTUNREACH", IoError::from_errno(EHOSTUNREACH), true},
      {"capital message", IoError::custom(ErrorKind::Other, "NO ROUTE TO HOST"), true},
      {"network is unreachable text", IoError::custom(ErrorKind::Other, "Network Is Unreachable"), true},
      {"broken pipe text alone", IoError::custom(ErrorKind::Other, "broken pipe"), false},
      {"Timeout", ConnError::timeout(), false},
      {"Proxy", ProxyError::io(IoError::from_errno(EPIPE)), false},
      {"SSL", ssl::Error(SSL_ERROR_SYSCALL, IoError::from_errno(EPIPE)), false},
      {"TargetNotReachable", ConnError::target_not_reachable("h:443"), true},
      {"InvalidTarget", ConnError::invalid_target("x"), false},
      {"connect kind, time-out cause", connect_failure(ConnError::timeout()), true},
      {"connect kind, refused", connect_failure(IoError::from_errno(ECONNREFUSED)), true},
      {"ECONNRESET on an open connection", Error(HttpKind::Io).with_cause(IoError::from_errno(ECONNRESET)), false},
      {"EPIPE on an open connection", Error(HttpKind::Io).with_cause(IoError::from_errno(EPIPE)), true},
      {"incomplete message", Error(HttpKind::IncompleteMessage), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.e.warrants_interface_replace(), r.replace) << r.e.debug();
  }
  EXPECT_TRUE(transport_error_message_warrants_interface_replace("ÉTÉ: AddrNotAvailable"));
  EXPECT_FALSE(transport_error_message_warrants_interface_replace(std::string("\xFF\xFE", 2)));
}

TEST(ConnectionError, ProxyAuthFailures) {
  const auto proxied = [](ProxyError p) { return connect_failure(ConnError(std::move(p))); };
  const struct {
    const char* what;
    ConnError e;
    bool auth_fail;
  } rows[] = {
      {"407 inside HttpTransport", proxied(ProxyError::http(ProxyHttpError::code_not_200(407))), true},
      {"403 inside HttpTransport", proxied(ProxyError::http(ProxyHttpError::code_not_200(403))), true},
      {"401 inside HttpTransport", proxied(ProxyError::http(ProxyHttpError::code_not_200(401))), true},
      {"502 inside HttpTransport", proxied(ProxyError::http(ProxyHttpError::code_not_200(502))), false},
      {"the same Proxy held directly", ConnError(ProxyError::http(ProxyHttpError::code_not_200(407))), false},
      {"SOCKS5 PasswordAuthFailure", proxied(ProxyError::socks5(socks::Error::password_auth_failure(1))), true},
      {"SOCKS5 NoAcceptableAuthMethods",
       proxied(ProxyError::socks5(socks::Error(socks::Error::Kind::NoAcceptableAuthMethods))), true},
      {"SOCKS5 ConnectionRefused", proxied(ProxyError::socks5(socks::Error(socks::Error::Kind::ConnectionRefused))),
       false},
      {"HttpTransport without cause", ConnError(Error(HttpKind::Connect)), false},
      {"HttpTransport with an I/O cause", ConnError(Error(HttpKind::Io).with_cause(IoError::from_errno(EPIPE))), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const ConnError* inner = r.e.proxy_auth_fail_error();
    EXPECT_EQ(inner != nullptr, r.auth_fail);
    if (inner) {
      EXPECT_EQ(inner, r.e.http_transport()->cause<ConnError>());
      EXPECT_EQ(inner->kind(), ConnError::Kind::Proxy);
    }
  }
}

}  // namespace
}  // namespace qnconnector::error
