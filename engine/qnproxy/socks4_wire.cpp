#include "qnproxy/socks4.h"

namespace qnproxy::socks4 {

using error::Error;
using infra::io::ErrorKind;

infra::Expected<std::vector<uint8_t>, Error> write_socks_request(const TargetAddr& target, std::string_view user) {
  if (target.is_ip() && target.ip().ip().is_v6())
    return infra::unexpected(Error::io(infra::io::Error::custom(ErrorKind::InvalidInput, "SOCKS4 does not support IPv6")));
  if (user.find('\0') != std::string_view::npos)
    return infra::unexpected(Error::io(infra::io::Error::custom(ErrorKind::InvalidInput, "SOCKS4 user id holds NUL")));
  const auto [host, port] = target.host_port();
  std::vector<uint8_t> b{0x04, 0x01, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
  if (target.is_ip()) {
    const auto& ip = target.ip().ip().bytes();
    b.insert(b.end(), ip.begin(), ip.begin() + 4);
    b.insert(b.end(), user.begin(), user.end());
    b.push_back(0x00);
  } else {
    if (host.find('\0') != std::string::npos)
      return infra::unexpected(Error::io(infra::io::Error::custom(ErrorKind::InvalidInput, "target host holds NUL")));
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x01});
    b.insert(b.end(), user.begin(), user.end());
    b.push_back(0x00);
    b.insert(b.end(), host.begin(), host.end());
    b.push_back(0x00);
  }
  return b;
}

infra::Status<Error> check_reply(uint8_t version, uint8_t code) {
  if (version != 0x00)
    return infra::unexpected(
        Error::io(infra::io::Error::custom(ErrorKind::InvalidData, "invalid version of reply code")));
  switch (code) {
    case 90: return infra::Unit{};
    case 91: return infra::unexpected(Error::socks4_rejected(code));
    case 92: return infra::unexpected(Error::socks4_identd(code));
    case 93: return infra::unexpected(Error::socks4_user_id(code));
    default: return infra::unexpected(Error::socks4_invalid_code(code));
  }
}

}  // namespace qnproxy::socks4
