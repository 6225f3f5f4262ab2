// The proxy parameter record that requests carry sealed.
#pragma once

#include <string>

#include "kit/fields.h"
#include "kit/slice.h"

namespace proxyutil {

struct ProxyConfig {
  std::string ProxyType;  // as the desktop client names it
  std::string ProxyAddress;
  std::string ProxyUserName;
  std::string ProxyPassword;  // a secret: print it as "<Secret>", never in the clear
  bool ProxyAuth = false;

  static constexpr const char* kKitName = "ProxyConfig";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(ProxyConfig, ProxyType).Json("proxyType"),
                       KIT_FIELD(ProxyConfig, ProxyAddress).Json("proxyAddress"),
                       KIT_FIELD(ProxyConfig, ProxyUserName).Json("proxyUserName"),
                       KIT_FIELD(ProxyConfig, ProxyPassword).Json("proxyPassword"),
                       KIT_FIELD(ProxyConfig, ProxyAuth).Json("proxyAuth"));
  }
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

struct ProxyParams {
  kit::Slice<ProxyConfig> Proxies;
  std::string ClientAPIServerURL;  // base address of the desktop client's API server

  static constexpr const char* kKitName = "ProxyParams";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(ProxyParams, Proxies).Json("proxies"),
                       KIT_FIELD(ProxyParams, ClientAPIServerURL).Json("clientAPIServerURL"));
  }
  friend bool operator==(const ProxyParams&, const ProxyParams&) = default;
};

}  // namespace proxyutil
