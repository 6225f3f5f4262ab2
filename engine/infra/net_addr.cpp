#include "infra/net_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace infra::net {

std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

IpAddr IpAddr::v4(std::array<uint8_t, 4> b) {
  IpAddr a;
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::v6(std::array<uint8_t, 16> b) {
  IpAddr a;
  a.v6_ = true;
  a.b_ = b;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton wants a NUL-terminated string and rejects embedded NULs implicitly.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<uint8_t, 16> b{};
  if (s.find(':') == std::string::npos) {
    // glibc's inet_pton accepts exactly four decimal octets without leading zeros.
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
    return v4({b[0], b[1], b[2], b[3]});
  }
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  return v6(b);
}

namespace {
std::string v4_text(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string v6_text(const std::array<uint8_t, 16>& b) {
  static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), mapped_prefix, 12) == 0) return "::ffff:" + v4_text(b.data() + 12);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero fields becomes "::"; the first wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (g[i] >> shift) & 0xf;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  }
  return out;
}
}  // namespace

std::string IpAddr::to_string() const { return v6_ ? v6_text(b_) : v4_text(b_.data()); }

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inner = text.substr(1, close - 1);
    uint32_t scope = 0;
    if (const auto pct = inner.find('%'); pct != std::string_view::npos) {
      auto s = parse_decimal(inner.substr(pct + 1), UINT32_MAX);
      if (!s) return std::nullopt;
      scope = static_cast<uint32_t>(*s);
      inner = inner.substr(0, pct);
    }
    auto ip = IpAddr::parse(inner);
    if (!ip || !ip->is_v6()) return std::nullopt;
    auto port = parse_decimal(text.substr(close + 2), UINT16_MAX);
    if (!port) return std::nullopt;
    return SocketAddr(*ip, static_cast<uint16_t>(*port), 0, scope);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::parse(text.substr(0, colon));
  if (!ip || !ip->is_v4()) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), UINT16_MAX);
  if (!port) return std::nullopt;
  return SocketAddr(*ip, static_cast<uint16_t>(*port));
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return SocketAddr(IpAddr::v4(b), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return SocketAddr(IpAddr::v6(b), ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  return std::nullopt;
}

unsigned SocketAddr::to_sockaddr(void* storage, unsigned storage_len) const {
  if (ip_.is_v4()) {
    if (storage_len < sizeof(sockaddr_in)) return 0;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip_.bytes().data(), 4);
    std::memcpy(storage, &in, sizeof in);
    return sizeof in;
  }
  if (storage_len < sizeof(sockaddr_in6)) return 0;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = htonl(flowinfo_);
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&in6.sin6_addr, ip_.bytes().data(), 16);
  std::memcpy(storage, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddr::to_string() const {
  if (ip_.is_v4()) return ip_.to_string() + ":" + std::to_string(port_);
  std::string out = "[" + ip_.to_string();
  if (scope_id_ != 0) out += "%" + std::to_string(scope_id_);
  return out + "]:" + std::to_string(port_);
}

}  // namespace infra::net
