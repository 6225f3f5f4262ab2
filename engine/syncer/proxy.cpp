#include "syncer/proxy.h"

#include <algorithm>
#include <cctype>

#include "infra/debugfmt.h"
#include "infra/logger.h"

namespace syncer {

namespace {
constexpr std::string_view kTarget = "syncer";
const infra::debugfmt::Raw kSecret{"\"SecretString\""};
}  // namespace

std::string ProxyInfo::debug() const {
  return infra::debugfmt::Record("ProxyInfo")
      .field("proxy_type", proxy_type)
      .field("address", address)
      .field("user_name", kSecret)
      .field("password", kSecret)
      .field("is_auth", is_auth)
      .finish();
}

qnproxy::ProxyInfo ProxyInfo::get_qn_proxy_info() const { return qnproxy::ProxyInfo{address, user_name, password, is_auth}; }

infra::Expected<std::vector<qnproxy::Proxy>, error::Error> Proxy::get_qnproxy_list() const {
  std::vector<qnproxy::Proxy> out;
  if (proxy_list_.empty()) {
    out.emplace_back(qnproxy::Proxy::None{});
    return out;
  }
  for (const auto& p : proxy_list_) {
    auto target = qnproxy::TargetAddr::from_str(p.address);
    if (!target) {
      VLOG_WARN(kTarget).message("Failed to convert address to TargetAddr " + p.address + ", Err = " +
                                 target.error().to_string());
      continue;
    }
    std::string type = p.proxy_type;
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type == "http") {
      out.emplace_back(qnproxy::Proxy::Http{token_auth_sender_, std::move(*target), p.get_qn_proxy_info()});
    } else if (type == "socks4") {
      out.emplace_back(qnproxy::Proxy::Socks4{std::move(*target), p.user_name});
    } else if (type == "socks5") {
      out.emplace_back(qnproxy::Proxy::Socks5{token_auth_sender_, std::move(*target), p.get_qn_proxy_info()});
    } else {
      VLOG_WARN(kTarget).message("Failed to identify proxyType " + type);
    }
  }
  if (allow_without_proxy_) {
    out.emplace_back(qnproxy::Proxy::None{});
    return out;
  }
  if (!out.empty()) return out;
  VLOG_ERROR(kTarget)
      .message("Failed to use any provided proxy and operation without_proxy disabled.")
      .field("op", "get_qnproxy_list");
  error::Error e(error::ErrorKind::Tag::ProxyTypeNotSupported);
  e.set_abort_hint();
  return infra::unexpected(std::move(e));
}

qnproxy::TokenReceiver Proxy::set_token_auth_supported() {
  VLOG_INFO(kTarget).field("op", "set_token_auth_supported");
  if (token_auth_sender_) {
    VLOG_ERROR(kTarget)
        .message("Unexpectedly token_auth_sender already set")
        .field("op", "set_token_auth_supported");
  }
  auto [tx, rx] = qnproxy::token_channel();
  token_auth_sender_ = std::move(tx);
  return std::move(rx);
}

void Proxy::wipe_secrets() {
  for (auto& p : proxy_list_) {
    for (auto* s : {&p.user_name.expose_mut(), &p.password.expose_mut()}) {
      std::fill(s->begin(), s->end(), '\0');
      s->clear();
    }
  }
}

std::string Proxy::debug() const {
  return infra::debugfmt::Record("Proxy")
      .field("proxy_list", proxy_list_)
      .field("allow_without_proxy", allow_without_proxy_)
      .field("token_auth_sender",
             token_auth_sender_ ? infra::debugfmt::Raw{"Some(Sender)"} : infra::debugfmt::Raw{"None"})
      .finish();
}

}  // namespace syncer
