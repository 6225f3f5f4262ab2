#include "qnproxy/http.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "infra/logger.h"
#include "qnproxy/http_head.h"

namespace qnproxy::http {

namespace asio = boost::asio;
using error::Error;
using error::HttpError;
using infra::unexpected;

namespace {
constexpr const char* kTarget = "qnproxy::http";

Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error::io(infra::io::Error::from_errno(ec.value()));
  return Error::io(infra::io::Error::custom(infra::io::ErrorKind::Other, ec.message()));
}
}  // namespace

asio::awaitable<infra::Expected<std::string, Error>> BufferedStream::read_line() {
  for (;;) {
    if (const auto lf = buf_.find('\n'); lf != std::string::npos) {
      std::string line = buf_.substr(0, lf + 1);
      buf_.erase(0, lf + 1);
      co_return line;
    }
    if (buf_.size() > kMaxLineLen)
      co_return unexpected(Error::http(HttpError::max_response_header_len_exceeded(
          "a reply line longer than " + std::to_string(kMaxLineLen) + " bytes")));
    if (eof_) {
      std::string rest = std::move(buf_);
      buf_.clear();
      co_return rest;
    }
    char chunk[2048];
    boost::system::error_code ec;
    const size_t n = co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      eof_ = true;
      continue;
    }
    if (ec) co_return unexpected(io_error(ec));
    buf_.append(chunk, n);
  }
}

asio::awaitable<Result> send_request(BufferedStream& s, std::string host, uint16_t port,
                                     std::optional<AuthSupported> auth, const ProxyInfo& info) {
  if (auto ok = check_request_fields(host, auth); !ok) co_return unexpected(std::move(ok).error());
  const std::string req = make_request(host, port, std::move(auth), info);
  boost::system::error_code ec;
  co_await asio::async_write(s.socket(), asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(io_error(ec));
  co_return infra::Unit{};
}

asio::awaitable<infra::Expected<std::string, Error>> get_response(BufferedStream& s) {
  HeadReader reader;
  for (;;) {
    auto line = co_await s.read_line();
    if (!line) co_return unexpected(std::move(line).error());
    auto step = reader.feed_line(*line);
    if (!step) co_return unexpected(std::move(step).error());
    if (*step == HeadReader::Step::Done) co_return reader.head();
  }
}

namespace {
// Reads and parses one head: the status code and, for a 407, the head itself.
asio::awaitable<infra::Expected<std::pair<uint16_t, std::string>, Error>> read_status(BufferedStream& s) {
  auto head = co_await get_response(s);
  if (!head) co_return unexpected(std::move(head).error());
  auto parsed = parse_head(*head);
  if (!parsed) co_return unexpected(Error::http_parse(parsed.error()));
  if (!parsed->code) co_return unexpected(Error::http(HttpError::no_http_code()));
  co_return std::make_pair(*parsed->code, std::move(*head));
}

// Bytes after a 200 head would be taken for the tunnel's first bytes; refuse them.
Result check_nothing_after_200(const BufferedStream& s) {
  if (s.buffered() != 0)
    return unexpected(Error::http(HttpError::unexpected("proxy sent data after its 200 reply")));
  return infra::Unit{};
}
}  // namespace

asio::awaitable<infra::Expected<std::optional<AuthSupported>, Error>> recv_and_parse_response(BufferedStream& s,
                                                                                          uint64_t req_id) {
  auto st = co_await read_status(s);
  if (!st) co_return unexpected(std::move(st).error());
  const auto [code, head] = std::move(*st);
  if (code == 200) {
    if (auto ok = check_nothing_after_200(s); !ok) co_return unexpected(std::move(ok).error());
    co_return std::optional<AuthSupported>{};
  }
  if (code == 407) {
    auto parsed = parse_head(head);  // parsed again: views into this copy
    auto scheme = get_auth_type(*parsed);
    if (!scheme) co_return unexpected(Error::http(std::move(scheme).error()));
    co_return std::optional<AuthSupported>(std::move(*scheme));
  }
  VLOG_ERROR(kTarget)
      .field("op", "recv_and_parse_response")
      .field("req_id", req_id)
      .field("status", "Unexpected HTTP code")
      .field("code", code);
  co_return unexpected(Error::http(HttpError::unexpected("Unexpected HTTP code: " + std::to_string(code))));
}

asio::awaitable<Result> recv_and_check_200_response(BufferedStream& s) {
  auto st = co_await read_status(s);
  if (!st) co_return unexpected(std::move(st).error());
  if (st->first != 200) co_return unexpected(Error::http(HttpError::code_not_200(st->first)));
  co_return check_nothing_after_200(s);
}

asio::awaitable<Result> do_basic_auth(BufferedStream& s, std::string host, uint16_t port, const ProxyInfo& info,
                                      uint64_t req_id) {
  VLOG_DEBUG(kTarget)
      .field("op", "do_basic_auth")
      .field("req_id", req_id)
      .field("host", host)
      .field("port", port)
      .field("proxyinfo", info);
  auto sent = co_await send_request(s, host, port, AuthSupported::basic(), info);
  if (!sent) co_return sent;
  co_return co_await recv_and_check_200_response(s);
}

asio::awaitable<Result> do_handshake_auth(BufferedStream& s, std::string host, uint16_t port, const ProxyInfo& info,
                                          uint64_t req_id, TokenSender sender, bool is_ntlm) {
  const std::string word = is_ntlm ? "ntlm" : "kerberos";
  const char* op = "do_handshake_auth";
  const auto as_scheme = [&](std::string token) {
    return is_ntlm ? AuthSupported::ntlm(std::move(token)) : AuthSupported::kerberos(std::move(token));
  };
  VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id).field("status", "start").field("proxyinfo", info).field(
      "auth_type", word);

  // Leg 1.
  auto [req1, rx1] = ProxyAuthToken::make(is_ntlm ? Tokentype::ntlm_negotiate() : Tokentype::krb_negotiate(),
                                          info.address);
  TokenReplyReceiver reply1 = std::move(rx1);
  if (auto sent = co_await sender.send(std::move(req1)); !sent) {
    VLOG_ERROR(kTarget).field("op", op).field("req_id", req_id).field("status", "negotiate_token_req send failed").field(
        "auth_type", word).field("error", "channel closed");
    co_return unexpected(
        Error::channel_send("Unable to send negotiate token request to ProxyAuthToken channel for " + word));
  }
  VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id).field("status", "negotiate_token_req sent").field(
      "proxyinfo", info).field("auth_type", word);
  auto rsp1 = co_await reply1.recv();
  if (!rsp1) {
    VLOG_ERROR(kTarget).field("op", op).field("req_id", req_id).field("status", "negotiate_token_rsp recv failed").field(
        "auth_type", word).field("error", "channel closed");
    co_return unexpected(Error::channel_recv("Unable to recv negotiate token for " + word));
  }
  VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id).field("status", "sending-negotiate-request");
  std::string cookie = std::move(rsp1->cookie);
  if (auto sent = co_await send_request(s, host, port, as_scheme(std::move(rsp1->response_token)), info); !sent)
    co_return sent;
  auto demanded = co_await recv_and_parse_response(s, req_id);
  if (!demanded) co_return unexpected(std::move(demanded).error());
  if (!*demanded) co_return infra::Unit{};  // accepted after one leg
  const AuthSupported::Kind own = is_ntlm ? AuthSupported::Kind::NTLM : AuthSupported::Kind::Kerberos;
  if ((*demanded)->kind() != own) {
    Error e = Error::unknown("Unexpected auth type while doing " + word + " negotiation: " + (*demanded)->debug());
    VLOG_ERROR(kTarget).field("op", op).field("req_id", req_id).field("status", "recv-negotiate-response").field(
        "error", e);
    co_return unexpected(std::move(e));
  }
  VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id).field("status", "recv-negotiate-response");

  // Leg 2.
  const std::string challenge = (*demanded)->text();
  auto [req2, rx2] = ProxyAuthToken::make(
      is_ntlm ? Tokentype::ntlm_challenge(std::move(cookie), challenge) : Tokentype::krb_challenge(std::move(cookie), challenge),
      info.address);
  TokenReplyReceiver reply2 = std::move(rx2);
  if (auto sent = co_await sender.send(std::move(req2)); !sent) {
    VLOG_ERROR(kTarget).field("op", op).field("req_id", req_id).field("status", "authtoken_req send failed").field(
        "auth_type", word);
    co_return unexpected(Error::channel_send("Unable to send auth token request for " + word));
  }
  VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id).field("status", "authtoken_req sent").field(
      "proxyinfo", info).field("auth_type", word);
  auto rsp2 = co_await reply2.recv();
  if (!rsp2) {
    VLOG_ERROR(kTarget).field("op", op).field("req_id", req_id).field("status", "auth_token_rsp recv failed").field(
        "auth_type", word);
    co_return unexpected(Error::channel_recv("Unable to recv auth token for " + word));
  }
  VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id).field("status", "sending-auth-request");
  if (auto sent = co_await send_request(s, host, port, as_scheme(std::move(rsp2->response_token)), info); !sent)
    co_return sent;
  auto ok = co_await recv_and_check_200_response(s);
  if (!ok) co_return ok;
  VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id).field("status", "ok");
  co_return infra::Unit{};
}

asio::awaitable<Result> connect(std::optional<AuthSupported> auth, asio::ip::tcp::socket& socket,
                                const Proxy::Http& proxy, const TargetAddr& target, uint64_t req_id) {
  auto [host, port] = target.host_port();
  BufferedStream stream(socket);
  const ProxyInfo& info = proxy.proxyinfo;
  if (info.is_auth) co_return co_await do_basic_auth(stream, host, port, info, req_id);
  if (!auth) {
    if (auto sent = co_await send_request(stream, host, port, std::nullopt, info); !sent) co_return sent;
    auto demanded = co_await recv_and_parse_response(stream, req_id);
    if (!demanded) co_return unexpected(std::move(demanded).error());
    if (!*demanded) co_return infra::Unit{};
    co_return unexpected(Error::http_auth_retry_required(std::move(**demanded)));
  }
  if (auth->kind() == AuthSupported::Kind::Basic) co_return co_await do_basic_auth(stream, host, port, info, req_id);
  if (!proxy.token_sender)
    co_return unexpected(Error::unknown("token channel not found for auth type: " + auth->debug()));
  co_return co_await do_handshake_auth(stream, host, port, info, req_id, *proxy.token_sender,
                                       auth->kind() == AuthSupported::Kind::NTLM);
}

}  // namespace qnproxy::http
