#pragma once
// Connection establishment: a TCP connection to the target, bound to the client's
// interface address, through the first entry of the proxy list that works, each
// entry under the connect time-out. Nothing here speaks TLS or HTTP.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "infra/expected.h"
#include "infra/net_addr.h"
#include "infra/rate_limiter.h"
#include "qnconnector/error.h"
#include "qnconnector/nw_interface.h"
#include "qnproxy/proxy.h"

namespace qnconnector::conn {

// The options of every connection of one HTTP client.
struct StreamOptions {
  std::vector<qnproxy::Proxy> proxies{qnproxy::Proxy()};  // tried in order; None = direct
  std::optional<NWInterface> nw_interface;                 // bind every socket to its address
  infra::RateLimiter limiter;                              // shared by every copy
  uint64_t connect_timeout = 0;                            // milliseconds; 0 = none
  bool ssl_insecure = false;
  bool http1_only = false;
};

using Socket = boost::asio::ip::tcp::socket;
using SocketResult = infra::Expected<Socket, error::Error>;

// Name resolution: host and port to socket addresses, in resolver order. The default
// runs getaddrinfo on the runtime's blocking pool; tests install a table. IP literals
// never reach it. A failure's text starts "failed to lookup address information: ".
using Resolver =
    std::function<boost::asio::awaitable<infra::Expected<std::vector<infra::net::SocketAddr>, infra::io::Error>>(
        std::string host, uint16_t port)>;
void set_resolver(Resolver r);  // nullptr: the system resolver

// Set once by the first diagnosis of the process.
extern std::atomic<bool> NETWORK_DIAGNOSE_DONE;

boost::asio::awaitable<SocketResult> connect_tcp(std::string addr, const StreamOptions& opts, uint64_t req_id);
boost::asio::awaitable<SocketResult> connect_via_proxy(std::string target, std::string proxy_addr,
                                                       std::optional<NWInterface> iface, uint64_t req_id,
                                                       const qnproxy::Proxy& proxy);
boost::asio::awaitable<SocketResult> get_tcpstream(std::string addr, std::optional<NWInterface> iface,
                                                   uint64_t req_id);
boost::asio::awaitable<SocketResult> connect_for_socket(std::string addr, NWInterface iface, uint64_t req_id);
boost::asio::awaitable<void> diagnose_network(std::string addr, uint64_t req_id);

// Splits "host:port" (the host may be a bracketed IPv6 literal) and resolves it: an IP
// socket address is taken as it is, anything else goes to the resolver.
boost::asio::awaitable<infra::Expected<std::vector<infra::net::SocketAddr>, infra::io::Error>> resolve(
    const std::string& addr);

}  // namespace qnconnector::conn
