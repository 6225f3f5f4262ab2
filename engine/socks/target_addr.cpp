#include "socks/target_addr.h"

#include "infra/debugfmt.h"

namespace socks {

std::string TargetAddr::debug() const {
  if (is_ip()) return "Ip(" + ip().to_string() + ")";
  return infra::debugfmt::Tuple("Domain").field(domain().name).field(static_cast<unsigned>(domain().port)).finish();
}

infra::Expected<TargetAddr, Error> into_target_addr(std::string_view text) {
  if (auto sa = infra::net::SocketAddr::parse(text)) return TargetAddr(*sa);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return infra::unexpected(Error::invalid_target_address(text::kInvalidAddressFormat));
  std::string_view port = text.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  const auto p = infra::net::parse_decimal(port, UINT16_MAX);
  if (!p) return infra::unexpected(Error::invalid_target_address(text::kInvalidAddressFormat));
  const std::string_view name = text.substr(0, colon);
  if (name.size() > 255) return infra::unexpected(Error::invalid_target_address(text::kOverlongDomain));
  return TargetAddr(DomainTarget{std::string(name), static_cast<uint16_t>(*p)});
}

}  // namespace socks
