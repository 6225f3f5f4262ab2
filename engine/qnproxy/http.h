#pragma once
// The HTTP CONNECT exchange and HTTP proxy authentication over a buffered stream on
// the proxy connection. No time-outs of its own: the caller's connect time-out bounds it.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "infra/expected.h"
#include "qnproxy/auth.h"
#include "qnproxy/error.h"
#include "qnproxy/proxy.h"

namespace qnproxy::http {

// A read buffer over the borrowed proxy connection; writes go straight through.
class BufferedStream {
 public:
  explicit BufferedStream(boost::asio::ip::tcp::socket& s) : socket_(s) {}
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Bytes up to and including the next LF, or the rest at the end of the stream
  // (empty when nothing is left). A line longer than the head limit fails.
  boost::asio::awaitable<infra::Expected<std::string, error::Error>> read_line();
  // Bytes received but not yet read.
  size_t buffered() const { return buf_.size(); }

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::string buf_;
  bool eof_ = false;
};

using Result = infra::Status<error::Error>;

boost::asio::awaitable<Result> send_request(BufferedStream& s, std::string host, uint16_t port,
                                            std::optional<AuthSupported> auth, const ProxyInfo& info);
boost::asio::awaitable<infra::Expected<std::string, error::Error>> get_response(BufferedStream& s);
// None for 200, the demanded scheme for 407.
boost::asio::awaitable<infra::Expected<std::optional<AuthSupported>, error::Error>> recv_and_parse_response(
    BufferedStream& s, uint64_t req_id);
boost::asio::awaitable<Result> recv_and_check_200_response(BufferedStream& s);

boost::asio::awaitable<Result> do_basic_auth(BufferedStream& s, std::string host, uint16_t port,
                                             const ProxyInfo& info, uint64_t req_id);
// NTLM (is_ntlm) or Negotiate handshake with tokens from the token channel.
boost::asio::awaitable<Result> do_handshake_auth(BufferedStream& s, std::string host, uint16_t port,
                                                 const ProxyInfo& info, uint64_t req_id, TokenSender sender,
                                                 bool is_ntlm);

// The HTTP branch of the dispatch.
boost::asio::awaitable<Result> connect(std::optional<AuthSupported> auth, boost::asio::ip::tcp::socket& socket,
                                       const Proxy::Http& proxy, const TargetAddr& target, uint64_t req_id);

}  // namespace qnproxy::http
