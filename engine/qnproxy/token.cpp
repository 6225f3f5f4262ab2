#include "qnproxy/token.h"

#include "infra/logger.h"

namespace qnproxy {

std::string Tokentype::to_string() const {
  switch (kind_) {
    case Kind::NTLMNegotiate: return "NTLMNegotiate";
    case Kind::NTLMChallenge: return "NTLMChallenge";
    case Kind::KRBNegotiate: return "KRBNegotiate";
    case Kind::KRBChallenge: return "KRBChallenge";
  }
  return {};
}

std::pair<ProxyAuthToken, TokenReplyReceiver> ProxyAuthToken::make(Tokentype tokentype, std::string address) {
  auto [tx, rx] = infra::sync::oneshot::channel<ProxyAuthTokenRsp>();
  return {ProxyAuthToken(std::move(tokentype), std::move(address), std::move(tx)), std::move(rx)};
}

void ProxyAuthToken::send_back_token_and_cookie(std::string cookie, std::string response_token,
                                                std::string gssapi_token) {
  ProxyAuthTokenRsp rsp{std::move(cookie), std::move(response_token), std::move(gssapi_token)};
  std::optional<TokenReplySender> reply = std::move(reply_);
  reply_.reset();
  if (!reply || !reply->send(std::move(rsp))) {
    VLOG_WARN("qnproxy").message("Issue sending the agent token to Client");
  }
}

std::pair<TokenSender, TokenReceiver> token_channel() {
  return infra::sync::mpsc::channel<ProxyAuthToken>(kTokenChannelCapacity);
}

boost::asio::awaitable<infra::Expected<ProxyAuthTokenRsp, TokenRequestError>> request_token(
    const TokenSender& sender, Tokentype tokentype, std::string address) {
  auto [reply_tx, reply_rx] = infra::sync::oneshot::channel<ProxyAuthTokenRsp>();
  TokenReplyReceiver rx = std::move(reply_rx);
  TokenSender tx = sender;  // our own clone, released with this frame when abandoned
  auto sent = co_await tx.send(ProxyAuthToken(std::move(tokentype), std::move(address), std::move(reply_tx)));
  if (!sent) co_return infra::unexpected(TokenRequestError::SendFailed);
  auto rsp = co_await rx.recv();
  if (!rsp) co_return infra::unexpected(TokenRequestError::ReplyDropped);
  co_return std::move(*rsp);
}

}  // namespace qnproxy
