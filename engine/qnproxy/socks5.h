#pragma once
// The SOCKS5 branch of the dispatch and its GSSAPI authenticator, which asks the
// embedding service for both GSSAPI messages with one KRBNegotiate token request.

#include <cstdint>
#include <optional>
#include <string>

#include "qnproxy/error.h"
#include "qnproxy/proxy.h"
#include "qnproxy/token.h"
#include "socks/socks5.h"

namespace qnproxy::socks5 {

class GssapiAuth : public socks::GssapiAuthentication {
 public:
  GssapiAuth(std::string address, TokenSender sender, uint64_t req_id)
      : address_(std::move(address)), token_sender_(std::move(sender)), req_id_(req_id) {}

  boost::asio::awaitable<infra::Expected<socks::Bytes, socks::Error>> get_security_context(
      std::optional<socks::Bytes> input) override;
  boost::asio::awaitable<infra::Expected<socks::Bytes, socks::Error>> get_protection_level() override;

 private:
  std::string address_;
  std::optional<socks::Bytes> gssapi_token_;
  TokenSender token_sender_;
  uint64_t req_id_;
};

// The five rules: is_auth -> password; token sender and credentials -> GSSAPI or
// password; token sender -> GSSAPI; credentials -> password; else no authentication.
boost::asio::awaitable<infra::Status<error::Error>> connect(boost::asio::ip::tcp::socket& socket,
                                                           const Proxy::Socks5& proxy, const TargetAddr& target,
                                                           uint64_t req_id);

}  // namespace qnproxy::socks5
