#pragma once
// The connection layer's one error type, and the two questions the REST client asks
// of it: does the failure show that the network interface became unusable, and is
// it a rejected proxy authentication.

#include <string>
#include <string_view>
#include <variant>

#include "infra/io_error.h"
#include "qnconnector/http_error.h"
#include "qnconnector/ssl_error.h"
#include "qnproxy/error.h"

namespace qnconnector::error {

// The time-out marker: no data, one fixed text.
struct Elapsed {
  static constexpr std::string_view kText = "deadline has elapsed";
  std::string to_string() const { return std::string(kText); }
  // The text in double quotes.
  std::string debug() const { return "\"" + std::string(kText) + "\""; }
};

class Error {
 public:
  enum class Kind { IO, Proxy, OpenSSLStack, SSL, HttpTransport, Timeout, InvalidTarget, TargetNotReachable };

  Error(infra::io::Error e) : kind_(Kind::IO), v_(std::move(e)) {}
  Error(qnproxy::error::Error e) : kind_(Kind::Proxy), v_(std::move(e)) {}
  Error(ssl::ErrorStack e) : kind_(Kind::OpenSSLStack), v_(std::move(e)) {}
  Error(ssl::Error e) : kind_(Kind::SSL), v_(std::move(e)) {}
  Error(client::Error e) : kind_(Kind::HttpTransport), v_(std::move(e)) {}
  Error(Elapsed) : kind_(Kind::Timeout), v_(Elapsed{}) {}
  static Error invalid_target(std::string t) { return Error(Kind::InvalidTarget, std::move(t)); }
  static Error target_not_reachable(std::string t) { return Error(Kind::TargetNotReachable, std::move(t)); }
  static Error timeout() { return Error(Elapsed{}); }

  Kind kind() const { return kind_; }
  const infra::io::Error* io() const { return std::get_if<infra::io::Error>(&v_); }
  const qnproxy::error::Error* proxy() const { return std::get_if<qnproxy::error::Error>(&v_); }
  const ssl::ErrorStack* openssl_stack() const { return std::get_if<ssl::ErrorStack>(&v_); }
  const ssl::Error* ssl() const { return std::get_if<ssl::Error>(&v_); }
  const client::Error* http_transport() const { return std::get_if<client::Error>(&v_); }
  const std::string* text() const { return std::get_if<std::string>(&v_); }

  // Display text of the cause (`source`): the payload of IO, Proxy, HttpTransport and
  // Timeout, the TLS error's inner cause for SSL; none otherwise.
  std::optional<std::string> source_text() const;

  std::string to_string() const;
  // Variant name and the payload's debug form in parentheses.
  std::string debug() const;

  // TargetNotReachable always; IO and HttpTransport by their diagnostic text; others never.
  bool warrants_interface_replace() const;
  // The connection-layer error inside an HttpTransport error when it is a rejected
  // proxy authentication (SOCKS5 NoAcceptableAuthMethods / PasswordAuthFailure, HTTP
  // proxy status 401, 403 or 407); null otherwise.
  const Error* proxy_auth_fail_error() const;

 private:
  Error(Kind k, std::string t) : kind_(k), v_(std::move(t)) {}
  Kind kind_;
  std::variant<infra::io::Error, qnproxy::error::Error, ssl::ErrorStack, ssl::Error, client::Error, Elapsed, std::string> v_;
};

// Lower-cases the message (full Unicode) and looks for "brokenpipe", "networkunreachable",
// "hostunreachable", "addrnotavailable", "no route to host" or "network is unreachable".
bool transport_error_message_warrants_interface_replace(std::string_view message);
// The connect kind always; otherwise the diagnostic (debug) text decides.
bool http_warrants_interface_replace(const client::Error& e);

}  // namespace qnconnector::error
