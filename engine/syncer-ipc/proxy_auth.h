#pragma once
// The proxy authentication handler: the receiving end of an operation's token
// request queue, behind an async lock that admits one get_auth_token at a time.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "handlers.h"
#include "infra/sync/semaphore.h"
#include "qnproxy/token.h"

namespace syncer_ipc::types {

class ProxyAuthHandler {
 public:
  explicit ProxyAuthHandler(qnproxy::TokenReceiver rx) : rx_(std::move(rx)) {}
  static std::shared_ptr<ProxyAuthHandler> new_(qnproxy::TokenReceiver rx) {
    return std::make_shared<ProxyAuthHandler>(std::move(rx));
  }

  // The next token request; 100001 "ProxyAuthToken Channel dropped." once every sender is gone.
  boost::asio::awaitable<HandlerResult> get_auth_token();
  // Hands the answer to the waiting connection (a WARN when it stopped waiting).
  static HandlerResult set_auth_token(qnproxy::ProxyAuthToken& token, std::string cookie, std::string response_token,
                                      std::string gssapi_token);

 private:
  infra::sync::Semaphore lock_{1};
  qnproxy::TokenReceiver rx_;
};

}  // namespace syncer_ipc::types

// The C handle: one share of the handler.
struct ProxyAuthHandler {
  syncer_ipc::ProxyAuthHandlerRef ref;
};
