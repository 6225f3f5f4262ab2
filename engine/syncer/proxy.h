#pragma once
// The proxies the service configured for one operation, and the token-request
// queue through which the connection layer asks the service for NTLM or Kerberos
// tokens. User names and passwords print only as SecretString.

#include <optional>
#include <string>
#include <vector>

#include "infra/expected.h"
#include "qnproxy/proxy.h"
#include "qnproxy/token.h"
#include "syncer/error.h"
#include "qnspec/secret_string.h"

namespace syncer {

struct ProxyInfo {
  std::string proxy_type;  // "http", "socks4" or "socks5", any letter case
  std::string address;     // host and port
  qnspec::SecretString user_name;
  qnspec::SecretString password;
  bool is_auth = false;

  // The connection layer's credentials record.
  qnproxy::ProxyInfo get_qn_proxy_info() const;

  // ProxyInfo { proxy_type: "http", address: "..", user_name: "SecretString", password: "SecretString", is_auth: false }
  std::string debug() const;
};

class Proxy {
 public:
  void add_proxyinfo(ProxyInfo info) { proxy_list_.push_back(std::move(info)); }
  // A new token queue (room for 100); its sender replaces any earlier one, whose
  // queue closes once no other copy of that sender is left.
  qnproxy::TokenReceiver set_token_auth_supported();
  void set_allow_without_proxy() { allow_without_proxy_ = true; }

  const std::vector<ProxyInfo>& proxy_list() const { return proxy_list_; }
  const std::optional<qnproxy::TokenSender>& token_auth_sender() const { return token_auth_sender_; }
  bool allow_without_proxy() const { return allow_without_proxy_; }
  // The connection layer's ordered proxy list: a proxy whose address does not parse
  // or whose type is unknown is skipped (WARN); None last when a direct connection
  // is allowed, or alone when no proxy is configured. No usable proxy and no direct
  // fallback: ProxyTypeNotSupported (100039) with the abort hint.
  infra::Expected<std::vector<qnproxy::Proxy>, error::Error> get_qnproxy_list() const;

  // Overwrites the user names and passwords before they are released.
  void wipe_secrets();
  // Drops this copy's share of the token sender.
  void drop_token_sender() { token_auth_sender_.reset(); }

  // Proxy { proxy_list: [..], allow_without_proxy: false, token_auth_sender: None|Some(..) }
  std::string debug() const;

 private:
  std::vector<ProxyInfo> proxy_list_;
  std::optional<qnproxy::TokenSender> token_auth_sender_;
  bool allow_without_proxy_ = false;
};

}  // namespace syncer
