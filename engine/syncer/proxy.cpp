#include "syncer/proxy.h"

#include <algorithm>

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
