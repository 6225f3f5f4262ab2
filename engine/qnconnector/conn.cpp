#include "qnconnector/conn.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "infra/clock.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "infra/sync/sleep.h"
#include "qnconnector/timeout.h"
#include "qnproxy/connect.h"

namespace qnconnector::conn {

namespace asio = boost::asio;
using infra::unexpected;
using infra::net::SocketAddr;
using AddrList = infra::Expected<std::vector<SocketAddr>, infra::io::Error>;

std::atomic<bool> NETWORK_DIAGNOSE_DONE{false};

namespace {
constexpr const char* kTarget = "qnconnector::conn";

std::mutex g_resolver_mu;
Resolver g_resolver;

asio::awaitable<AddrList> system_resolve(std::string host, uint16_t port) {
  auto rt = infra::runtime::get_runtime(4, 8, {});
  if (!rt) co_return unexpected(infra::io::Error::from_error_code(rt.error()));
  auto h = rt->spawn_blocking([host, port]() -> AddrList {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
      return unexpected(infra::io::Error::custom(
          infra::io::ErrorKind::Uncategorized, std::string("failed to lookup address information: ") + gai_strerror(rc)));
    }
    std::vector<SocketAddr> out;
    for (addrinfo* a = res; a; a = a->ai_next)
      if (auto sa = SocketAddr::from_sockaddr(a->ai_addr)) out.push_back(*sa);
    ::freeaddrinfo(res);
    return out;
  });
  auto r = co_await h.join();
  if (!r) co_return unexpected(infra::io::Error::custom(infra::io::ErrorKind::Other, r.error().to_string()));
  co_return std::move(*r);
}

Resolver current_resolver() {
  std::lock_guard lk(g_resolver_mu);
  return g_resolver ? g_resolver : Resolver(&system_resolve);
}

error::Error io_err(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return error::Error(infra::io::Error::from_errno(ec.value()));
  return error::Error(infra::io::Error::custom(infra::io::ErrorKind::Other, ec.message()));
}

asio::ip::tcp::endpoint endpoint_of(const SocketAddr& a) {
  asio::ip::address ip;
  if (a.is_v4()) {
    std::array<unsigned char, 4> b;
    std::copy_n(a.ip().bytes().begin(), 4, b.begin());
    ip = asio::ip::address_v4(b);
  } else {
    std::array<unsigned char, 16> b;
    std::copy_n(a.ip().bytes().begin(), 16, b.begin());
    ip = asio::ip::address_v6(b, a.scope_id());
  }
  return {ip, a.port()};
}

std::string endpoint_debug(const Socket& s, bool remote) {
  boost::system::error_code ec;
  auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
  if (ec) return ec.message();
  SocketAddr sa(*infra::net::IpAddr::parse(ep.address().to_string()), ep.port());
  // Local interface addresses stay out of logs: their digest and the port.
  if (!remote) return get_ip_hash(sa.ip()) + ":" + std::to_string(sa.port());
  return sa.to_string();
}

}  // namespace

void set_resolver(Resolver r) {
  std::lock_guard lk(g_resolver_mu);
  g_resolver = std::move(r);
}

asio::awaitable<AddrList> resolve(const std::string& addr) {
  if (auto sa = SocketAddr::parse(addr)) co_return std::vector<SocketAddr>{*sa};
  const auto colon = addr.rfind(':');
  auto port = colon == std::string::npos ? std::nullopt : infra::net::parse_decimal(addr.substr(colon + 1), 65535);
  if (!port) co_return unexpected(infra::io::Error::custom(infra::io::ErrorKind::InvalidInput, "invalid socket address"));
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  co_return co_await current_resolver()(std::move(host), static_cast<uint16_t>(*port));
}

asio::awaitable<SocketResult> get_tcpstream(std::string addr, std::optional<NWInterface> iface, uint64_t req_id) {
  if (iface) co_return co_await connect_for_socket(std::move(addr), std::move(*iface), req_id);
  auto addrs = co_await resolve(addr);
  if (!addrs) co_return unexpected(error::Error(std::move(addrs).error()));
  std::optional<error::Error> last;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& a : *addrs) {
    Socket s(ex);
    boost::system::error_code ec;
    co_await s.async_connect(endpoint_of(a), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return std::move(s);
    last = io_err(ec);
  }
  if (last) co_return unexpected(std::move(*last));
  co_return unexpected(error::Error(
      infra::io::Error::custom(infra::io::ErrorKind::InvalidInput, "could not resolve to any address")));
}

asio::awaitable<SocketResult> connect_for_socket(std::string addr, NWInterface iface, uint64_t req_id) {
  const char* op = "connect_for_socket";
  auto addrs = co_await resolve(addr);
  if (!addrs) {
    VLOG_ERROR(kTarget).field("op", op).field("req_id", req_id).field("status", "lookup_host fail").field(
        "to_connect_addr", addr).field("error", addrs.error());
    co_return unexpected(error::Error(std::move(addrs).error()));
  }
  const std::string in_use = iface.get_unique_id();
  uint32_t addr_count = 0, skipped = 0;
  std::optional<error::Error> last;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& a : *addrs) {
    ++addr_count;
    if (a.is_v4() != iface.addr.is_v4()) {
      ++skipped;
      continue;
    }
    auto bound = iface.get_binded_socket();
    if (!bound) co_return unexpected(std::move(bound).error());
    Socket s(ex);
    boost::system::error_code ec;
    s.assign(bound->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), bound->fd.release(), ec);
    if (ec) {
      last = io_err(ec);
      continue;
    }
    co_await s.async_connect(endpoint_of(a), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return std::move(s);
    last = io_err(ec);
  }
  const auto fields = [&](infra::logger::Event& e) -> infra::logger::Event& {
    return e.field("op", op)
        .field("req_id", req_id)
        .field("to_connect_addr", addr)
        .field("addr_count", addr_count)
        .field("skipped_addr_count", skipped)
        .field("nw_interface_is_ipv4", iface.addr.is_v4())
        .field("in_use_interface", in_use);
  };
  if (last) {
    if (infra::logger::enabled(infra::logger::Level::Error, kTarget)) {
      infra::logger::Event e(infra::logger::Level::Error, kTarget);
      fields(e.field("status", "error reaching the connect address")).field("last_err", *last);
    }
    co_await diagnose_network(addr, req_id);
    co_return unexpected(error::Error::target_not_reachable(addr));
  }
  if (infra::logger::enabled(infra::logger::Level::Warn, kTarget)) {
    infra::logger::Event e(infra::logger::Level::Warn, kTarget);
    fields(e.field("status", "[skipped] host & interface ip-family mismatch"));
  }
  co_return unexpected(error::Error::target_not_reachable("[skipped] host [" + infra::debugfmt::quoted(addr) +
                                                          "] & interface [" + infra::debugfmt::quoted(in_use) +
                                                          "] ip-family mismatch"));
}

asio::awaitable<void> diagnose_network(std::string addr, uint64_t req_id) {
  if (NETWORK_DIAGNOSE_DONE.exchange(true)) co_return;
  const char* op = "diagnose_network";
  const auto start = infra::clock::now();
  const auto elapsed = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - start).count());
  };
  auto r = co_await detail::with_timeout(get_tcpstream(addr, std::nullopt, req_id), std::chrono::seconds(30));
  if (!r) {
    VLOG_WARN(kTarget).field("op", op).field("req_id", req_id).field("status", "connect_timeout").field(
        "to_connect_addr", addr).field("elapsed", elapsed()).field("error", error::Elapsed{});
    co_return;
  }
  auto& s = *r;
  if (!s) {
    VLOG_WARN(kTarget).field("op", op).field("req_id", req_id).field("status", "failed").field("to_connect_addr", addr).field(
        "elapsed", elapsed()).field("error", s.error());
    co_return;
  }
  VLOG_WARN(kTarget)
      .field("op", op)
      .field("req_id", req_id)
      .field("status", "connected")
      .field("to_connect_addr", addr)
      .field("elapsed", elapsed())
      .field("local_ip_hash", endpoint_debug(*s, false))
      .field("peer", endpoint_debug(*s, true));
}

asio::awaitable<SocketResult> connect_via_proxy(std::string target, std::string proxy_addr,
                                                std::optional<NWInterface> iface, uint64_t req_id,
                                                const qnproxy::Proxy& proxy) {
  const char* op = "connect_via_proxy";
  auto first = co_await get_tcpstream(proxy_addr, iface, req_id);
  if (!first) co_return first;
  auto tgt = qnproxy::TargetAddr::from_str(target);
  if (!tgt) co_return unexpected(error::Error(std::move(tgt).error()));
  VLOG_DEBUG(kTarget)
      .field("op", op)
      .field("req_id", req_id)
      .field("target", *tgt)
      .field("remote_addr", endpoint_debug(*first, true))
      .field("local_addr", endpoint_debug(*first, false))
      .field("proxy", proxy);
  auto r = co_await qnproxy::connect_with_socket(std::nullopt, *first, proxy, *tgt, req_id);
  if (r) {
    VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id).field("status", "connected to proxy");
    co_return std::move(*first);
  }
  if (r.error().kind() != qnproxy::error::Error::Kind::HttpAuthRetryRequired)
    co_return unexpected(error::Error(std::move(r).error()));
  const qnproxy::http::AuthSupported scheme = *r.error().auth();
  VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id).field("status", "HTTP authentication retry required").field(
      "auth_supported", scheme);
  auto second = co_await get_tcpstream(proxy_addr, iface, req_id);
  if (!second) co_return second;
  auto r2 = co_await qnproxy::connect_with_socket(scheme, *second, proxy, *tgt, req_id);
  if (!r2) co_return unexpected(error::Error(std::move(r2).error()));
  VLOG_DEBUG(kTarget).field("op", op).field("req_id", req_id).field("status", "connected to proxy");
  co_return std::move(*second);
}

asio::awaitable<SocketResult> connect_tcp(std::string addr, const StreamOptions& opts, uint64_t req_id) {
  const char* op = "connect_tcp";
  std::optional<error::Error> last;
  for (const auto& entry : opts.proxies) {
    const auto paddr = entry.addr();
    const std::string proxy_addr = paddr ? paddr->to_string() : addr;
    SocketResult r = unexpected(error::Error::timeout());
    if (opts.connect_timeout == 0) {
      r = co_await connect_via_proxy(addr, proxy_addr, opts.nw_interface, req_id, entry);
    } else {
      auto raced = co_await detail::with_timeout(connect_via_proxy(addr, proxy_addr, opts.nw_interface, req_id, entry),
                                                 detail::millis(opts.connect_timeout));
      if (!raced) {
        VLOG_WARN(kTarget).field("op", op).field("req_id", req_id).field("status", "connect and auth timed out").field(
            "proxy", entry);
        last = error::Error::timeout();
        continue;
      }
      r = std::move(*raced);
    }
    if (r) co_return r;
    VLOG_WARN(kTarget).field("op", op).field("req_id", req_id).field("status", "connection attempt").field(
        "proxy", entry).field("error", r.error());
    last = std::move(r).error();
  }
  if (last) co_return unexpected(std::move(*last));
  co_return unexpected(error::Error(qnproxy::error::Error::unknown("Got Error in connect_tcp")));
}

}  // namespace qnconnector::conn
