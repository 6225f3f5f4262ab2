// TLS connections through the connector against an in-process TLS echo server that
// presents certificates of a per-run test CA (testing/test-ca.sh).
#include "qnconnector/connector.h"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/test_util.h"
#include "qnconnector/conn.h"
#include "real_proxies.h"
#include "scripted_proxy.h"
#include "tls_echo.h"

namespace qnconnector::connector {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using infra::testing::block_on;

fs::path g_ca;  // the per-run CA folder

class CaEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/velmar-ca-XXXXXX";
    g_ca = ::mkdtemp(tmpl);
    const std::string script = std::string(VELMAR_SOURCE_DIR) + "/testing/test-ca.sh";
    const std::string dir = g_ca.string();
    ASSERT_EQ(std::system(("bash " + script + " init " + dir + " >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("bash " + script + " leaf " + dir + " expired --start 20200101000000Z --end 20200102000000Z >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("bash " + script + " leaf " + dir + " self --self >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("bash " + script + " leaf " + dir + " other DNS:other.test >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("bash " + script + " leaf " + dir + " wild 'DNS:*.wild.test' >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("bash " + script + " leaf " + dir + " fwild 'DNS:f*.wild.test' >/dev/null").c_str()), 0);
  }
  void TearDown() override { fs::remove_all(g_ca); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new CaEnv);

// The shared TLS test server with a leaf of the per-run CA.
struct TlsEcho : testpeer::TlsEcho {
  TlsEcho(const std::string& leaf, std::string alpn, std::string ip = "127.0.0.1", Mode mode = Mode::Echo)
      : testpeer::TlsEcho((g_ca / (leaf + "-chain.pem")).string(), (g_ca / (leaf + ".key")).string(), std::move(alpn),
                          std::move(ip), mode) {}
};

struct EnvVar {
  explicit EnvVar(const std::optional<std::string>& v) {
    if (v) ::setenv("LU_SSL_CERT_FILE", v->c_str(), 1);
    else ::unsetenv("LU_SSL_CERT_FILE");
  }
  ~EnvVar() { ::unsetenv("LU_SSL_CERT_FILE"); }
};

using Outcome = infra::Expected<std::string, error::Error>;  // "alpn/protocol" after an echo

class Tls : public ::testing::Test {
 protected:
  infra::runtime::SpannedRuntime rt = infra::testing::test_runtime();
  infra::testing::LogCapture cap{"info"};

  QnConnector connector(const std::optional<std::string>& cert_file, bool insecure = false, bool http1 = false) {
    EnvVar env(cert_file);
    Builder b;
    b.options.ssl_insecure = insecure;
    b.options.http1_only = http1;
    auto c = b.build();
    EXPECT_TRUE(c);
    return *c;
  }
  static asio::awaitable<Outcome> echo_call(QnConnector c, std::string uri) {
    auto s = co_await c.call(uri);
    if (!s) co_return infra::unexpected(std::move(s).error());
    const std::string ping = "hello over tls";
    size_t off = 0;
    while (off < ping.size()) {
      auto n = co_await (*s)->write_some(asio::buffer(ping.data() + off, ping.size() - off));
      if (!n) co_return infra::unexpected(std::move(n).error());
      off += *n;
    }
    std::string back;
    while (back.size() < ping.size()) {
      char b[64];
      auto n = co_await (*s)->read_some(asio::buffer(b));
      if (!n) co_return infra::unexpected(std::move(n).error());
      back.append(b, *n);
    }
    if (back != ping) co_return infra::unexpected(error::Error::invalid_target("echo mismatch"));
    co_return (*s)->alpn() + "/" + ((*s)->connected() == conn::Protocol::Http2 ? "h2" : "http1");
  }
  Outcome call(QnConnector c, const std::string& uri) { return block_on(rt, echo_call(std::move(c), uri)); }
  size_t count(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : cap.lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(Tls, VerifiedConnectionsAndProtocolMarks) {
  const std::string ca = (g_ca / "ca.pem").string();
  TlsEcho h2("localhost", "h2"), h1("localhost", "http/1.1"), none("localhost", "");
  const auto uri = [](const char* host, uint16_t port) { return std::string("https://") + host + ":" + std::to_string(port) + "/x"; };
  auto r = call(connector(ca), uri("127.0.0.1", h2.port()));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, "h2/h2");
  EXPECT_EQ(h2.sni(), "");  // never for an IP
  EXPECT_EQ(h2.offered(), (std::vector<std::string>{"h2", "http/1.1"}));
  r = call(connector(ca), uri("127.0.0.1", h1.port()));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, "http/1.1/http1");  // follows ALPN, with the WARN
  EXPECT_EQ(count("status=\"peer did not select h2\""), 1u);
  r = call(connector(ca, false, true), uri("127.0.0.1", h1.port()));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(h1.offered(), std::vector<std::string>{"http/1.1"});
  r = call(connector(ca), uri("127.0.0.1", none.port()));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, "/http1");
  EXPECT_EQ(count("status=\"peer did not select h2\""), 2u);
  EXPECT_EQ(count("alpn=None"), 1u);
  EXPECT_EQ(count("op=\"verify_callback"), 0u);  // a good chain logs nothing
}

TEST_F(Tls, VerificationFailures) {
  const std::string ca = (g_ca / "ca.pem").string();
  TlsEcho expired("expired", "h2"), self("self", "h2"), other("other", "h2");
  const auto uri = [](uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); };
  auto r = call(connector(ca), uri(expired.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::SSL);
  EXPECT_NE(r.error().to_string().find("certificate verify failed"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(count("error=\"certificate has expired\""), 1u);
  EXPECT_GE(count("op=\"verify_callback_chain\""), 1u);
  EXPECT_EQ(count("op=\"connect_tls\" req_id="), 1u);
  // A leaf for another name does not match the IP.
  r = call(connector(ca), uri(other.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::SSL);
  // Self-signed: refused when verifying, accepted when insecure, without verify events.
  r = call(connector(ca), uri(self.port()));
  ASSERT_FALSE(r);
  const size_t verify_events = count("op=\"verify_callback");
  r = call(connector(ca, true), uri(self.port()));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(count("op=\"verify_callback"), verify_events);
}

// Names resolve through a table: every test name is 127.0.0.1.
struct TestNames {
  TestNames() {
    conn::set_resolver([](std::string host, uint16_t port)
                           -> asio::awaitable<infra::Expected<std::vector<infra::net::SocketAddr>, infra::io::Error>> {
      if (host.size() < 5 || host.substr(host.size() - 5) != ".test")
        co_return infra::unexpected(infra::io::Error::custom(infra::io::ErrorKind::Uncategorized,
                                                             "failed to lookup address information: not a test name"));
      co_return std::vector<infra::net::SocketAddr>{
          infra::net::SocketAddr(*infra::net::IpAddr::parse("127.0.0.1"), port)};
    });
  }
  ~TestNames() { conn::set_resolver(nullptr); }
};

TEST_F(Tls, WildcardsAndAddresses) {
  TestNames names;
  const std::string ca = (g_ca / "ca.pem").string();
  TlsEcho wild("wild", "h2"), fwild("fwild", "h2"), local("localhost", "h2"), v6("localhost", "h2", "::1");
  const struct {
    const char* host;
    uint16_t port;
    bool verifies;
  } rows[] = {
      {"a.wild.test", wild.port(), true},
      {"wild.test", wild.port(), false},       // the wildcard needs a label
      {"a.b.wild.test", wild.port(), false},   // and covers one label only
      {"foo.wild.test", fwild.port(), false},  // no partial wildcards
      {"127.0.0.1", local.port(), true},
      {"[::1]", v6.port(), true},
      {"localhost.test", local.port(), false},  // the leaf names "localhost" only
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.host);
    auto out = call(connector(ca), std::string("https://") + r.host + ":" + std::to_string(r.port) + "/");
    EXPECT_EQ(bool(out), r.verifies) << (out ? *out : out.error().debug());
    if (std::string(r.host) == "a.wild.test") {
      EXPECT_EQ(wild.sni(), "a.wild.test");
    }
    if (std::string(r.host) == "[::1]") {
      EXPECT_EQ(v6.sni(), "");
      EXPECT_EQ(v6.peer().rfind("::1:", 0), 0u);
    }
    if (!r.verifies && !out) {
      EXPECT_EQ(out.error().kind(), error::Error::Kind::SSL);
    }
  }
}

TEST_F(Tls, ShutdownWaitsForThePeerOnlySoLong) {
  TlsEcho server("localhost", "h2", "127.0.0.1", TlsEcho::Mode::Hold);
  infra::testing::ClockGuard clock;
  auto c = connector((g_ca / "ca.pem").string());
  auto h = rt.spawn([](QnConnector c, uint16_t port) -> asio::awaitable<bool> {
    auto s = co_await c.call("https://127.0.0.1:" + std::to_string(port));
    if (!s) co_return false;
    co_await (*s)->shutdown();
    co_return true;
  }(c, server.port()));
  infra::testing::eventually([&] { return server.got_close_notify(); });
  EXPECT_FALSE(h.is_finished());
  clock.clk->advance(conn::QnStream::kShutdownWait);
  auto r = block_on(rt, h.join());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(Tls, ExtraTrustFile) {
  TlsEcho server("localhost", "h2");
  const std::string uri = "https://127.0.0.1:" + std::to_string(server.port());
  std::ifstream in(g_ca / "ca.pem");
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(g_ca / "twice.pem") << pem << pem;
  std::ofstream(g_ca / "corrupt.pem") << pem << pem << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  std::ofstream(g_ca / "empty.pem") << "";
  const struct {
    const char* what;
    std::optional<std::string> file;
    bool connects;
    const char* warn;  // nullptr: no WARN of build
  } rows[] = {
      {"unset", std::nullopt, false, "LU_SSL_CERT_FILE not set, using SSL_CERT_FILE"},
      {"missing", (g_ca / "missing.pem").string(), false, "failed to read, skipping"},
      {"duplicate is silent", (g_ca / "twice.pem").string(), true, nullptr},
      {"corrupt third certificate", (g_ca / "corrupt.pem").string(), false, "failed to parse, skipping"},
      {"empty", (g_ca / "empty.pem").string(), false, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t warns = count("WARN qnconnector::connector");
    auto c = connector(r.file);
    EXPECT_EQ(count("WARN qnconnector::connector"), warns + (r.warn ? 1 : 0));
    if (r.warn) {
      EXPECT_GE(count(r.warn), 1u);
    }
    EXPECT_EQ(bool(call(c, uri)), r.connects);
  }
}

TEST_F(Tls, ConnectorNumbersConnectionsAndTimesOut) {
  EXPECT_EQ(host_port_of("http://svc.test/x")->second, 443);  // TLS port whatever the scheme
  EXPECT_EQ(host_port_of("https://[::1]:8443/p")->first, "[::1]");
  EXPECT_FALSE(host_port_of("https:///nohost"));
  EXPECT_FALSE(host_port_of("https://a b:1/"));

  const uint64_t before = REQ_ID_COUNTER.load();
  TlsEcho server("localhost", "h2");
  auto c = connector((g_ca / "ca.pem").string());
  ASSERT_TRUE(call(c, "https://127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(call(c, "https://127.0.0.1:" + std::to_string(server.port())));
  EXPECT_GE(REQ_ID_COUNTER.load(), before + 2);

  // A peer that accepts and never answers: the time-out ends the attempt.
  infra::testing::ClockGuard clock;
  testpeer::ScriptedProxy stall({{testpeer::Step::stall()}});
  Builder b;
  b.options.connect_timeout = 3000;
  auto slow = b.build();
  ASSERT_TRUE(slow);
  auto h = rt.spawn(echo_call(*slow, "https://127.0.0.1:" + std::to_string(stall.port())));
  infra::testing::eventually([&] { return stall.received(0).size() > 0; });  // the ClientHello arrived
  clock.clk->advance(std::chrono::milliseconds(3000));
  auto r = block_on(rt, h.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ((*r).error().kind(), error::Error::Kind::Timeout);
  EXPECT_EQ(count("status=\"connect_timeout\"") + count("status=\"connect and auth timed out\""), 1u);
}

TEST_F(Tls, WritesPayTheLimiterBeforeTheNextWrite) {
  TlsEcho server("localhost", "h2");
  infra::testing::ClockGuard clock;
  EnvVar env((g_ca / "ca.pem").string());
  Builder b;
  b.options.limiter.set_rate(1000);
  auto c = b.build();
  ASSERT_TRUE(c);
  auto first_done = std::make_shared<std::atomic<bool>>(false);
  auto h = rt.spawn([](QnConnector c, uint16_t port, std::shared_ptr<std::atomic<bool>> first_done)
                        -> asio::awaitable<Outcome> {
    auto s = co_await c.call("https://127.0.0.1:" + std::to_string(port));
    if (!s) co_return infra::unexpected(std::move(s).error());
    const std::string a(500, 'a');
    auto n = co_await (*s)->write_some(asio::buffer(a));  // never delayed itself
    if (!n || !(*s)->has_pending_wait()) co_return infra::unexpected(error::Error::invalid_target("no wait"));
    first_done->store(true);
    // A vectored write sends only the first non-empty buffer, after the wait.
    std::array<asio::const_buffer, 3> bufs{asio::const_buffer(), asio::buffer("xy", 2), asio::buffer("zz", 2)};
    auto m = co_await (*s)->write_vectored(bufs);
    if (!m) co_return infra::unexpected(std::move(m).error());
    co_return std::to_string(*m);
  }(*c, server.port(), first_done));
  infra::testing::eventually([&] { return first_done->load(); });
  // The second write waits for the 500 ms the first one booked.
  EXPECT_FALSE(h.is_finished());
  clock.clk->advance(std::chrono::milliseconds(500));
  auto r = block_on(rt, h.join());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().debug();
  EXPECT_EQ(**r, "2");
}

TEST_F(Tls, OptionsReadBackAndVerificationOnByDefault) {
  EnvVar env((g_ca / "ca.pem").string());
  Builder b;
  EXPECT_FALSE(b.options.ssl_insecure);
  b.options.connect_timeout = 1234;
  b.options.http1_only = true;
  b.options.limiter.set_rate(777);
  auto c = b.build();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->options().connect_timeout, 1234u);
  EXPECT_TRUE(c->options().http1_only);
  EXPECT_FALSE(c->options().ssl_insecure);
  EXPECT_TRUE(c->options().limiter.same_budget(b.options.limiter));
  EXPECT_EQ(c->options().limiter.rate(), 777u);
  // A connector built without touching verification refuses a certificate outside the CA.
  TlsEcho self("self", "h2");
  auto r = call(*Builder().build(), "https://127.0.0.1:" + std::to_string(self.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::SSL);
}

// TLS end to end through each kind of real proxy: the target sees the handshake and
// echoes the data that went through the tunnel.
TEST_F(Tls, EchoThroughRealProxies) {
  using qnproxy::Proxy;
  using qnproxy::ProxyInfo;
  using qnproxy::TargetAddr;
  using qnspec::SecretString;
  testpeer::TempDir dir;
  const testpeer::Credentials alice{"alice", "pw-Squid-9"}, bob{"bob", "pw-Ms-3"};
  auto squid = testpeer::start_squid(dir.path, alice);
  auto socks5_open = testpeer::start_microsocks(dir.path, std::nullopt);
  auto socks5_pw = testpeer::start_microsocks(dir.path, bob);
  auto dante = testpeer::start_dante(dir.path);
  TlsEcho server("localhost", "h2");
  const std::string uri = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  const auto info = [](const testpeer::RealProxy& p, bool is_auth, const testpeer::Credentials& c) {
    return ProxyInfo{p.addr(), SecretString(c.first), SecretString(c.second), is_auth};
  };
  const auto at = [](const testpeer::RealProxy& p) { return *TargetAddr::from_str(p.addr()); };
  const testpeer::Credentials none;
  const struct {
    const char* what;
    const testpeer::RealProxy& proxy;
    Proxy entry;
    const char* event;  // a DEBUG event the path must log; nullptr: none checked
  } rows[] = {
      {"squid CONNECT, Basic sent at once", squid, Proxy(Proxy::Http{std::nullopt, at(squid), info(squid, true, alice)}),
       nullptr},
      {"squid CONNECT, Basic learned from the 407", squid,
       Proxy(Proxy::Http{std::nullopt, at(squid), info(squid, false, alice)}),
       "status=\"HTTP authentication retry required\" auth_supported=Basic"},
      {"microsocks SOCKS5, no auth", socks5_open,
       Proxy(Proxy::Socks5{std::nullopt, at(socks5_open), info(socks5_open, false, none)}), nullptr},
      {"microsocks SOCKS5, user and password", socks5_pw,
       Proxy(Proxy::Socks5{std::nullopt, at(socks5_pw), info(socks5_pw, true, bob)}), nullptr},
      {"dante SOCKS5", dante, Proxy(Proxy::Socks5{std::nullopt, at(dante), info(dante, false, none)}), nullptr},
      {"dante SOCKS4", dante, Proxy(Proxy::Socks4{at(dante), SecretString("velmar")}), nullptr},
  };
  infra::testing::LogCapture debug{"debug"};
  size_t ran = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.proxy.missing) continue;
    ASSERT_TRUE(r.proxy.error.empty()) << r.proxy.error;
    EnvVar env((g_ca / "ca.pem").string());
    Builder b;
    b.options.proxies = {r.entry};
    b.options.connect_timeout = 20000;
    auto c = b.build();
    ASSERT_TRUE(c);
    const size_t handshakes = server.handshakes();
    auto out = call(*c, uri);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(*out, "h2/h2");
    EXPECT_EQ(server.handshakes(), handshakes + 1);
    EXPECT_EQ(server.sni(), "");
    if (r.event) {
      size_t n = 0;
      for (const auto& l : debug.lines()) n += l.find(r.event) != std::string::npos;
      EXPECT_EQ(n, 1u);
    }
    ++ran;
  }
  for (const auto& l : debug.lines()) {
    EXPECT_EQ(l.find(alice.second), std::string::npos) << l;
    EXPECT_EQ(l.find(bob.second), std::string::npos) << l;
  }
  if (ran == 0) GTEST_SKIP() << "none of squid, microsocks, dante is installed (scripts/setup.sh installs them)";
}

// Peers that never answer the ClientHello: whichever of the attempt and whole-connect
// timers fires first, the connection ends in Error::Timeout with its event.
TEST_F(Tls, NeverAnsweringPeersTimeOut) {
  infra::testing::ClockGuard clock;
  testpeer::ScriptedProxy stall({{testpeer::Step::stall()}});
  // Listens but never accepts: the kernel completes the TCP handshake into the backlog.
  asio::io_context idle;
  tcp::acceptor never(idle, {asio::ip::make_address("127.0.0.1"), 0});
  TlsEcho server("localhost", "h2");
  const std::string stall_addr = "127.0.0.1:" + std::to_string(stall.port());
  const qnproxy::Proxy stalled_proxy(qnproxy::Proxy::Http{std::nullopt, *qnproxy::TargetAddr::from_str(stall_addr),
                                                          qnproxy::ProxyInfo{stall_addr, {}, {}, false}});
  const struct {
    const char* what;
    std::vector<qnproxy::Proxy> proxies;
    uint16_t port;
  } rows[] = {
      {"a listener that never accepts", {qnproxy::Proxy()}, never.local_endpoint().port()},
      {"a peer that accepts and stalls", {qnproxy::Proxy()}, stall.port()},
      // The whole-connect timer ends the connection rather than failing over to direct.
      {"a proxy that accepts and stalls, then direct", {stalled_proxy, qnproxy::Proxy()}, server.port()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t events = count("status=\"connect_timeout\"") + count("status=\"connect and auth timed out\"");
    Builder b;
    b.options.proxies = r.proxies;
    b.options.connect_timeout = 3000;
    auto c = b.build();
    ASSERT_TRUE(c);
    auto h = rt.spawn(echo_call(*c, "https://127.0.0.1:" + std::to_string(r.port)));
    // Timers start once the attempt reaches them; keep moving the clock until it ends.
    for (int i = 0; i < 10000 && !h.is_finished(); ++i) {
      clock.clk->advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto out = block_on(rt, h.join());
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ((*out).error().kind(), error::Error::Kind::Timeout) << (*out).error().debug();
    EXPECT_GE(count("status=\"connect_timeout\"") + count("status=\"connect and auth timed out\""), events + 1);
  }
}

size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every failed, timed-out or dropped attempt closes all it opened: after them the
// process holds exactly the descriptors it held before (the in-process peers included,
// which close their side once ours goes).
TEST_F(Tls, DescriptorsUnchangedAfterFailedAndDroppedAttempts) {
  TestNames names;
  infra::testing::ClockGuard clock;
  const std::string ca = (g_ca / "ca.pem").string();
  TlsEcho good("localhost", "h2"), expired("expired", "h2");
  testpeer::ScriptedProxy stall({{testpeer::Step::stall()}});
  const std::string basic407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n";
  testpeer::ScriptedProxy refusing_proxy({{testpeer::Step::expect_until("\r\n\r\n"), testpeer::Step::reply(basic407)}});
  uint16_t refused;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    refused = a.local_endpoint().port();
  }
  const auto at = [](uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; };
  const auto with = [&](auto tweak) {
    EnvVar env(ca);
    Builder b;
    tweak(b.options);
    return *b.build();
  };
  const auto plain = with([](conn::StreamOptions&) {});
  // Warm up whatever the process opens once (runtime, OpenSSL, the logger).
  ASSERT_TRUE(call(plain, at(good.port())));
  // The peer closes its side of the warm-up connection on its own thread, after ours.
  infra::testing::eventually([&] { return good.handshakes() == 1 && good.open_sessions() == 0; });
  const size_t before = open_fds();

  EXPECT_FALSE(call(plain, at(refused)));
  EXPECT_FALSE(call(plain, at(expired.port())));
  EXPECT_FALSE(call(plain, "https://nowhere.invalid:443/"));
  NWInterface gone;
  gone.name = "en0";
  gone.if_type = "Ethernet";
  gone.addr = infra::net::SocketAddr(*infra::net::IpAddr::parse("192.0.2.1"), 0);
  EXPECT_FALSE(call(with([&](conn::StreamOptions& o) { o.nw_interface = gone; }), at(good.port())));
  const std::string paddr = "127.0.0.1:" + std::to_string(refusing_proxy.port());
  const qnproxy::Proxy proxy407(qnproxy::Proxy::Http{
      std::nullopt, *qnproxy::TargetAddr::from_str(paddr),
      qnproxy::ProxyInfo{paddr, qnspec::SecretString("u"), qnspec::SecretString("p"), false}});
  EXPECT_FALSE(call(with([&](conn::StreamOptions& o) { o.proxies = {proxy407}; }), at(good.port())));
  EXPECT_EQ(refusing_proxy.connections(), 2u);

  // Timed out against a stalled peer.
  auto timed = rt.spawn(echo_call(with([](conn::StreamOptions& o) { o.connect_timeout = 1000; }), at(stall.port())));
  for (int i = 0; i < 10000 && !timed.is_finished(); ++i) {
    clock.clk->advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto t = block_on(rt, timed.join());
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);
  // Dropped mid-handshake.
  auto dropped = rt.spawn(echo_call(plain, at(stall.port())));
  infra::testing::eventually([&] { return stall.received(1).size() > 0; });
  dropped.abort();
  auto d = block_on(rt, dropped.join());
  EXPECT_TRUE(!d || !*d);  // cancelled, or the handshake answered the abort with its error
  // Connected, then dropped without a shutdown, and one shut down.
  EXPECT_TRUE(block_on(rt, [](QnConnector c, std::string uri) -> asio::awaitable<bool> {
    auto a = co_await c.call(uri);
    auto b = co_await c.call(uri);
    if (!a || !b) co_return false;
    co_await (*b)->shutdown();
    co_return true;
  }(plain, at(good.port()))));

  infra::testing::eventually([&] { return stall.ended(0) && stall.ended(1); });
  infra::testing::eventually([&] { return open_fds() == before; });
  EXPECT_EQ(open_fds(), before);
}

TEST_F(Tls, TwoHundredConcurrentConnects) {
  TlsEcho server("localhost", "h2");
  auto c = connector((g_ca / "ca.pem").string());
  const std::string uri = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  constexpr size_t kConnects = 200;
  std::vector<decltype(rt.spawn(echo_call(c, uri)))> tasks;
  tasks.reserve(kConnects);
  for (size_t i = 0; i < kConnects; ++i) tasks.push_back(rt.spawn(echo_call(c, uri)));
  size_t ok = 0;
  for (auto& t : tasks) {
    auto r = block_on(rt, t.join());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << (*r).error().debug();
    ok += bool(*r);
  }
  EXPECT_EQ(ok, kConnects);
  EXPECT_EQ(server.handshakes(), kConnects);
}

// Streams of one client charge one budget; a rate set mid-transfer applies from the
// next charge, what was booked before stays booked.
TEST_F(Tls, StreamsShareTheClientsLimiter) {
  TlsEcho server("localhost", "h2", "127.0.0.1", TlsEcho::Mode::Sink);
  infra::testing::ClockGuard clock;
  EnvVar env((g_ca / "ca.pem").string());
  Builder b;
  b.options.limiter.set_rate(1000);
  auto c = b.build();
  ASSERT_TRUE(c);
  struct Progress {
    std::atomic<int> writes{0};
    std::atomic<bool> pending{false};
    std::atomic<bool> failed{false};
  };
  auto pa = std::make_shared<Progress>(), pb = std::make_shared<Progress>();
  // Writes 500 bytes `n` times, noting each completed write.
  const auto writer = [](std::shared_ptr<conn::QnStream> s, std::shared_ptr<Progress> p, int n) -> asio::awaitable<void> {
    const std::string data(500, 'w');
    for (int i = 0; i < n; ++i) {
      auto w = co_await s->write_some(asio::buffer(data));
      if (!w || *w != data.size()) p->failed = true;
      p->pending = s->has_pending_wait();
      ++p->writes;
    }
  };
  const std::string uri = "https://127.0.0.1:" + std::to_string(server.port());
  auto sa = block_on(rt, c->call(uri));
  auto sb = block_on(rt, c->call(uri));
  ASSERT_TRUE(sa && sb);
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };

  auto ha = rt.spawn(writer(*sa, pa, 3));  // books [0, 500 ms)
  infra::testing::eventually([&] { return pa->writes == 1; });
  auto hb = rt.spawn(writer(*sb, pb, 2));  // not delayed itself; books [500, 1000 ms)
  infra::testing::eventually([&] { return pb->writes == 1; });
  settle();
  EXPECT_EQ(pa->writes, 1);
  EXPECT_EQ(pb->writes, 1);

  clock.clk->advance(std::chrono::milliseconds(500));  // A pays its wait; books [1000, 1500 ms)
  infra::testing::eventually([&] { return pa->writes == 2; });
  settle();
  EXPECT_EQ(pb->writes, 1);  // B waits for what A booked before it

  infra::RateLimiter handle = c->options().limiter;  // the operation's own copy
  handle.set_rate(0);                                 // unlimited from the next charge
  clock.clk->advance(std::chrono::milliseconds(500));  // B pays up to 1000 ms; its charge is free
  infra::testing::eventually([&] { return pb->writes == 2; });
  EXPECT_FALSE(pb->pending);
  settle();
  EXPECT_EQ(pa->writes, 2);  // A's booking from before the change stays

  clock.clk->advance(std::chrono::milliseconds(500));
  infra::testing::eventually([&] { return pa->writes == 3; });
  EXPECT_FALSE(pa->pending);
  EXPECT_TRUE(block_on(rt, ha.join()));
  EXPECT_TRUE(block_on(rt, hb.join()));
  EXPECT_FALSE(pa->failed || pb->failed);
  infra::testing::eventually([&] { return server.bytes_received() == 2500; });
}

}  // namespace
}  // namespace qnconnector::connector
