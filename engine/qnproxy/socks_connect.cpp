#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "infra/logger.h"
#include "qnproxy/base64.h"
#include "qnproxy/socks4.h"
#include "qnproxy/socks5.h"

namespace qnproxy {

namespace asio = boost::asio;
using error::Error;
using infra::unexpected;

namespace socks4 {

asio::awaitable<infra::Status<Error>> connect(asio::ip::tcp::socket& socket, const TargetAddr& target,
                                              std::string user) {
  auto req = write_socks_request(target, user);
  if (!req) co_return unexpected(std::move(req).error());
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(*req), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(Error::io(*socks::io_error_from(ec).source()));
  uint8_t head[2];
  co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(Error::io(*socks::io_error_from(ec).source()));
  if (auto ok = check_reply(head[0], head[1]); !ok) co_return ok;
  uint8_t rest[6];  // port and address, ignored
  co_await asio::async_read(socket, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(Error::io(*socks::io_error_from(ec).source()));
  co_return infra::Unit{};
}

}  // namespace socks4

namespace socks5 {

namespace {
constexpr const char* kTarget = "qnproxy::socks5";
}

asio::awaitable<infra::Expected<socks::Bytes, socks::Error>> GssapiAuth::get_security_context(
    std::optional<socks::Bytes> input) {
  const char* op = "get_security_context";
  const socks::Error unknown(socks::Error::Kind::UnknownError);
  if (input) {
    VLOG_ERROR(kTarget)
        .message("Renegotitaion of sec_context token is not supported in lumarc")
        .field("op", op)
        .field("req_id", req_id_);
    co_return unexpected(unknown);
  }
  auto [req, rx] = ProxyAuthToken::make(Tokentype::krb_negotiate(), address_);
  TokenReplyReceiver reply = std::move(rx);
  VLOG_DEBUG(kTarget).message("sending krb_negotiatetoken_req").field("op", op).field("req_id", req_id_);
  if (auto sent = co_await token_sender_.send(std::move(req)); !sent) {
    VLOG_ERROR(kTarget).message("Unable to write krb_negotiatetoken_req to ProxyAuthToken channel").field("op", op);
    co_return unexpected(unknown);
  }
  VLOG_DEBUG(kTarget).message("Sent krb_negotiatetoken_req").field("op", op).field("req_id", req_id_);
  auto rsp = co_await reply.recv();
  if (!rsp) {
    VLOG_ERROR(kTarget).message("Unable to recv krb_negotiatetoken from ProxyAuthToken channel");
    co_return unexpected(unknown);
  }
  VLOG_DEBUG(kTarget).message("Recieved krb_negotiatetoken_rsp").field("op", op).field("req_id", req_id_);
  auto ctx = base64::decode(rsp->response_token);
  if (!ctx) {
    VLOG_ERROR(kTarget).message("Unable to base64-decode krb_negotiatetoken, " + ctx.error()).field("op", op).field(
        "req_id", req_id_);
    co_return unexpected(unknown);
  }
  auto gss = base64::decode(rsp->gssapi_token);
  if (!gss) {
    VLOG_ERROR(kTarget).message("Unable to base64-decode gssapi_token, " + gss.error()).field("op", op).field(
        "req_id", req_id_);
    co_return unexpected(unknown);
  }
  gssapi_token_ = std::move(*gss);
  co_return std::move(*ctx);
}

asio::awaitable<infra::Expected<socks::Bytes, socks::Error>> GssapiAuth::get_protection_level() {
  const char* op = "get_protection_level";
  if (!gssapi_token_) {
    VLOG_ERROR(kTarget)
        .message("get_protection_level should not be called if gssapi_token is not set")
        .field("op", op)
        .field("req_id", req_id_);
    co_return unexpected(socks::Error(socks::Error::Kind::UnknownError));
  }
  VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id_);
  co_return *gssapi_token_;
}

asio::awaitable<infra::Status<Error>> connect(asio::ip::tcp::socket& socket, const Proxy::Socks5& proxy,
                                              const TargetAddr& target, uint64_t req_id) {
  using socks::Socks5Stream;
  const ProxyInfo& info = proxy.proxyinfo;
  const std::string user = info.user_name.expose();
  const std::string pass = info.password.expose();
  const bool creds = !user.empty() && !pass.empty();
  const std::string tgt = target.to_string();
  const auto log_rule = [&](const char* m) {
    VLOG_DEBUG(kTarget).message(m).field("op", "connect").field("req_id", req_id);
  };
  Socks5Stream::Result r = unexpected(socks::Error(socks::Error::Kind::UnknownError));
  if (info.is_auth) {
    log_rule("is_auth & connect_with_password_and_socket");
    r = co_await Socks5Stream::connect_with_password_and_socket(socket, tgt, user, pass);
  } else if (proxy.token_sender && creds) {
    log_rule("connect_with_gssapi_or_password_and_socket");
    GssapiAuth auth(info.address, *proxy.token_sender, req_id);
    r = co_await Socks5Stream::connect_with_gssapi_or_password_and_socket(socket, tgt, user, pass, auth);
  } else if (proxy.token_sender) {
    log_rule("connect_with_gssapi_and_socket");
    GssapiAuth auth(info.address, *proxy.token_sender, req_id);
    r = co_await Socks5Stream::connect_with_gssapi_and_socket(socket, tgt, auth);
  } else if (creds) {
    log_rule("connect_with_password_and_socket");
    r = co_await Socks5Stream::connect_with_password_and_socket(socket, tgt, user, pass);
  } else {
    log_rule("connect_with_socket");
    r = co_await Socks5Stream::connect_with_socket(socket, tgt);
  }
  if (!r) co_return unexpected(Error::socks5(std::move(r).error()));
  co_return infra::Unit{};
}

}  // namespace socks5
}  // namespace qnproxy
