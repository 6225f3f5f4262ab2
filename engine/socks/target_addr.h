#pragma once
// The target of a SOCKS CONNECT: an IP socket address or a name and a port.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "infra/expected.h"
#include "infra/net_addr.h"
#include "socks/error.h"

namespace socks {

struct DomainTarget {
  std::string name;  // at most 255 bytes; may be empty or hold colons
  uint16_t port = 0;
  bool operator==(const DomainTarget&) const = default;
};

class TargetAddr {
 public:
  explicit TargetAddr(infra::net::SocketAddr ip) : v_(ip) {}
  explicit TargetAddr(DomainTarget d) : v_(std::move(d)) {}

  bool is_ip() const { return std::holds_alternative<infra::net::SocketAddr>(v_); }
  const infra::net::SocketAddr& ip() const { return std::get<infra::net::SocketAddr>(v_); }
  const DomainTarget& domain() const { return std::get<DomainTarget>(v_); }
  uint16_t port() const { return is_ip() ? ip().port() : domain().port; }

  // Ip(127.0.0.1:1080) / Domain("name", 443).
  std::string debug() const;
  bool operator==(const TargetAddr&) const = default;

 private:
  std::variant<infra::net::SocketAddr, DomainTarget> v_;
};

// A socket address in standard notation, else a name split at the last colon with a
// port of optional "+" and decimal digits (at most 65535); the port is checked before
// the name's length (at most 255 bytes). Fails with InvalidTargetAddress.
infra::Expected<TargetAddr, Error> into_target_addr(std::string_view text);

}  // namespace socks
