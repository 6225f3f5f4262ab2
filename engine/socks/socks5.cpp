#include "socks/socks5.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace socks {

namespace asio = boost::asio;
using infra::unexpected;

Error io_error_from(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::io(infra::io::Error::from_kind(infra::io::ErrorKind::UnexpectedEof));
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error::io(infra::io::Error::from_errno(ec.value()));
  return Error::io(infra::io::Error::custom(infra::io::ErrorKind::Other, ec.message()));
}

namespace {

using Socket = asio::ip::tcp::socket;

asio::awaitable<infra::Status<Error>> write_all(Socket& s, const Bytes& b) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(io_error_from(ec));
  co_return infra::Unit{};
}

// Reads exactly n bytes into out.
asio::awaitable<infra::Status<Error>> read_exact(Socket& s, Bytes& out, size_t n) {
  out.resize(n);
  if (n == 0) co_return infra::Unit{};
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(io_error_from(ec));
  co_return infra::Unit{};
}

#define SOCKS_TRY(expr)               \
  do {                                \
    auto r_ = (expr);                 \
    if (!r_) co_return unexpected(std::move(r_).error()); \
  } while (0)

// Reads a GSSAPI reply's 2-byte length and its token, which is discarded.
asio::awaitable<infra::Status<Error>> skip_gssapi_token(Socket& s, Bytes& buf) {
  SOCKS_TRY(co_await read_exact(s, buf, 2));
  const size_t len = wire::be16(std::span<const uint8_t, 2>(buf.data(), 2));
  SOCKS_TRY(co_await read_exact(s, buf, len));
  co_return infra::Unit{};
}

asio::awaitable<infra::Status<Error>> gssapi_subnegotiation(Socket& s, GssapiAuthentication& auth) {
  Bytes buf;
  auto ctx = co_await auth.get_security_context(std::nullopt);
  if (!ctx) co_return unexpected(std::move(ctx).error());
  auto msg = wire::gssapi_message(0x01, *ctx, text::kGssapiTokenTooLarge);
  if (!msg) co_return unexpected(std::move(msg).error());
  SOCKS_TRY(co_await write_all(s, *msg));
  SOCKS_TRY(co_await read_exact(s, buf, 2));  // version (not examined), type
  if (buf[1] == 0xFF) co_return unexpected(Error::gssapi_auth_failure(0xFF));
  SOCKS_TRY(co_await skip_gssapi_token(s, buf));

  auto prot = co_await auth.get_protection_level();
  if (!prot) co_return unexpected(std::move(prot).error());
  auto pmsg = wire::gssapi_message(0x02, *prot, text::kGssapiNegotiationTokenTooLarge);
  if (!pmsg) co_return unexpected(std::move(pmsg).error());
  SOCKS_TRY(co_await write_all(s, *pmsg));
  SOCKS_TRY(co_await read_exact(s, buf, 2));
  if (buf[1] != 0x02) co_return unexpected(Error::gssapi_auth_failure(buf[1]));
  SOCKS_TRY(co_await skip_gssapi_token(s, buf));
  co_return infra::Unit{};
}

bool len_ok(const std::string& s) { return !s.empty() && s.size() <= 255; }

}  // namespace

asio::awaitable<Socks5Stream::Result> Socks5Stream::execute_command_with_socket(Socket& s, std::string target,
                                                                               Authentication auth, uint8_t cmd) {
  using wire::AuthKind;
  const bool with_password = auth.kind == AuthKind::Password || auth.kind == AuthKind::GssapiOrPassword;
  const bool with_gssapi = auth.kind == AuthKind::Gssapi || auth.kind == AuthKind::GssapiOrPassword;
  if (with_password) {
    if (!len_ok(auth.username)) co_return unexpected(Error::invalid_auth_values(text::kUsernameLength));
    if (!len_ok(auth.password)) co_return unexpected(Error::invalid_auth_values(text::kPasswordLength));
  }
  auto t = into_target_addr(target);
  if (!t) co_return unexpected(std::move(t).error());

  Bytes buf;
  SOCKS_TRY(co_await write_all(s, wire::greeting(auth.kind)));
  SOCKS_TRY(co_await read_exact(s, buf, 2));
  auto method = wire::method_choice(std::span<const uint8_t, 2>(buf.data(), 2));
  if (!method) co_return unexpected(std::move(method).error());
  switch (*method) {
    case wire::kMethodNone:
      break;
    case wire::kMethodGssapi:
      if (!with_gssapi || !auth.gssapi) co_return unexpected(Error::invalid_auth_values(text::kGssapiNotSupported));
      SOCKS_TRY(co_await gssapi_subnegotiation(s, *auth.gssapi));
      break;
    case wire::kMethodPassword:
      if (!with_password) co_return unexpected(Error::invalid_auth_values(text::kPasswordNotSupported));
      SOCKS_TRY(co_await write_all(s, wire::password_request(auth.username, auth.password)));
      SOCKS_TRY(co_await read_exact(s, buf, 2));
      SOCKS_TRY(wire::password_reply(std::span<const uint8_t, 2>(buf.data(), 2)));
      break;
    case wire::kMethodNoAcceptable:
      co_return unexpected(Error(Error::Kind::NoAcceptableAuthMethods));
    default:
      co_return unexpected(Error(Error::Kind::UnknownAuthMethod));
  }

  SOCKS_TRY(co_await write_all(s, wire::connect_request(cmd, *t)));
  SOCKS_TRY(co_await read_exact(s, buf, 4));
  auto atyp = wire::reply_header(std::span<const uint8_t, 4>(buf.data(), 4));
  if (!atyp) co_return unexpected(std::move(atyp).error());
  Bytes tail;
  if (*atyp == 0x03) {
    SOCKS_TRY(co_await read_exact(s, buf, 1));
    const uint8_t n = buf[0];
    SOCKS_TRY(co_await read_exact(s, tail, wire::reply_tail_len(*atyp, n)));
    tail.insert(tail.begin(), n);
  } else {
    SOCKS_TRY(co_await read_exact(s, tail, wire::reply_tail_len(*atyp)));
  }
  auto bound = wire::bound_addr(*atyp, tail);
  if (!bound) co_return unexpected(std::move(bound).error());
  co_return Socks5Stream{&s, std::move(*bound)};
}

asio::awaitable<Socks5Stream::Result> Socks5Stream::connect_with_socket(Socket& s, std::string target) {
  return execute_command_with_socket(s, std::move(target), Authentication{}, wire::kCmdConnect);
}

asio::awaitable<Socks5Stream::Result> Socks5Stream::connect_with_password_and_socket(Socket& s, std::string target,
                                                                                    std::string user,
                                                                                    std::string password) {
  return execute_command_with_socket(
      s, std::move(target), Authentication{wire::AuthKind::Password, std::move(user), std::move(password), nullptr},
      wire::kCmdConnect);
}

asio::awaitable<Socks5Stream::Result> Socks5Stream::connect_with_gssapi_and_socket(Socket& s, std::string target,
                                                                                  GssapiAuthentication& auth) {
  return execute_command_with_socket(s, std::move(target), Authentication{wire::AuthKind::Gssapi, {}, {}, &auth},
                                     wire::kCmdConnect);
}

asio::awaitable<Socks5Stream::Result> Socks5Stream::connect_with_gssapi_or_password_and_socket(
    Socket& s, std::string target, std::string user, std::string password, GssapiAuthentication& auth) {
  return execute_command_with_socket(
      s, std::move(target),
      Authentication{wire::AuthKind::GssapiOrPassword, std::move(user), std::move(password), &auth},
      wire::kCmdConnect);
}

}  // namespace socks
