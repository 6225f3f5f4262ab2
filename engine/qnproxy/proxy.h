#pragma once
// One entry of a connection's ordered proxy list.

#include <optional>
#include <string>
#include <variant>

#include "qnproxy/target_addr.h"
#include "qnproxy/token.h"
#include "qnspec/secret_string.h"

namespace qnproxy {

// An HTTP or SOCKS5 proxy's description.
struct ProxyInfo {
  std::string address;             // as configured (host:port); also sent in token requests
  qnspec::SecretString user_name;  // Basic (HTTP) or RFC 1929 (SOCKS5) user; may be empty
  qnspec::SecretString password;   // may be empty
  bool is_auth = false;            // send the credentials in the first exchange

  // ProxyInfo { address: "..", user_name: "SecretString", password: "SecretString", is_auth: .. }
  std::string debug() const;
};

class Proxy {
 public:
  struct Socks4 {
    TargetAddr addr;
    qnspec::SecretString user;  // the SOCKS4 user id
  };
  struct Socks5 {
    std::optional<TokenSender> token_sender;
    TargetAddr addr;
    ProxyInfo proxyinfo;
  };
  struct Http {
    std::optional<TokenSender> token_sender;
    TargetAddr addr;
    ProxyInfo proxyinfo;
  };
  struct None {};

  Proxy() : v_(None{}) {}
  Proxy(Socks4 p) : v_(std::move(p)) {}
  Proxy(Socks5 p) : v_(std::move(p)) {}
  Proxy(Http p) : v_(std::move(p)) {}
  Proxy(None p) : v_(p) {}

  const Socks4* socks4() const { return std::get_if<Socks4>(&v_); }
  const Socks5* socks5() const { return std::get_if<Socks5>(&v_); }
  const Http* http() const { return std::get_if<Http>(&v_); }
  bool is_none() const { return std::holds_alternative<None>(v_); }

  // A copy of the proxy's address; none for the direct entry.
  std::optional<TargetAddr> addr() const;
  // (Type: Http, Address: a:1, proxyinfo: ProxyInfo { .. }, token_auth_supported: false), or None.
  std::string debug() const;
  std::string to_string() const { return debug(); }

 private:
  std::variant<Socks4, Socks5, Http, None> v_;
};

}  // namespace qnproxy
