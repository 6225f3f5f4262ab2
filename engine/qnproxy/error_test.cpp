#include "qnproxy/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qnproxy::error {
namespace {

using http::AuthSupported;
using http::ParseError;

TEST(ProxyError, DisplayAndDebugOfEveryVariant) {
  const struct {
    Error e;
    const char* display;
    const char* debug;
  } rows[] = {
      {Error::io(infra::io::Error::from_errno(EPIPE)), "I/O error on the proxy connection",
       "IO(Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })"},
      {Error::socks5(socks::Error(socks::Error::Kind::ConnectionRefused)), "Socks 5 Error", "Socks5(ConnectionRefused)"},
      {Error::domain_not_found(), "Domain not found", "DomainNotFound"},
      {Error::invalid_target(""), "Invalid target ", "InvalidTarget(\"\")"},
      {Error::invalid_target("a:b:c"), "Invalid target a:b:c", "InvalidTarget(\"a:b:c\")"},
      {Error::http(HttpError::code_not_200(407)), "HTTP Error", "HTTP(HttpCodeNot200(407))"},
      {Error::http_parse(ParseError::TooManyHeaders), "HTTP parse error", "HttpParseError(TooManyHeaders)"},
      {Error::http_auth_retry_required(AuthSupported::ntlm("TlRMTVNTUAACAAAA")), "HTTP authentication retry required",
       "HttpAuthRetryRequired(NTLM: SecretString)"},
      {Error::http_auth_retry_required(AuthSupported::basic()), "HTTP authentication retry required",
       "HttpAuthRetryRequired(Basic)"},
      {Error::socks4_rejected(91), "Socks4 rejected or failed 91", "Socks4Rejected(91)"},
      {Error::socks4_identd(92), "Socks4 cannot connect to identd 92", "Socks4Identd(92)"},
      {Error::socks4_user_id(93), "Socks4 different user-ids 93", "Socks4UserID(93)"},
      {Error::socks4_invalid_code(0), "Socks4 invalid result code 0", "Socks4InvalidCode(0)"},
      {Error::unknown("x"), "Unknown proxy error. x", "Unknown(\"x\")"},
      {Error::channel_send("receiver gone"), "Sending on the internal task channel failed. Error receiver gone",
       "ChannelSendError(\"receiver gone\")"},
      {Error::channel_recv("reply dropped"), "Receiving from the internal task channel failed. Error reply dropped",
       "ChannelRecvError(\"reply dropped\")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.debug);
    EXPECT_EQ(r.e.to_string(), r.display);
    EXPECT_EQ(r.e.debug(), r.debug);
  }
}

TEST(ProxyError, HttpErrorTexts) {
  const struct {
    HttpError e;
    const char* display;
    const char* debug;
  } rows[] = {
      {HttpError::parse(ParseError::HeaderName), "HTTP parse error", "HttpParseError(HeaderName)"},
      {HttpError::max_response_header_len_exceeded("4097"), "The maximum response header length is exceeded: 4097",
       "MaxResponseHeaderLenExceeded(\"4097\")"},
      {HttpError::end_of_file(), "The end of file is reached", "EndOfFile"},
      {HttpError::no_http_code(), "No HTTP code was found in the response", "NoHttpCode"},
      {HttpError::code_not_200(407), "The HTTP code is not equal 200: 407", "HttpCodeNot200(407)"},
      {HttpError::unexpected("x"), "Unexpected error: x", "Unexpected(\"x\")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.debug);
    EXPECT_EQ(r.e.to_string(), r.display);
    EXPECT_EQ(r.e.debug(), r.debug);
  }
}

TEST(ProxyError, CausesAreReachedOnlyThroughSource) {
  const Error two_levels = Error::http(HttpError::parse(ParseError::Version));
  ASSERT_NE(two_levels.http_source(), nullptr);
  EXPECT_EQ(two_levels.http_source()->to_string(), "HTTP parse error");
  EXPECT_EQ(two_levels.http_source()->source(), ParseError::Version);
  EXPECT_EQ(*two_levels.source_text(), "HTTP parse error");
  EXPECT_EQ(two_levels.source_chain_debug(), "HttpParseError(Version): Version");
  EXPECT_EQ(http::parse_error_text(ParseError::Version), "invalid HTTP version");

  const Error with_code = Error::http(HttpError::code_not_200(407));
  EXPECT_EQ(*with_code.source_text(), "The HTTP code is not equal 200: 407");
  EXPECT_FALSE(with_code.http_source()->source());

  const Error socks = Error::socks5(socks::Error::password_auth_failure(1));
  EXPECT_EQ(*socks.source_text(), "Password auth failure, code: 1");
  const Error io = Error::io(infra::io::Error::from_kind(infra::io::ErrorKind::UnexpectedEof));
  EXPECT_EQ(io.io_source()->kind(), infra::io::ErrorKind::UnexpectedEof);
  EXPECT_EQ(Error::http_parse(ParseError::Token).parse_source(), ParseError::Token);

  for (const auto& e : {Error::domain_not_found(), Error::invalid_target("x"), Error::unknown("x"),
                        Error::http_auth_retry_required(AuthSupported::basic()), Error::socks4_rejected(91),
                        Error::channel_send("x")}) {
    SCOPED_TRACE(e.debug());
    EXPECT_FALSE(e.source_text());
  }
}

TEST(AuthSupported, PrintedFormHidesTheText) {
  EXPECT_EQ(AuthSupported::basic().to_string(), "Basic");
  EXPECT_EQ(AuthSupported::ntlm("").to_string(), "NTLM: Empty");
  EXPECT_EQ(AuthSupported::ntlm("challenge-zq81").to_string(), "NTLM: SecretString");
  EXPECT_EQ(AuthSupported::kerberos("").to_string(), "Kerberos: Empty");
  EXPECT_EQ(AuthSupported::kerberos("YIIC").debug(), "Kerberos: SecretString");
  const auto a = AuthSupported::ntlm("c");
  const auto copy = a;
  EXPECT_EQ(copy.text(), "c");
}

}  // namespace
}  // namespace qnproxy::error
