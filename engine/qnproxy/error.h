#pragma once
// Errors of the proxy layer: target parsing, the proxy exchanges and HTTP proxy
// authentication. Display texts never include the cause; follow source().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "infra/io_error.h"
#include "qnproxy/auth.h"
#include "socks/error.h"

namespace qnproxy::http {

// What the CONNECT reply-head parser reports.
enum class ParseError { HeaderName, HeaderValue, NewLine, Status, Token, TooManyHeaders, Version };

// "HeaderName", ...
std::string_view parse_error_name(ParseError e);
// "invalid header name", ...
std::string_view parse_error_text(ParseError e);

}  // namespace qnproxy::http

namespace qnproxy::error {

class HttpError {
 public:
  enum class Kind { HttpParseError, MaxResponseHeaderLenExceeded, EndOfFile, NoHttpCode, HttpCodeNot200, Unexpected };

  static HttpError parse(http::ParseError e) {
    HttpError r(Kind::HttpParseError);
    r.parse_ = e;
    return r;
  }
  static HttpError max_response_header_len_exceeded(std::string t) { return with_text(Kind::MaxResponseHeaderLenExceeded, std::move(t)); }
  static HttpError end_of_file() { return HttpError(Kind::EndOfFile); }
  static HttpError no_http_code() { return HttpError(Kind::NoHttpCode); }
  static HttpError code_not_200(uint16_t status) {
    HttpError r(Kind::HttpCodeNot200);
    r.status_ = status;
    return r;
  }
  static HttpError unexpected(std::string t) { return with_text(Kind::Unexpected, std::move(t)); }

  Kind kind() const { return kind_; }
  uint16_t status() const { return status_; }
  const std::string& text() const { return text_; }
  // The parser error of HttpParseError, the cause.
  std::optional<http::ParseError> source() const {
    return kind_ == Kind::HttpParseError ? std::optional(parse_) : std::nullopt;
  }

  std::string to_string() const;
  std::string debug() const;

 private:
  explicit HttpError(Kind k) : kind_(k) {}
  static HttpError with_text(Kind k, std::string t) {
    HttpError r(k);
    r.text_ = std::move(t);
    return r;
  }
  Kind kind_;
  http::ParseError parse_ = http::ParseError::Token;
  uint16_t status_ = 0;
  std::string text_;
};

#define VELMAR_QNPROXY_ERRORS(X) \
  X(IO)                          \
  X(Socks5)                      \
  X(DomainNotFound)              \
  X(InvalidTarget)               \
  X(HTTP)                        \
  X(HttpParseError)              \
  X(HttpAuthRetryRequired)       \
  X(Socks4Rejected)              \
  X(Socks4Identd)                \
  X(Socks4UserID)                \
  X(Socks4InvalidCode)           \
  X(Unknown)                     \
  X(ChannelSendError)            \
  X(ChannelRecvError)

class Error {
 public:
  enum class Kind {
#define VELMAR_X(name) name,
    VELMAR_QNPROXY_ERRORS(VELMAR_X)
#undef VELMAR_X
  };

  static Error io(infra::io::Error e) { return Error(Kind::IO, std::move(e)); }
  static Error socks5(socks::Error e) { return Error(Kind::Socks5, std::move(e)); }
  static Error domain_not_found() { return Error(Kind::DomainNotFound, std::monostate{}); }
  static Error invalid_target(std::string t) { return Error(Kind::InvalidTarget, std::move(t)); }
  static Error http(HttpError e) { return Error(Kind::HTTP, std::move(e)); }
  static Error http_parse(http::ParseError e) { return Error(Kind::HttpParseError, e); }
  static Error http_auth_retry_required(http::AuthSupported a) { return Error(Kind::HttpAuthRetryRequired, std::move(a)); }
  static Error socks4_rejected(uint8_t c) { return Error(Kind::Socks4Rejected, c); }
  static Error socks4_identd(uint8_t c) { return Error(Kind::Socks4Identd, c); }
  static Error socks4_user_id(uint8_t c) { return Error(Kind::Socks4UserID, c); }
  static Error socks4_invalid_code(uint8_t c) { return Error(Kind::Socks4InvalidCode, c); }
  static Error unknown(std::string t) { return Error(Kind::Unknown, std::move(t)); }
  static Error channel_send(std::string t) { return Error(Kind::ChannelSendError, std::move(t)); }
  static Error channel_recv(std::string t) { return Error(Kind::ChannelRecvError, std::move(t)); }

  Kind kind() const { return kind_; }

  // Causes: the I/O error of IO, the SOCKS error of Socks5, the HttpError of HTTP,
  // the parser error of HttpParseError; null/none otherwise.
  const infra::io::Error* io_source() const { return std::get_if<infra::io::Error>(&v_); }
  const socks::Error* socks_source() const { return std::get_if<socks::Error>(&v_); }
  const HttpError* http_source() const { return std::get_if<HttpError>(&v_); }
  std::optional<http::ParseError> parse_source() const {
    if (auto* p = std::get_if<http::ParseError>(&v_)) return *p;
    return std::nullopt;
  }
  // The scheme of HttpAuthRetryRequired.
  const http::AuthSupported* auth() const { return std::get_if<http::AuthSupported>(&v_); }
  // The text of InvalidTarget, Unknown and the channel variants.
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  // The result code of the SOCKS4 variants.
  std::optional<uint8_t> code() const {
    if (auto* p = std::get_if<uint8_t>(&v_)) return *p;
    return std::nullopt;
  }
  // Display text of the cause, when there is one.
  std::optional<std::string> source_text() const;
  // Debug text of the cause chain below this error, joined by ": ".
  std::string source_chain_debug() const;

  std::string to_string() const;
  std::string debug() const;

 private:
  using Payload = std::variant<std::monostate, infra::io::Error, socks::Error, HttpError, http::ParseError,
                               http::AuthSupported, uint8_t, std::string>;
  template <class P>
  Error(Kind k, P p) : kind_(k), v_(std::move(p)) {}
  Kind kind_;
  Payload v_;
};

std::string_view kind_name(Error::Kind k);

}  // namespace qnproxy::error
