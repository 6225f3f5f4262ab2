// Connection establishment on 127.0.0.0/8 with a table resolver.
#include "qnconnector/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <map>

#include "infra/test_util.h"
#include "scripted_proxy.h"

namespace qnconnector::conn {
namespace {

namespace asio = boost::asio;
using infra::net::IpAddr;
using infra::net::SocketAddr;
using infra::testing::block_on;
using testpeer::ScriptedProxy;
using testpeer::Step;

// A port on 127.0.0.1 that refuses connections.
uint16_t refusing_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed when a goes
}

NWInterface iface(const char* ip) {
  NWInterface n;
  n.name = "en0";
  n.if_type = "Ethernet";
  n.addr = SocketAddr(*IpAddr::parse(ip), 0);
  return n;
}

using Outcome = infra::Expected<std::string, error::Error>;  // the peer address on success

// Sockets cannot be default-made, so tasks hand back the outcome instead.
asio::awaitable<Outcome> outcome(asio::awaitable<SocketResult> connecting) {
  auto s = co_await std::move(connecting);
  if (!s) co_return infra::unexpected(std::move(s).error());
  co_return s->remote_endpoint().address().to_string() + ":" + std::to_string(s->remote_endpoint().port());
}

class Conn : public ::testing::Test {
 protected:
  infra::runtime::SpannedRuntime rt = infra::testing::test_runtime();
  infra::testing::LogCapture cap{"debug"};
  std::map<std::string, std::vector<std::string>> names;  // host -> "ip" list (port from the request)

  void SetUp() override {
    set_resolver([this](std::string host, uint16_t port)
                     -> asio::awaitable<infra::Expected<std::vector<SocketAddr>, infra::io::Error>> {
      auto it = names.find(host);
      if (it == names.end())
        co_return infra::unexpected(infra::io::Error::custom(
            infra::io::ErrorKind::Uncategorized, "failed to lookup address information: Name or service not known"));
      std::vector<SocketAddr> out;
      for (const auto& ip : it->second) out.emplace_back(*IpAddr::parse(ip), port);
      co_return out;
    });
  }
  void TearDown() override { set_resolver(nullptr); }

  size_t count(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : cap.lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

  // Connects and, on success, checks that bytes echo and reports the peer's view of our address.
  infra::Expected<std::string, error::Error> echo_via(std::function<asio::awaitable<SocketResult>()> f) {
    return block_on(rt, [](std::function<asio::awaitable<SocketResult>()> f)
                            -> asio::awaitable<infra::Expected<std::string, error::Error>> {
      auto s = co_await f();
      if (!s) co_return infra::unexpected(std::move(s).error());
      const std::string ping = "ping";
      co_await asio::async_write(*s, asio::buffer(ping), asio::use_awaitable);
      std::string back(4, '\0');
      co_await asio::async_read(*s, asio::buffer(back), asio::use_awaitable);
      if (back != ping) co_return infra::unexpected(error::Error::invalid_target("echo mismatch"));
      co_return s->local_endpoint().address().to_string();
    }(std::move(f)));
  }
};

TEST_F(Conn, BoundToTheInterfaceAndFailingOverAddresses) {
  ScriptedProxy echo({{Step::echo()}});
  const std::string port = std::to_string(echo.port());
  names["svc.test"] = {"127.0.0.1"};
  names["two.test"] = {"127.0.0.1", "127.0.0.1"};
  // Bound to 127.0.0.2, by name and by IP literal.
  auto r = echo_via([&] { return connect_for_socket("svc.test:" + port, iface("127.0.0.2"), 1); });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, "127.0.0.2");
  r = echo_via([&] { return get_tcpstream("127.0.0.1:" + port, iface("127.0.0.3"), 2); });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, "127.0.0.3");
  // Unbound.
  r = echo_via([&] { return get_tcpstream("svc.test:" + port, std::nullopt, 3); });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(count("ERROR"), 0u);
}

TEST_F(Conn, ConnectForSocketFailures) {
  const uint16_t refused = refusing_port();
  names["v6only.test"] = {"::1"};
  names["nothing.test"] = {};
  names["refusing.test"] = {"127.0.0.1"};
  NETWORK_DIAGNOSE_DONE = false;
  const struct {
    const char* what;
    std::string addr;
    const char* ip;
    std::string error;
  } rows[] = {
      {"family mismatch", "v6only.test:443", "127.0.0.2",
       "TargetNotReachable(\"[skipped] host [\\\"v6only.test:443\\\"] & interface [\\\"en0_IPV4_"},
      {"no address", "nothing.test:443", "127.0.0.2", "TargetNotReachable(\"[skipped] host [\\\"nothing.test:443\\\"]"},
      {"all refusing", "refusing.test:" + std::to_string(refused), "127.0.0.2",
       "TargetNotReachable(\"refusing.test:" + std::to_string(refused) + "\")"},
      {"bind failure", "refusing.test:" + std::to_string(refused), "192.0.2.1",
       "IO(Os { code: 99, kind: AddrNotAvailable"},
      {"unresolvable", "nowhere.test:443", "127.0.0.2",
       "IO(Custom { kind: Uncategorized, error: \"failed to lookup address information: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = block_on(rt, outcome(connect_for_socket(r.addr, iface(r.ip), 5)));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().debug().rfind(r.error, 0), 0u) << s.error().debug();
  }
  EXPECT_EQ(count("status=\"[skipped] host & interface ip-family mismatch\""), 2u);
  EXPECT_EQ(count("status=\"error reaching the connect address\""), 1u);
  EXPECT_EQ(count("status=\"lookup_host fail\""), 1u);
  EXPECT_EQ(count("op=\"diagnose_network\""), 1u);  // once per process
  // Interface addresses never appear in events.
  EXPECT_EQ(count("127.0.0.2"), 0u);
}

TEST_F(Conn, ProxyListInOrderUnderTheTimeout) {
  ScriptedProxy echo({{Step::echo()}});
  ScriptedProxy stalled({{Step::stall()}});
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  const auto http_entry = [](uint16_t port) {
    const std::string a = "127.0.0.1:" + std::to_string(port);
    return qnproxy::Proxy(qnproxy::Proxy::Http{std::nullopt, *qnproxy::TargetAddr::from_str(a),
                                               qnproxy::ProxyInfo{a, {}, {}, false}});
  };
  // An empty list.
  StreamOptions none;
  none.proxies.clear();
  auto e = block_on(rt, outcome(connect_tcp(target, none, 1)));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().debug(), "Proxy(Unknown(\"Got Error in connect_tcp\"))");

  // The first entry stalls past the time-out; the direct entry after it connects.
  infra::testing::ClockGuard clock;
  StreamOptions opts;
  opts.proxies = {http_entry(stalled.port()), qnproxy::Proxy()};
  opts.connect_timeout = 5000;
  auto h = rt.spawn(outcome(connect_tcp(target, opts, 2)));
  infra::testing::eventually([&] { return stalled.received(0).find("\r\n\r\n") != std::string::npos; });
  clock.clk->advance(std::chrono::milliseconds(5000));
  auto r = block_on(rt, h.join());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().debug();
  EXPECT_EQ(count("status=\"connect and auth timed out\""), 1u);

  // A refused proxy, then a timed-out one: the result is the time-out.
  opts.proxies = {http_entry(refusing_port()), http_entry(stalled.port())};
  auto h2 = rt.spawn(outcome(connect_tcp(target, opts, 3)));
  infra::testing::eventually([&] { return stalled.connections() == 2; });
  clock.clk->advance(std::chrono::milliseconds(5000));
  auto r2 = block_on(rt, h2.join());
  ASSERT_TRUE(r2);
  ASSERT_FALSE(*r2);
  EXPECT_EQ((*r2).error().kind(), error::Error::Kind::Timeout);
  EXPECT_EQ(count("status=\"connection attempt\""), 1u);
}

// An attempt that fails before it ever waits (the interface address is gone) while its
// time-out runs: the time-out must be stopped before it started without aborting the
// process, whether or not the caller runs on a strand.
TEST_F(Conn, AnAttemptFailingAtOnceUnderTheTimeout) {
  StreamOptions opts;
  opts.nw_interface = iface("192.0.2.1");
  opts.connect_timeout = 5000;
  for (int i = 0; i < 50; ++i) {
    auto r = block_on(rt, outcome(connect_tcp("127.0.0.1:9", opts, 6)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug().rfind("IO(Os { code: 99, kind: AddrNotAvailable", 0), 0u) << r.error().debug();
    auto h = rt.spawn(outcome(connect_tcp("127.0.0.1:9", opts, 7)));
    auto j = block_on(rt, h.join());
    ASSERT_TRUE(j);
    ASSERT_FALSE(*j);
  }
}

// Aborting the task mid-attempt cancels the attempt under its time-out: the peer sees
// the connection close and the join answers Cancelled.
TEST_F(Conn, AbortDuringATimedAttemptClosesIt) {
  infra::testing::ClockGuard clock;
  ScriptedProxy stalled({{Step::stall()}});
  const std::string a = "127.0.0.1:" + std::to_string(stalled.port());
  StreamOptions opts;
  opts.proxies = {qnproxy::Proxy(qnproxy::Proxy::Http{std::nullopt, *qnproxy::TargetAddr::from_str(a),
                                                      qnproxy::ProxyInfo{a, {}, {}, false}})};
  opts.connect_timeout = 5000;
  auto h = rt.spawn(outcome(connect_tcp("svc.test:443", opts, 8)));
  infra::testing::eventually([&] { return stalled.received(0).find("\r\n\r\n") != std::string::npos; });
  h.abort();
  auto r = block_on(rt, h.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), infra::runtime::JoinError::cancelled().debug());
  infra::testing::eventually([&] { return stalled.ended(0); });
}

TEST_F(Conn, HttpProxyRetryIsRefused) {
  const std::string basic407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n";
  ScriptedProxy proxy({{Step::expect_until("\r\n\r\n"), Step::reply(basic407)}});
  const std::string a = "127.0.0.1:" + std::to_string(proxy.port());
  const qnproxy::Proxy entry(qnproxy::Proxy::Http{
      std::nullopt, *qnproxy::TargetAddr::from_str(a),
      qnproxy::ProxyInfo{a, qnspec::SecretString("u-Ke3"), qnspec::SecretString("p-Vq2"), false}});
  StreamOptions opts;
  opts.proxies = {entry};
  auto r = block_on(rt, outcome(connect_tcp("svc.test:443", opts, 4)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Proxy(HTTP(HttpCodeNot200(407)))");
  EXPECT_EQ(proxy.connections(), 2u);
  EXPECT_EQ(count("status=\"HTTP authentication retry required\" auth_supported=Basic"), 1u);
  EXPECT_EQ(count("u-Ke3"), 0u);
  EXPECT_EQ(count("p-Vq2"), 0u);
}

}  // namespace
}  // namespace qnconnector::conn
