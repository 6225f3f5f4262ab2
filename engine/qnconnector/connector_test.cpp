// TLS connections through the connector against an in-process TLS echo server that
// presents certificates of a per-run test CA (testing/test-ca.sh).
#include "qnconnector/connector.h"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "infra/test_util.h"
#include "qnconnector/conn.h"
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

}  // namespace
}  // namespace qnconnector::connector
