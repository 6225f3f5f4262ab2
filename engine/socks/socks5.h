#pragma once
// The SOCKS5 client: greeting, method choice, RFC 1929 password or RFC 1961 GSSAPI
// sub-negotiation, CONNECT and reply, on a TCP connection already open to the proxy.
// Every read is exact, so the tunnel's first bytes stay unread. No time-outs, no logs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "infra/expected.h"
#include "socks/error.h"
#include "socks/target_addr.h"
#include "socks/wire.h"

namespace socks {

using Bytes = std::vector<uint8_t>;

// Source of the two GSSAPI messages; lent to one handshake.
class GssapiAuthentication {
 public:
  virtual ~GssapiAuthentication() = default;
  // The context token to send; the client always passes no input token.
  virtual boost::asio::awaitable<infra::Expected<Bytes, Error>> get_security_context(std::optional<Bytes> input) = 0;
  // The protection-level message to send.
  virtual boost::asio::awaitable<infra::Expected<Bytes, Error>> get_protection_level() = 0;
};

struct Authentication {
  wire::AuthKind kind = wire::AuthKind::None;
  std::string username;  // Password, GssapiOrPassword: 1..255 bytes
  std::string password;  // Password, GssapiOrPassword: 1..255 bytes
  GssapiAuthentication* gssapi = nullptr;  // Gssapi, GssapiOrPassword: borrowed
};

// A finished handshake: the same socket, now tunnelled, and the address the proxy bound.
struct Socks5Stream {
  boost::asio::ip::tcp::socket* socket = nullptr;
  TargetAddr bound;

  using Result = infra::Expected<Socks5Stream, Error>;
  using Socket = boost::asio::ip::tcp::socket;

  static boost::asio::awaitable<Result> connect_with_socket(Socket& s, std::string target);
  static boost::asio::awaitable<Result> connect_with_password_and_socket(Socket& s, std::string target,
                                                                         std::string user, std::string password);
  static boost::asio::awaitable<Result> connect_with_gssapi_and_socket(Socket& s, std::string target,
                                                                       GssapiAuthentication& auth);
  static boost::asio::awaitable<Result> connect_with_gssapi_or_password_and_socket(Socket& s, std::string target,
                                                                                   std::string user,
                                                                                   std::string password,
                                                                                   GssapiAuthentication& auth);
  // Checks the credentials and converts the target before any byte is written.
  static boost::asio::awaitable<Result> execute_command_with_socket(Socket& s, std::string target,
                                                                    Authentication auth, uint8_t cmd);
};

// An I/O failure of a read or write as the SOCKS error: the end of the stream is
// UnexpectedEof.
Error io_error_from(const boost::system::error_code& ec);

}  // namespace socks
