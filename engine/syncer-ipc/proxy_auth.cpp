#include "proxy_auth.h"

#include "infra/debugfmt.h"
#include "infra/logger.h"

namespace syncer_ipc::types {

namespace {
constexpr std::string_view kTarget = "syncer_ipc::types";
}

boost::asio::awaitable<HandlerResult> ProxyAuthHandler::get_auth_token() {
  VLOG_DEBUG(kTarget).field("op", "get_auth_token");
  auto permit = co_await lock_.acquire(1);
  auto next = co_await rx_.recv();
  permit.reset();
  if (!next) co_return infra::unexpected(syncer::error::Error::unknown("ProxyAuthToken Channel dropped."));
  auto& t = *next;
  VLOG_DEBUG(kTarget)
      .message("address: " + infra::debugfmt::quoted(t.get_address()) +
               ", token_type: " + infra::debugfmt::quoted(t.get_tokentype()))
      .field("op", "get_auth_token");
  rsp::GetProxyAuthToken r{t.get_tokentype(), t.get_challenge(), t.get_cookie(), t.get_address(), nullptr};
  r.token = std::make_shared<qnproxy::ProxyAuthToken>(std::move(t));
  co_return IpcCmdRsp{std::move(r)};
}

HandlerResult ProxyAuthHandler::set_auth_token(qnproxy::ProxyAuthToken& token, std::string cookie,
                                               std::string response_token, std::string gssapi_token) {
  // The cookie is a credential of the handshake: it is never printed.
  VLOG_DEBUG(kTarget)
      .message("address: " + infra::debugfmt::quoted(token.get_address()) + ", cookie: \"SecretString\"")
      .field("op", "set_auth_token");
  token.send_back_token_and_cookie(std::move(cookie), std::move(response_token), std::move(gssapi_token));
  return IpcCmdRsp{rsp::SetProxyAuthToken{}};
}

}  // namespace syncer_ipc::types

namespace syncer_ipc {

boost::asio::awaitable<HandlerResult> handle(cmd::GetProxyAuthToken c) {
  if (!c.handler) co_return infra::unexpected(syncer::error::Error::unknown("ProxyAuthToken Channel dropped."));
  co_return co_await c.handler->get_auth_token();
}

boost::asio::awaitable<HandlerResult> handle(cmd::SetProxyAuthToken c) {
  if (!c.token) co_return IpcCmdRsp{rsp::SetProxyAuthToken{}};
  co_return types::ProxyAuthHandler::set_auth_token(*c.token, std::move(c.cookie), std::move(c.response_token),
                                                    std::move(c.gssapi_token));
}

}  // namespace syncer_ipc
