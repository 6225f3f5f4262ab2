#include "qnproxy/proxy.h"

#include "infra/debugfmt.h"

namespace qnproxy {

std::string ProxyInfo::debug() const {
  using infra::debugfmt::Raw;
  return infra::debugfmt::Record("ProxyInfo")
      .field("address", address)
      .field("user_name", Raw{std::string(qnspec::SecretString::debug())})
      .field("password", Raw{std::string(qnspec::SecretString::debug())})
      .field("is_auth", is_auth)
      .finish();
}

std::optional<TargetAddr> Proxy::addr() const {
  if (auto* p = socks4()) return p->addr;
  if (auto* p = socks5()) return p->addr;
  if (auto* p = http()) return p->addr;
  return std::nullopt;
}

std::string Proxy::debug() const {
  const auto with_info = [](const char* type, const TargetAddr& a, const ProxyInfo& info, bool token) {
    return std::string("(Type: ") + type + ", Address: " + a.to_string() + ", proxyinfo: " + info.debug() +
           ", token_auth_supported: " + (token ? "true" : "false") + ")";
  };
  if (auto* p = socks4())
    return "(Type: Socks4, Address: " + p->addr.to_string() + ", User: " + std::string(qnspec::SecretString::display()) + ")";
  if (auto* p = socks5()) return with_info("Socks5", p->addr, p->proxyinfo, p->token_sender.has_value());
  if (auto* p = http()) return with_info("Http", p->addr, p->proxyinfo, p->token_sender.has_value());
  return "None";
}

}  // namespace qnproxy
