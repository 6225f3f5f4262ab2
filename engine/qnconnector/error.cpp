#include "qnconnector/error.h"

#include "infra/debugfmt.h"
#include "unicode/unicode.h"

namespace qnconnector::error {

namespace {
std::string_view kind_name(Error::Kind k) {
  switch (k) {
    case Error::Kind::IO: return "IO";
    case Error::Kind::Proxy: return "Proxy";
    case Error::Kind::OpenSSLStack: return "OpenSSLStack";
    case Error::Kind::SSL: return "SSL";
    case Error::Kind::HttpTransport: return "HttpTransport";
    case Error::Kind::Timeout: return "Timeout";
    case Error::Kind::InvalidTarget: return "InvalidTarget";
    case Error::Kind::TargetNotReachable: return "TargetNotReachable";
  }
  return "";
}
}  // namespace

std::optional<std::string> Error::source_text() const {
  if (auto* p = io()) return p->to_string();
  if (auto* p = proxy()) return p->to_string();
  if (auto* p = http_transport()) return p->to_string();
  if (kind_ == Kind::Timeout) return Elapsed{}.to_string();
  if (auto* p = ssl()) {
    if (auto* io = p->io_error()) return io->to_string();
    if (auto* st = p->ssl_error()) return st->to_string();
  }
  return std::nullopt;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::IO: return "IO error on the connection";
    case Kind::Proxy: return "Proxy error";
    case Kind::OpenSSLStack: return openssl_stack()->to_string();
    case Kind::SSL: return ssl()->to_string();
    case Kind::HttpTransport: return "HTTP transport error";
    case Kind::Timeout: return "Connection timed out";
    case Kind::InvalidTarget: return "Invalid target " + *text();
    case Kind::TargetNotReachable: return "Target could not be reached " + *text();
  }
  return {};
}

std::string Error::debug() const {
  infra::debugfmt::Tuple t(kind_name(kind_));
  return std::visit([&](const auto& p) { return t.field(p).finish(); }, v_);
}

bool transport_error_message_warrants_interface_replace(std::string_view message) {
  static constexpr std::string_view kWords[] = {"brokenpipe",       "networkunreachable", "hostunreachable",
                                                "addrnotavailable", "no route to host",   "network is unreachable"};
  const std::string lower = unicode::to_lower(message);
  for (auto w : kWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool http_warrants_interface_replace(const client::Error& e) {
  if (e.is_connect()) return true;
  return transport_error_message_warrants_interface_replace(e.debug());
}

bool Error::warrants_interface_replace() const {
  switch (kind_) {
    case Kind::TargetNotReachable: return true;
    case Kind::HttpTransport: return http_warrants_interface_replace(*http_transport());
    case Kind::IO: return transport_error_message_warrants_interface_replace(io()->debug());
    default: return false;
  }
}

const Error* Error::proxy_auth_fail_error() const {
  const auto* http = http_transport();
  if (!http) return nullptr;
  const Error* inner = http->cause<Error>();
  if (!inner) return nullptr;
  const auto* p = inner->proxy();
  if (!p) return nullptr;
  if (const auto* s = p->socks_source()) {
    using K = socks::Error::Kind;
    if (s->kind() == K::NoAcceptableAuthMethods || s->kind() == K::PasswordAuthFailure) return inner;
  }
  if (const auto* h = p->http_source()) {
    if (h->kind() == qnproxy::error::HttpError::Kind::HttpCodeNot200 &&
        (h->status() == 401 || h->status() == 403 || h->status() == 407))
      return inner;
  }
  return nullptr;
}

}  // namespace qnconnector::error
