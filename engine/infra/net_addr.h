#pragma once
// IP addresses and socket addresses as plain values (no socket headers here), with
// the standard text forms: dotted quad without leading zeros, IPv6 in the
// canonical compressed form of RFC 5952 (our own writer: glibc's inet_ntop writes
// ::102:304 as ::1.2.3.4), and socket addresses as a.b.c.d:port or [v6%scope]:port.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace infra::net {

class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(std::array<uint8_t, 4> b);
  static IpAddr v6(std::array<uint8_t, 16> b);
  // A bare address: dotted quad (no leading zeros) or IPv6 without brackets or zone.
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // The first 4 (IPv4) or all 16 bytes, network order.
  const std::array<uint8_t, 16>& bytes() const { return b_; }
  // Standard text form; IPv6 per RFC 5952 (an IPv4-mapped address as ::ffff:a.b.c.d).
  std::string to_string() const;

  bool operator==(const IpAddr&) const = default;

 private:
  bool v6_ = false;
  std::array<uint8_t, 16> b_{};
};

class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(IpAddr ip, uint16_t port, uint32_t flowinfo = 0, uint32_t scope_id = 0)
      : ip_(ip), port_(port), flowinfo_(flowinfo), scope_id_(scope_id) {}
  // a.b.c.d:port or [v6]:port / [v6%scope]:port; the port is decimal (leading zeros allowed).
  static std::optional<SocketAddr> parse(std::string_view text);
  // From a sockaddr_in or sockaddr_in6; none for other families.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);

  const IpAddr& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  uint32_t flowinfo() const { return flowinfo_; }
  uint32_t scope_id() const { return scope_id_; }
  bool is_v4() const { return ip_.is_v4(); }
  void set_port(uint16_t p) { port_ = p; }

  // Fills a sockaddr_storage-sized buffer; returns the length used.
  unsigned to_sockaddr(void* storage, unsigned storage_len) const;
  // a.b.c.d:port or [v6]:port, with %scope inside the brackets when non-zero.
  std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;

 private:
  IpAddr ip_;
  uint16_t port_ = 0;
  uint32_t flowinfo_ = 0;
  uint32_t scope_id_ = 0;
};

// Digits only, with the value at most `max`; leading zeros allowed.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max);

}  // namespace infra::net
