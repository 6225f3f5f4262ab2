#pragma once
// Where a connection goes: a proxy's address or a tunnel's target.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "infra/expected.h"
#include "infra/net_addr.h"
#include "qnproxy/error.h"

namespace qnproxy {

class TargetAddr {
 public:
  struct Domain {
    std::string host;  // no colon; may be empty
    uint16_t port = 0;
    bool operator==(const Domain&) const = default;
  };

  explicit TargetAddr(infra::net::SocketAddr ip) : v_(ip) {}
  explicit TargetAddr(Domain d) : v_(std::move(d)) {}

  // A socket address in standard notation (Ip), else exactly one colon with a port of
  // optional "+" and decimal digits up to 65535 (Domain); InvalidTarget with the whole
  // text otherwise.
  static infra::Expected<TargetAddr, error::Error> from_str(std::string_view text);

  bool is_ip() const { return std::holds_alternative<infra::net::SocketAddr>(v_); }
  const infra::net::SocketAddr& ip() const { return std::get<infra::net::SocketAddr>(v_); }
  const Domain& domain() const { return std::get<Domain>(v_); }

  // Host text (IPv6 without brackets or scope) and port.
  std::pair<std::string, uint16_t> host_port() const;
  // host:port, a.b.c.d:port or [v6]:port.
  std::string to_string() const;
  // Ip(10.1.2.3:8080) / Domain("name", 3128).
  std::string debug() const;

  bool operator==(const TargetAddr&) const = default;

 private:
  std::variant<infra::net::SocketAddr, Domain> v_;
};

}  // namespace qnproxy
