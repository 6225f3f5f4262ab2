#include "qnproxy/target_addr.h"

#include "infra/debugfmt.h"

namespace qnproxy {

infra::Expected<TargetAddr, error::Error> TargetAddr::from_str(std::string_view text) {
  if (auto sa = infra::net::SocketAddr::parse(text)) return TargetAddr(*sa);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return infra::unexpected(error::Error::invalid_target(std::string(text)));
  std::string_view port = text.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  const auto p = infra::net::parse_decimal(port, UINT16_MAX);
  if (!p) return infra::unexpected(error::Error::invalid_target(std::string(text)));
  return TargetAddr(Domain{std::string(text.substr(0, colon)), static_cast<uint16_t>(*p)});
}

std::pair<std::string, uint16_t> TargetAddr::host_port() const {
  if (is_ip()) return {ip().ip().to_string(), ip().port()};
  return {domain().host, domain().port};
}

std::string TargetAddr::to_string() const {
  if (is_ip()) return ip().to_string();
  return domain().host + ":" + std::to_string(domain().port);
}

std::string TargetAddr::debug() const {
  if (is_ip()) return "Ip(" + ip().to_string() + ")";
  return infra::debugfmt::Tuple("Domain").field(domain().host).field(static_cast<unsigned>(domain().port)).finish();
}

}  // namespace qnproxy
