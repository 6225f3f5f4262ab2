#include "socks/wire.h"

#include "unicode/unicode.h"

namespace socks::wire {

Bytes greeting(AuthKind kind) {
  switch (kind) {
    case AuthKind::None: return {0x05, 0x01, kMethodNone};
    case AuthKind::Password: return {0x05, 0x02, kMethodNone, kMethodPassword};
    case AuthKind::Gssapi: return {0x05, 0x02, kMethodNone, kMethodGssapi};
    case AuthKind::GssapiOrPassword: return {0x05, 0x03, kMethodNone, kMethodGssapi, kMethodPassword};
  }
  return {};
}

infra::Expected<uint8_t, Error> method_choice(std::span<const uint8_t, 2> r) {
  if (r[0] != 0x05) return infra::unexpected(Error(Error::Kind::InvalidResponseVersion));
  return r[1];
}

Bytes password_request(std::string_view user, std::string_view password) {
  Bytes b;
  b.reserve(3 + user.size() + password.size());
  b.push_back(0x01);
  b.push_back(static_cast<uint8_t>(user.size()));
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}

infra::Status<Error> password_reply(std::span<const uint8_t, 2> r) {
  if (r[0] != 0x01) return infra::unexpected(Error(Error::Kind::InvalidResponseVersion));
  if (r[1] != 0x00) return infra::unexpected(Error::password_auth_failure(r[1]));
  return infra::Unit{};
}

Bytes connect_request(uint8_t cmd, const TargetAddr& target) {
  Bytes b{0x05, cmd, 0x00};
  uint16_t port = 0;
  if (target.is_ip()) {
    const auto& ip = target.ip().ip();
    b.push_back(ip.is_v4() ? 0x01 : 0x04);
    b.insert(b.end(), ip.bytes().begin(), ip.bytes().begin() + (ip.is_v4() ? 4 : 16));
    port = target.ip().port();
  } else {
    const auto& d = target.domain();
    b.push_back(0x03);
    b.push_back(static_cast<uint8_t>(d.name.size()));
    b.insert(b.end(), d.name.begin(), d.name.end());
    port = d.port;
  }
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port & 0xff));
  return b;
}

infra::Expected<uint8_t, Error> reply_header(std::span<const uint8_t, 4> h) {
  using K = Error::Kind;
  if (h[0] != 0x05) return infra::unexpected(Error(K::InvalidResponseVersion));
  if (h[2] != 0x00) return infra::unexpected(Error(K::InvalidReservedByte));
  switch (h[1]) {
    case 0x00: break;
    case 0x01: return infra::unexpected(Error(K::GeneralSocksServerFailure));
    case 0x02: return infra::unexpected(Error(K::ConnectionNotAllowedByRuleset));
    case 0x03: return infra::unexpected(Error(K::NetworkUnreachable));
    case 0x04: return infra::unexpected(Error(K::HostUnreachable));
    case 0x05: return infra::unexpected(Error(K::ConnectionRefused));
    case 0x06: return infra::unexpected(Error(K::TtlExpired));
    case 0x07: return infra::unexpected(Error(K::CommandNotSupported));
    case 0x08: return infra::unexpected(Error(K::AddressTypeNotSupported));
    default: return infra::unexpected(Error(K::UnknownAuthMethod));
  }
  if (h[3] != 0x01 && h[3] != 0x03 && h[3] != 0x04) return infra::unexpected(Error(K::UnknownAddressType));
  return h[3];
}

size_t reply_tail_len(uint8_t atyp, uint8_t name_len) {
  switch (atyp) {
    case 0x01: return 6;
    case 0x04: return 18;
    default: return static_cast<size_t>(name_len) + 2;
  }
}

infra::Expected<TargetAddr, Error> bound_addr(uint8_t atyp, std::span<const uint8_t> t) {
  const auto port_at = [&](size_t i) { return static_cast<uint16_t>(t[i] << 8 | t[i + 1]); };
  if (atyp == 0x01 && t.size() == 6) {
    return TargetAddr(infra::net::SocketAddr(infra::net::IpAddr::v4({t[0], t[1], t[2], t[3]}), port_at(4)));
  }
  if (atyp == 0x04 && t.size() == 18) {
    std::array<uint8_t, 16> a;
    std::copy(t.begin(), t.begin() + 16, a.begin());
    return TargetAddr(infra::net::SocketAddr(infra::net::IpAddr::v6(a), port_at(16)));
  }
  if (atyp == 0x03 && !t.empty() && t.size() == static_cast<size_t>(t[0]) + 3) {
    const std::string_view name(reinterpret_cast<const char*>(t.data() + 1), t[0]);
    if (!unicode::is_valid_utf8(name)) return infra::unexpected(Error::invalid_target_address(text::kNotUtf8));
    return TargetAddr(DomainTarget{std::string(name), port_at(1 + t[0])});
  }
  return infra::unexpected(Error(Error::Kind::UnknownAddressType));
}

infra::Expected<Bytes, Error> gssapi_message(uint8_t type, std::span<const uint8_t> token,
                                             std::string_view too_large_text) {
  if (token.size() > kMaxGssapiToken) return infra::unexpected(Error::invalid_auth_values(too_large_text));
  Bytes b{0x01, type, static_cast<uint8_t>(token.size() >> 8), static_cast<uint8_t>(token.size() & 0xff)};
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

}  // namespace socks::wire
