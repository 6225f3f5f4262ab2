#include "qnproxy/error.h"

#include "infra/debugfmt.h"

namespace qnproxy::http {

std::string_view parse_error_name(ParseError e) {
  switch (e) {
    case ParseError::HeaderName: return "HeaderName";
    case ParseError::HeaderValue: return "HeaderValue";
    case ParseError::NewLine: return "NewLine";
    case ParseError::Status: return "Status";
    case ParseError::Token: return "Token";
    case ParseError::TooManyHeaders: return "TooManyHeaders";
    case ParseError::Version: return "Version";
  }
  return "Token";
}

std::string_view parse_error_text(ParseError e) {
  switch (e) {
    case ParseError::HeaderName: return "invalid header name";
    case ParseError::HeaderValue: return "invalid header value";
    case ParseError::NewLine: return "invalid new line";
    case ParseError::Status: return "invalid response status";
    case ParseError::Token: return "invalid token";
    case ParseError::TooManyHeaders: return "too many headers";
    case ParseError::Version: return "invalid HTTP version";
  }
  return "invalid token";
}

}  // namespace qnproxy::http

namespace qnproxy::error {

using infra::debugfmt::Raw;
using infra::debugfmt::Tuple;

std::string HttpError::to_string() const {
  switch (kind_) {
    case Kind::HttpParseError: return "HTTP parse error";
    case Kind::MaxResponseHeaderLenExceeded: return "The maximum response header length is exceeded: " + text_;
    case Kind::EndOfFile: return "The end of file is reached";
    case Kind::NoHttpCode: return "No HTTP code was found in the response";
    case Kind::HttpCodeNot200: return "The HTTP code is not equal 200: " + std::to_string(status_);
    case Kind::Unexpected: return "Unexpected error: " + text_;
  }
  return {};
}

std::string HttpError::debug() const {
  switch (kind_) {
    case Kind::HttpParseError:
      return Tuple("HttpParseError").field(Raw{std::string(http::parse_error_name(parse_))}).finish();
    case Kind::MaxResponseHeaderLenExceeded: return Tuple("MaxResponseHeaderLenExceeded").field(text_).finish();
    case Kind::EndOfFile: return "EndOfFile";
    case Kind::NoHttpCode: return "NoHttpCode";
    case Kind::HttpCodeNot200: return Tuple("HttpCodeNot200").field(static_cast<unsigned>(status_)).finish();
    case Kind::Unexpected: return Tuple("Unexpected").field(text_).finish();
  }
  return {};
}

std::string_view kind_name(Error::Kind k) {
  switch (k) {
#define VELMAR_X(name) \
  case Error::Kind::name: return #name;
    VELMAR_QNPROXY_ERRORS(VELMAR_X)
#undef VELMAR_X
  }
  return "";
}

std::string Error::to_string() const {
  const auto code_text = [&] { return std::to_string(static_cast<unsigned>(std::get<uint8_t>(v_))); };
  switch (kind_) {
    case Kind::IO: return "I/O error on the proxy connection";
    case Kind::Socks5: return "Socks 5 Error";
    case Kind::DomainNotFound: return "Domain not found";
    case Kind::InvalidTarget: return "Invalid target " + std::get<std::string>(v_);
    case Kind::HTTP: return "HTTP Error";
    case Kind::HttpParseError: return "HTTP parse error";
    case Kind::HttpAuthRetryRequired: return "HTTP authentication retry required";
    case Kind::Socks4Rejected: return "Socks4 rejected or failed " + code_text();
    case Kind::Socks4Identd: return "Socks4 cannot connect to identd " + code_text();
    case Kind::Socks4UserID: return "Socks4 different user-ids " + code_text();
    case Kind::Socks4InvalidCode: return "Socks4 invalid result code " + code_text();
    case Kind::Unknown: return "Unknown proxy error. " + std::get<std::string>(v_);
    case Kind::ChannelSendError:
      return "Sending on the internal task channel failed. Error " + std::get<std::string>(v_);
    case Kind::ChannelRecvError:
      return "Receiving from the internal task channel failed. Error " + std::get<std::string>(v_);
  }
  return {};
}

std::string Error::debug() const {
  Tuple t(kind_name(kind_));
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return t.finish();
        } else if constexpr (std::is_same_v<P, http::ParseError>) {
          return t.field(Raw{std::string(http::parse_error_name(p))}).finish();
        } else if constexpr (std::is_same_v<P, uint8_t>) {
          return t.field(static_cast<unsigned>(p)).finish();
        } else {
          return t.field(p).finish();
        }
      },
      v_);
}

std::optional<std::string> Error::source_text() const {
  if (auto* p = io_source()) return p->to_string();
  if (auto* p = socks_source()) return p->to_string();
  if (auto* p = http_source()) return p->to_string();
  if (auto p = parse_source()) return std::string(http::parse_error_text(*p));
  return std::nullopt;
}

std::string Error::source_chain_debug() const {
  if (auto* p = io_source()) return p->debug();
  if (auto* p = socks_source()) {
    std::string s = p->debug();
    if (auto* io = p->source()) s += ": " + io->debug();
    return s;
  }
  if (auto* p = http_source()) {
    std::string s = p->debug();
    if (auto pe = p->source()) s += ": " + std::string(http::parse_error_name(*pe));
    return s;
  }
  if (auto p = parse_source()) return std::string(http::parse_error_name(*p));
  return {};
}

}  // namespace qnproxy::error
