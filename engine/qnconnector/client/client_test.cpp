// The HTTP client against the scripted Node peer (testing/h2peer) over real TLS with
// certificates of a per-run test CA.
#include "qnconnector/client/client.h"

#include <openssl/sha.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <thread>

#include "h2peer.h"
#include "qnconnector/client/h2.h"
#include "qnproxy/proxy.h"
#include "real_proxies.h"
#include "infra/test_util.h"

namespace qnconnector::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using infra::testing::block_on;
using namespace std::chrono_literals;

fs::path g_ca;

class CaEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/velmar-ca-XXXXXX";
    g_ca = ::mkdtemp(tmpl);
    const std::string script = std::string(VELMAR_SOURCE_DIR) + "/testing/test-ca.sh";
    ASSERT_EQ(std::system(("bash " + script + " init " + g_ca.string() + " >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("bash " + script + " leaf " + g_ca.string() +
                           " expired --start 20200101000000Z --end 20200102000000Z >/dev/null")
                              .c_str()),
              0);
    ::setenv("LU_SSL_CERT_FILE", (g_ca / "ca.pem").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(g_ca); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new CaEnv);

struct Peer : testpeer::H2Peer {
  explicit Peer(const std::string& mode = "h1", const std::string& leaf = "localhost",
                const std::vector<std::string>& extra = {})
      : testpeer::H2Peer(VELMAR_SOURCE_DIR, (g_ca / (leaf + "-chain.pem")).string(), (g_ca / (leaf + ".key")).string(),
                         mode, "127.0.0.1", extra) {}
};

using ReqResult = infra::Expected<Response, error::Error>;
using BodyResult = infra::Expected<Body, error::Error>;

// A request and its body read: the body's text, or the error of whichever step failed.
struct Outcome {
  std::optional<error::Error> error;
  bool failed_in_body = false;
  uint16_t status = 0;
  std::string body;
  HeaderMap headers;
};

Request make(const std::string& method, const std::string& uri, Body body = {},
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  RequestBuilder b(method, uri);
  for (auto& [n, v] : headers) b.header(n, v);
  b.body(std::move(body));
  auto r = b.build();
  if (!r) throw std::runtime_error("bad test request: " + r.error().to_string());
  return std::move(*r);
}

asio::awaitable<Outcome> exchange(const Client& c, Request req) {
  Outcome o;
  auto r = co_await c.request(std::move(req));
  if (!r) {
    o.error = std::move(r).error();
    co_return o;
  }
  o.status = r->status;
  o.headers = r->headers;
  auto b = co_await c.fetch_body(std::move(r->body));
  if (!b) {
    o.error = std::move(b).error();
    o.failed_in_body = true;
    co_return o;
  }
  o.body = std::string(b->text());
  co_return o;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return s;
}

std::string sha256_hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Polls the peer's counters (each poll is a round trip) for up to 5 s.
template <class F>
void eventually(F cond) {
  for (int i = 0; i < 250 && !cond(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(cond());
}

const client::Error* http_of(const error::Error& e) { return e.http_transport(); }

class ClientTest : public ::testing::Test {
 protected:
  infra::runtime::SpannedRuntime rt = infra::testing::test_runtime();

  static Builder http1() {
    Builder b = Client::builder();
    b.http1_only = true;
    return b;
  }
  static Client build(const Builder& b, std::optional<NWInterface> iface = std::nullopt) {
    auto c = b.build(std::move(iface));
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
  }
  Outcome run(const Client& c, Request req) { return block_on(rt, exchange(c, std::move(req))); }
  Outcome get(const Client& c, const std::string& uri) { return run(c, make("GET", uri)); }
};

TEST_F(ClientTest, Defaults) {
  const Builder b = Client::builder();
  EXPECT_EQ(b.connect_timeout, 0u);
  EXPECT_EQ(b.request_timeout, 0u);
  EXPECT_EQ(b.pool_idle_timeout, 90000u);
  EXPECT_EQ(b.pool_max_idle_per_host, SIZE_MAX);
  EXPECT_EQ(b.max_concurrent_requests, 0x1FFFFFFFFFFFFFFFu);
  EXPECT_EQ(b.client_count, 1u);
  EXPECT_FALSE(b.http1_only);
  EXPECT_FALSE(b.ssl_insecure);
  EXPECT_TRUE(b.proxies.empty());
  EXPECT_EQ(b.write_limiter.rate(), 0u);
  auto c = build(b);
  EXPECT_EQ(c.get_interface_name(), "");
  EXPECT_EQ(c.get_interface_uniqid(), "");
  EXPECT_FALSE(c.get_interface());
  EXPECT_EQ(c.http_stats().free_slots, Builder::kMaxSlots);

  for (size_t bad : {size_t{0}, size_t{Builder::kMaxSlots + 1}}) {
    Builder x = Client::builder();
    x.max_concurrent_requests = bad;
    auto r = x.build(std::nullopt);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().io());
    EXPECT_EQ(r.error().io()->kind(), infra::io::ErrorKind::InvalidInput);
  }
}

TEST_F(ClientTest, BuildMultiple) {
  Builder b = Client::builder();
  b.limiter(infra::RateLimiter(1000000));
  b.client_count = 3;
  NWInterface lo;
  lo.name = "lo";
  lo.addr = infra::net::SocketAddr(*infra::net::IpAddr::parse("127.0.0.1"), 0);
  auto three = b.build_multiple(lo);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_NE((*three)[0].get(), (*three)[1].get());
  for (auto& c : *three) EXPECT_EQ(c->get_interface_uniqid(), lo.get_unique_id());

  b.client_count = 0;
  auto none = b.build_multiple(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const uint64_t before = detail::live_pools();
  detail::g_build_fault = [&](uint64_t i) -> std::optional<error::Error> {
    EXPECT_EQ(detail::live_pools(), before + i);  // those built so far are alive until the failure
    if (i == 2) return error::Error(ssl::ErrorStack(std::vector<ssl::StackEntry>{}));
    return std::nullopt;
  };
  b.client_count = 3;
  auto failed = b.build_multiple(std::nullopt);
  detail::g_build_fault = nullptr;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), error::Error::Kind::OpenSSLStack);
  EXPECT_EQ(detail::live_pools(), before);
}

TEST_F(ClientTest, BodiesFixedChunkedCloseDelimitedAndInterim) {
  Peer peer;
  auto c = build(http1());
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/size/1000", pattern(1000)},
      {"/size/100000?chunked=1", pattern(100000)},
      {"/size/0", ""},
      {"/size/10?info=1", pattern(10)},
      {"/raw/close_delimited", "until the end of the stream"},
  };
  for (const auto& k : cases) {
    auto o = get(c, peer.url(k.path));
    ASSERT_FALSE(o.error) << k.path << ": " << o.error->debug();
    EXPECT_EQ(o.status, 200) << k.path;
    EXPECT_EQ(o.body, k.body) << k.path;
  }
  // One connection served all but the close-delimited answer.
  EXPECT_EQ(peer.stats()["connections"], 1);
  // "Connection: close" is honoured: the next request needs a new connection.
  ASSERT_FALSE(get(c, peer.url("/size/10?close=1")).error);
  ASSERT_FALSE(get(c, peer.url("/size/10")).error);
  EXPECT_EQ(peer.stats()["connections"], 3);
}

TEST_F(ClientTest, SizesOfARealExchange) {
  Peer peer;
  auto c = build(http1());
  const std::string uri = peer.url("/size/1000");
  auto o = run(c, make("GET", uri, {}, {{"x-a", "12345"}}));
  ASSERT_FALSE(o.error);
  const auto s = c.http_stats();
  EXPECT_EQ(s.request_bytes, uri.size() + 3 + 8);
  EXPECT_EQ(s.response_bytes, Client::calculate_headers_size(o.headers) + 1000 + 3);
  // Chunked: no declared length.
  auto ch = get(c, peer.url("/size/10?chunked=1"));
  ASSERT_FALSE(ch.error);
  EXPECT_EQ(c.http_stats().response_bytes, s.response_bytes + Client::calculate_headers_size(ch.headers) + 3);
  // Failures add nothing.
  const auto before = c.http_stats();
  auto bad = get(c, "https://127.0.0.1:1/");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(c.http_stats().request_bytes, before.request_bytes);
  EXPECT_EQ(c.http_stats().response_bytes, before.response_bytes);
}

TEST_F(ClientTest, OneSlotWaitsForTheHeadNotTheBody) {
  Peer peer;
  Builder b = http1();
  b.max_concurrent_requests = 1;
  auto c = build(b);
  // The first body arrives 800 ms after its head; the second request must not wait for it.
  auto t0 = std::chrono::steady_clock::now();
  auto order = block_on(rt, [](const Client& c, std::string slow, std::string fast)
                                -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto first = co_await c.request(make("GET", slow));
    if (!first) co_return seen;
    seen.push_back("head1");
    EXPECT_EQ(c.http_stats().free_slots, 1u);  // the slot went back with the head
    auto second = co_await c.request(make("GET", fast));
    if (!second) co_return seen;
    seen.push_back("head2");
    auto b2 = co_await c.fetch_body(std::move(second->body));
    if (b2) seen.push_back("body2");
    auto b1 = co_await c.fetch_body(std::move(first->body));
    if (b1 && b1->size() == 10) seen.push_back("body1");
    co_return seen;
  }(c, peer.url("/size/10?body_delay=800"), peer.url("/size/10")));
  EXPECT_EQ(order, (std::vector<std::string>{"head1", "head2", "body2", "body1"}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);

  // Waiters pass in arrival order, each after the one before has its head.
  auto arrivals = block_on(rt, [](const Client& c, std::string uri) -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    auto left = std::make_shared<std::atomic<int>>(4);
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(ex, [](const Client& c, std::string uri, int i, auto done, auto mu, auto left) -> asio::awaitable<void> {
        auto r = co_await c.request(make("GET", uri));
        {
          std::lock_guard lk(*mu);
          done->push_back(r ? i : -1);
        }
        if (r) co_await c.fetch_body(std::move(r->body));
        left->fetch_sub(1);
      }(c, uri, i, done, mu, left), asio::detached);
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    while (left->load() > 0) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return *done;
  }(c, peer.url("/size/10?head_delay=100")));
  EXPECT_EQ(arrivals, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ClientTest, Deadlines) {
  Peer peer;
  Builder b = http1();
  b.request_timeout = 1000;
  b.max_concurrent_requests = 1;
  auto c = build(b);
  {
    // Each step has its own second.
    auto o = get(c, peer.url("/size/10?head_delay=600&body_delay=600"));
    ASSERT_FALSE(o.error) << o.error->debug();
    EXPECT_EQ(o.body, pattern(10));
  }
  peer.reset();
  const auto before = c.http_stats();
  {
    auto o = get(c, peer.url("/size/10?head_delay=1200"));
    ASSERT_TRUE(o.error);
    EXPECT_FALSE(o.failed_in_body);
    EXPECT_EQ(o.error->kind(), error::Error::Kind::Timeout);
    EXPECT_EQ(c.http_stats().request_bytes, before.request_bytes);
    EXPECT_EQ(c.http_stats().response_bytes, before.response_bytes);
    EXPECT_EQ(c.http_stats().free_slots, 1u);
    eventually([&] { return peer.stats()["open"] == 0; });
  }
  {
    auto o = get(c, peer.url("/size/10?body_delay=1500"));
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.failed_in_body);
    EXPECT_EQ(o.error->kind(), error::Error::Kind::Timeout);
  }
  {
    Builder forever = http1();
    forever.request_timeout = UINT64_MAX;
    auto f = build(forever);
    auto o = get(f, peer.url("/size/10?head_delay=50"));
    ASSERT_FALSE(o.error) << o.error->debug();
  }
}

TEST_F(ClientTest, CallerCancellationAbandonsTheRequest) {
  Peer peer;
  Builder b = http1();
  b.max_concurrent_requests = 1;
  auto c = build(b);
  auto aborted = block_on(rt, [](const Client& c, std::string uri) -> asio::awaitable<bool> {
    asio::cancellation_signal sig;
    auto ex = co_await asio::this_coro::executor;
    auto flag = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(ex, c.request(make("GET", uri)),
                   asio::bind_cancellation_slot(sig.slot(), [flag](std::exception_ptr e, ReqResult r) {
                     flag->store(e || !r ? 1 : 2);
                   }));
    asio::steady_timer t(ex, 200ms);
    co_await t.async_wait(asio::use_awaitable);
    sig.emit(asio::cancellation_type::terminal);
    while (flag->load() == 0) {
      asio::steady_timer w(ex, 10ms);
      co_await w.async_wait(asio::use_awaitable);
    }
    co_return flag->load() == 1;
  }(c, peer.url("/hold")));
  EXPECT_TRUE(aborted);
  EXPECT_EQ(c.http_stats().free_slots, 1u);
  EXPECT_EQ(c.http_stats().request_bytes, 0u);
  eventually([&] { return peer.stats()["open"] == 0; });
}

TEST_F(ClientTest, PoolReuseIdleCloseCapAndRelease) {
  Peer peer;
  {
    Builder b = http1();
    b.pool_idle_timeout = 300;
    auto c = build(b);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(get(c, peer.url("/size/10")).error);
    EXPECT_EQ(peer.stats()["connections"], 1);
    EXPECT_EQ(peer.stats()["open"], 1);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(peer.stats()["open"], 1);
    eventually([&] { return peer.stats()["open"] == 0; });
  }
  peer.reset();
  {
    Builder b = http1();
    b.pool_max_idle_per_host = 2;
    auto c = build(b);
    block_on(rt, [](const Client& c, std::string uri) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto left = std::make_shared<std::atomic<int>>(5);
      for (int i = 0; i < 5; ++i) {
        asio::co_spawn(ex, [](const Client& c, std::string uri, auto left) -> asio::awaitable<void> {
          co_await exchange(c, make("GET", uri));
          left->fetch_sub(1);
        }(c, uri, left), asio::detached);
      }
      while (left->load() > 0) {
        asio::steady_timer t(ex, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }(c, peer.url("/size/10?head_delay=200")));
    EXPECT_EQ(peer.stats()["connections"], 5);
    eventually([&] { return peer.stats()["open"] == 2; });
    // Releasing the client closes what it kept.
    { Client gone = std::move(c); }
    eventually([&] { return peer.stats()["open"] == 0; });
  }
}

TEST_F(ClientTest, NarrowResend) {
  Peer peer;
  auto c = build(http1());
  // The peer closes the idle connection; the next request goes out on a new one.
  ASSERT_FALSE(get(c, peer.url("/size/10?idle_close=50")).error);
  std::this_thread::sleep_for(200ms);
  auto o = get(c, peer.url("/size/10"));
  ASSERT_FALSE(o.error) << o.error->debug();
  EXPECT_EQ(peer.stats()["connections"], 2);

  // A request the peer read is never sent again.
  peer.reset();
  auto post = run(c, make("POST", peer.url("/read_close"), Body::from_string("commit once")));
  ASSERT_TRUE(post.error);
  ASSERT_TRUE(http_of(*post.error));
  EXPECT_TRUE(http_of(*post.error)->is_incomplete_message());
  EXPECT_NE(post.error->debug().find("IncompleteMessage"), std::string::npos);
  EXPECT_EQ(peer.stats()["requests"], 1);
}

TEST_F(ClientTest, Errors) {
  Peer peer;
  Peer expired("h1", "expired");
  auto c = build(http1());
  NWInterface lo;
  lo.name = "lo";
  lo.addr = infra::net::SocketAddr(*infra::net::IpAddr::parse("127.0.0.1"), 0);
  auto bound = build(http1(), lo);

  struct Case {
    const Client* client;
    std::string uri;
    Error::Kind kind;
    std::string word;  // in the debug text
    bool in_body;
  } cases[] = {
      {&c, "https://127.0.0.1:1/", Error::Kind::Connect, "ConnectionRefused", false},
      {&bound, "https://127.0.0.1:1/", Error::Kind::Connect, "TargetNotReachable", false},
      {&c, expired.url("/size/1"), Error::Kind::Connect, "certificate verify failed", false},
      {&c, peer.url("/size/1000?cut=100"), Error::Kind::IncompleteMessage, "IncompleteMessage", true},
      {&c, peer.url("/raw/malformed"), Error::Kind::ResponseParse, "Parse", false},
      {&c, peer.url("/raw/huge_head"), Error::Kind::ResponseParse, "Parse", false},
      {&c, peer.url("/raw/declared_huge"), Error::Kind::IncompleteMessage, "IncompleteMessage", true},
      {&c, peer.url("/raw/overlong"), Error::Kind::IncompleteMessage, "IncompleteMessage", true},
  };
  for (const auto& k : cases) {
    auto o = get(*k.client, k.uri);
    ASSERT_TRUE(o.error) << k.uri;
    EXPECT_EQ(o.failed_in_body, k.in_body) << k.uri;
    ASSERT_EQ(o.error->kind(), error::Error::Kind::HttpTransport) << k.uri << " " << o.error->debug();
    EXPECT_EQ(http_of(*o.error)->kind(), k.kind) << k.uri << " " << o.error->debug();
    EXPECT_NE(o.error->debug().find(k.word), std::string::npos) << o.error->debug();
    EXPECT_EQ(o.error->warrants_interface_replace(), k.kind == Error::Kind::Connect) << k.uri;
  }

  // Refused before any connection.
  peer.reset();
  auto wrong_length = run(c, make("PUT", peer.url("/sink"), Body::from_string("abc"), {{"content-length", "4"}}));
  ASSERT_TRUE(wrong_length.error);
  EXPECT_EQ(http_of(*wrong_length.error)->kind(), Error::Kind::InvalidRequest);
  EXPECT_FALSE(RequestBuilder("GET", peer.url("/")).header("x-a", "a\r\nb").build());
  EXPECT_FALSE(RequestBuilder("GET", "/size/1").build());
  EXPECT_EQ(peer.stats()["connections"], 0);
}

TEST_F(ClientTest, Http2AndHttp1OnOnePort) {
  Peer peer("h2");
  auto c = build(Client::builder());
  auto o = get(c, peer.url("/size/10"));
  ASSERT_FALSE(o.error) << o.error->debug();
  EXPECT_EQ(o.body, pattern(10));
  // HTTP/1.1 only speaks to the same port.
  auto h1 = build(http1());
  auto ok = get(h1, peer.url("/size/10"));
  ASSERT_FALSE(ok.error) << ok.error->debug();
  EXPECT_EQ(ok.body, pattern(10));
  EXPECT_EQ(peer.stats()["versions"], (std::vector<std::string>{"2.0", "1.1"}));
}

TEST_F(ClientTest, NoAlpnPeer) {
  Peer peer("noalpn");
  auto c = build(Client::builder());
  auto o = get(c, peer.url("/size/10"));
  ASSERT_FALSE(o.error) << o.error->debug();
  EXPECT_EQ(o.body, pattern(10));
}

TEST_F(ClientTest, LargeBodies) {
  Peer peer;
  auto c = build(http1());
  constexpr size_t k8M = 8 << 20;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(k8M, uint8_t{0x5a});
  Body shared = Body::shared(bytes);
  auto put = run(c, make("PUT", peer.url("/sink"), shared));
  ASSERT_FALSE(put.error) << put.error->debug();
  auto j = nlohmann::json::parse(put.body);
  EXPECT_EQ(j["bytes"], k8M);
  EXPECT_EQ(j["sha256"], sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), k8M)));
  EXPECT_EQ(j["length"], std::to_string(k8M));

  auto got = block_on(rt, [](const Client& c, std::string uri) -> asio::awaitable<BodyResult> {
    auto r = co_await c.request(make("GET", uri));
    if (!r) co_return infra::unexpected(std::move(r).error());
    co_return co_await c.fetch_body(std::move(r->body));
  }(c, peer.url("/size/" + std::to_string(k8M))));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), k8M);
  EXPECT_EQ(got->text(), pattern(k8M));

  auto empty = run(c, make("PUT", peer.url("/sink"), Body(), {{"content-length", "0"}}));
  ASSERT_FALSE(empty.error);
  EXPECT_EQ(nlohmann::json::parse(empty.body)["length"], "0");
}

TEST_F(ClientTest, BoundToAnotherLoopbackAddress) {
  Peer peer;
  NWInterface lo2;
  lo2.name = "lo";
  lo2.addr = infra::net::SocketAddr(*infra::net::IpAddr::parse("127.0.0.2"), 0);
  auto c = build(http1(), lo2);
  auto o = get(c, peer.url("/size/10"));
  ASSERT_FALSE(o.error) << o.error->debug();
  EXPECT_EQ(peer.stats()["peers"][0], "127.0.0.2");
}

qnproxy::Proxy proxy_entry(bool socks, uint16_t port, bool is_auth, std::string user, std::string pass) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  qnproxy::ProxyInfo info{addr, qnspec::SecretString(std::move(user)), qnspec::SecretString(std::move(pass)), is_auth};
  auto target = *qnproxy::TargetAddr::from_str(addr);
  if (socks) return qnproxy::Proxy(qnproxy::Proxy::Socks5{std::nullopt, target, info});
  return qnproxy::Proxy(qnproxy::Proxy::Http{std::nullopt, target, info});
}

TEST_F(ClientTest, ThroughSquidAndMicrosocks) {
  if (!testpeer::installed(testpeer::kSquid) || !testpeer::installed(testpeer::kMicrosocks))
    GTEST_SKIP() << "squid or microsocks is not installed (scripts/setup.sh installs them)";
  Peer peer;
  testpeer::TempDir dir;
  auto squid = testpeer::start_squid(dir.path, testpeer::Credentials{"alice", "pw-Squid-9"});
  ASSERT_TRUE(squid.error.empty()) << squid.error;
  auto socks = testpeer::start_microsocks(dir.path, std::nullopt);
  ASSERT_TRUE(socks.error.empty()) << socks.error;
  const uint16_t squid_port = squid.port;
  const uint16_t socks_port = socks.port;

  for (const auto& entry : {proxy_entry(false, squid_port, true, "alice", "pw-Squid-9"),
                            proxy_entry(true, socks_port, false, "", "")}) {
    auto c = build(http1().proxy({entry}));
    auto o = get(c, peer.url("/size/10"));
    ASSERT_FALSE(o.error) << o.error->debug();
    EXPECT_EQ(o.body, pattern(10));
  }
  auto denied = build(http1().proxy({proxy_entry(false, squid_port, true, "alice", "not-it")}));
  auto o = get(denied, peer.url("/size/10"));
  ASSERT_TRUE(o.error);
  ASSERT_NE(o.error->proxy_auth_fail_error(), nullptr) << o.error->debug();
  EXPECT_NE(o.error->debug().find("407"), std::string::npos);
  EXPECT_EQ(peer.stats()["requests"], 2);
}

// ---- HTTP/2 ----

// Runs every request at once (each with its body read) and waits for all.
std::vector<Outcome> burst(const infra::runtime::SpannedRuntime& rt, const Client& c, std::vector<Request> reqs) {
  return block_on(rt, [](const Client& c, std::vector<Request> reqs) -> asio::awaitable<std::vector<Outcome>> {
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<std::vector<Outcome>>(reqs.size());
    auto left = std::make_shared<std::atomic<size_t>>(reqs.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      asio::co_spawn(ex, [](const Client& c, Request r, size_t i, auto out, auto left) -> asio::awaitable<void> {
        (*out)[i] = co_await exchange(c, std::move(r));
        left->fetch_sub(1);
      }(c, std::move(reqs[i]), i, out, left), asio::detached);
    }
    while (left->load() > 0) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return std::move(*out);
  }(c, std::move(reqs)));
}

std::vector<Request> gets(const std::string& uri, size_t n) {
  std::vector<Request> v;
  for (size_t i = 0; i < n; ++i) v.push_back(make("GET", uri));
  return v;
}

bool seen_reset(const nlohmann::json& stats, int code) {
  for (const auto& r : stats["resets"])
    if (r == code) return true;
  return false;
}

TEST_F(ClientTest, Http2ThousandGetsOverOneConnection) {
  for (const std::string limit : {"", "10"}) {
    Peer peer("h2", "localhost", limit.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--max_streams", limit});
    Builder b = Client::builder();
    b.max_concurrent_requests = 230;
    auto c = build(b);
    std::vector<Request> reqs;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < 1000; ++i) {
      sizes.push_back(i % 97 * 53 + i % 3);
      reqs.push_back(make("GET", peer.url("/size/" + std::to_string(sizes.back()))));
    }
    auto out = burst(rt, c, std::move(reqs));
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_FALSE(out[i].error) << i << ": " << out[i].error->debug();
      ASSERT_EQ(out[i].body, pattern(sizes[i])) << i;
    }
    const auto st = peer.stats();
    EXPECT_EQ(st["connections"], 1) << limit;
    EXPECT_EQ(st["requests"], 1000);
    EXPECT_EQ(st["versions"][999], "2.0");
    if (!limit.empty()) {
      EXPECT_LE(st["max_open_streams"], 10);
    }
    EXPECT_EQ(c.http_stats().free_slots, 230u);
  }
}

TEST_F(ClientTest, Http2BurstAtANewDestination) {
  // h2: the burst waits for the first connection and shares it; HTTP/1.1 only: one each.
  for (const std::string mode : {"h2", "h1"}) {
    Peer peer(mode);
    auto c = build(Client::builder());
    auto out = burst(rt, c, gets(peer.url("/size/10?head_delay=100"), 20));
    for (const auto& o : out) ASSERT_FALSE(o.error) << o.error->debug();
    EXPECT_EQ(peer.stats()["connections"], mode == "h2" ? 1 : 20) << mode;
  }
}

TEST_F(ClientTest, Http2IdleCloseAndRelease) {
  Peer peer("h2");
  {
    Builder b = Client::builder();
    b.pool_idle_timeout = 300;
    auto c = build(b);
    // A body still unread keeps the connection: the clock runs only with no stream open.
    auto held = block_on(rt, [](const Client& c, std::string uri) -> asio::awaitable<ReqResult> {
      co_return co_await c.request(make("GET", uri));
    }(c, peer.url("/size/10?body_delay=600")));
    ASSERT_TRUE(held);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(peer.stats()["open"], 1);
    auto body = block_on(rt, c.fetch_body(std::move(held->body)));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->text(), pattern(10));
    eventually([&] { return peer.stats()["open"] == 0; });
    ASSERT_FALSE(get(c, peer.url("/size/10")).error);
    EXPECT_EQ(peer.stats()["connections"], 2);
  }
  peer.reset();
  {
    // Releasing the client closes its connection once nothing runs on it.
    auto c = build(Client::builder());
    ASSERT_FALSE(get(c, peer.url("/size/10")).error);
    EXPECT_EQ(peer.stats()["open"], 1);
    { Client gone = std::move(c); }
    eventually([&] { return peer.stats()["open"] == 0; });
  }
}

TEST_F(ClientTest, Http2Deadlines) {
  // One stream at a time on the peer: a slot not given back would stall the last request.
  Peer peer("h2", "localhost", {"--max_streams", "1"});
  Builder b = Client::builder();
  b.request_timeout = 1000;
  b.max_concurrent_requests = 1;
  auto c = build(b);
  auto head = get(c, peer.url("/size/10?head_delay=1500"));
  ASSERT_TRUE(head.error);
  EXPECT_FALSE(head.failed_in_body);
  EXPECT_EQ(head.error->kind(), error::Error::Kind::Timeout);
  EXPECT_EQ(c.http_stats().free_slots, 1u);
  eventually([&] { return seen_reset(peer.stats(), 8); });

  peer.reset();
  auto body = get(c, peer.url("/size/10?body_delay=1500"));
  ASSERT_TRUE(body.error);
  EXPECT_TRUE(body.failed_in_body);
  EXPECT_EQ(body.error->kind(), error::Error::Kind::Timeout);
  eventually([&] { return seen_reset(peer.stats(), 8); });

  auto ok = get(c, peer.url("/size/10"));
  ASSERT_FALSE(ok.error) << ok.error->debug();
  EXPECT_EQ(peer.stats()["connections"], 0);  // since the reset: still the first one
  // Only the request whose head arrived is counted.
  EXPECT_EQ(c.http_stats().request_bytes,
            peer.url("/size/10?body_delay=1500").size() + 3 + peer.url("/size/10").size() + 3);
}

TEST_F(ClientTest, Http2GoawayAndResets) {
  Peer peer("h2");
  auto c = build(Client::builder());
  ASSERT_FALSE(get(c, peer.url("/size/1")).error);
  peer.reset();
  // The peer takes the 5th stream as its last: those above it are resent once on a new
  // connection, those up to it complete on the old one.
  peer.goaway_after(5);
  auto out = burst(rt, c, gets(peer.url("/size/100?head_delay=300"), 20));
  for (const auto& o : out) {
    ASSERT_FALSE(o.error) << o.error->debug();
    EXPECT_EQ(o.body, pattern(100));
  }
  auto st = peer.stats();
  EXPECT_EQ(st["goaways"], 1);
  EXPECT_EQ(st["requests"], 20);
  EXPECT_EQ(st["connections"], 1);  // counted since the reset: the new one

  struct Case {
    int code;
    std::string name;
  } cases[] = {{7, "REFUSED_STREAM"}, {1, "PROTOCOL_ERROR"}, {8, "CANCEL"}};
  for (const auto& k : cases) {
    peer.reset();
    auto o = get(c, peer.url("/rst?code=" + std::to_string(k.code)));
    ASSERT_TRUE(o.error) << k.name;
    ASSERT_TRUE(http_of(*o.error)) << o.error->debug();
    EXPECT_EQ(http_of(*o.error)->kind(), Error::Kind::Http2);
    EXPECT_EQ(http_of(*o.error)->h2_code(), static_cast<uint32_t>(k.code));
    EXPECT_NE(o.error->debug().find(k.name), std::string::npos) << o.error->debug();
    EXPECT_FALSE(o.error->warrants_interface_replace()) << k.name;
    EXPECT_EQ(peer.stats()["requests"], 1) << k.name;  // a reset stream is never sent again
  }
  ASSERT_FALSE(get(c, peer.url("/size/1")).error);
}

TEST_F(ClientTest, Http2ConnectionLostWithRequestsWaiting) {
  // One stream at a time: the first request holds it when the peer drops the connection;
  // the two waiting for a stream never reached the peer and are resent, the first is not.
  Peer peer("h2", "localhost", {"--max_streams", "1"});
  auto c = build(Client::builder());
  ASSERT_FALSE(get(c, peer.url("/size/1")).error);
  peer.reset();
  auto out = block_on(rt, [](const Client& c, std::string lost, std::string ok) -> asio::awaitable<std::vector<Outcome>> {
    auto ex = co_await asio::this_coro::executor;
    auto res = std::make_shared<std::vector<Outcome>>(3);
    auto left = std::make_shared<std::atomic<int>>(3);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [](const Client& c, std::string uri, int i, auto res, auto left) -> asio::awaitable<void> {
        (*res)[i] = co_await exchange(c, make("GET", uri));
        left->fetch_sub(1);
      }(c, i == 0 ? lost : ok, i, res, left), asio::detached);
      asio::steady_timer t(ex, 100ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    while (left->load() > 0) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return *res;
  }(c, peer.url("/read_close?after=400"), peer.url("/size/10")));
  ASSERT_TRUE(out[0].error);
  EXPECT_EQ(http_of(*out[0].error)->kind(), Error::Kind::IncompleteMessage) << out[0].error->debug();
  for (int i : {1, 2}) {
    ASSERT_FALSE(out[i].error) << out[i].error->debug();
    EXPECT_EQ(out[i].body, pattern(10));
  }
  const auto st = peer.stats();
  EXPECT_EQ(st["connections"], 1) << st.dump();  // the new one
  EXPECT_EQ(st["requests"], 3);
}

TEST_F(ClientTest, Http2LargeBodies) {
  Peer peer("h2");
  auto c = build(Client::builder());
  constexpr size_t k8M = 8 << 20;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(k8M, uint8_t{0xa5});
  auto put = run(c, make("PUT", peer.url("/sink"), Body::shared(bytes)));
  ASSERT_FALSE(put.error) << put.error->debug();
  auto j = nlohmann::json::parse(put.body);
  EXPECT_EQ(j["bytes"], k8M);
  EXPECT_EQ(j["sha256"], sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), k8M)));
  EXPECT_EQ(j["length"], std::to_string(k8M));
  EXPECT_EQ(bytes.use_count(), 1);  // nothing kept a share of the body

  // An unread body holds at most one stream window; reading it later gets all of it.
  const std::string uri = peer.url("/size/" + std::to_string(k8M));
  auto got = block_on(rt, [](const Client& c, std::string uri) -> asio::awaitable<std::pair<size_t, BodyResult>> {
    auto r = co_await c.request(make("GET", uri));
    if (!r) co_return std::make_pair(size_t{0}, BodyResult(infra::unexpected(std::move(r).error())));
    auto st = detail::take_state(r->body);
    // Wait for the peer to fill what it may (a loaded machine can take seconds), then a while more:
    // it must stop at one window.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && st->h2->buffered(*st->h2_stream) == 0; ++i) {
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    t.expires_after(500ms);
    co_await t.async_wait(asio::use_awaitable);
    const size_t held = st->h2->buffered(*st->h2_stream);
    auto b = co_await c.fetch_body(ResponseBody(std::move(st)));
    co_return std::make_pair(held, std::move(b));
  }(c, uri));
  EXPECT_GT(got.first, 0u);
  EXPECT_LE(got.first, static_cast<size_t>(detail::H2Conn::kStreamWindow));
  ASSERT_TRUE(got.second) << got.second.error().debug();
  EXPECT_EQ(got.second->text(), pattern(k8M));

  // A body dropped unread resets its stream; the connection carries on.
  peer.reset();
  block_on(rt, [](const Client& c, std::string uri) -> asio::awaitable<void> {
    auto r = co_await c.request(make("GET", uri));
    EXPECT_TRUE(r);
  }(c, uri));
  eventually([&] { return seen_reset(peer.stats(), 8); });
  ASSERT_FALSE(get(c, peer.url("/size/10")).error);
  EXPECT_EQ(peer.stats()["connections"], 0);
}

TEST_F(ClientTest, Http2BoundAndThroughProxies) {
  Peer peer("h2");
  NWInterface lo2;
  lo2.name = "lo";
  lo2.addr = infra::net::SocketAddr(*infra::net::IpAddr::parse("127.0.0.2"), 0);
  auto bound = build(Client::builder(), lo2);
  ASSERT_FALSE(get(bound, peer.url("/size/10")).error);
  EXPECT_EQ(peer.stats()["peers"][0], "127.0.0.2");
  EXPECT_EQ(peer.stats()["versions"][0], "2.0");

  if (!testpeer::installed(testpeer::kSquid) || !testpeer::installed(testpeer::kMicrosocks))
    GTEST_SKIP() << "squid or microsocks is not installed (scripts/setup.sh installs them)";
  testpeer::TempDir dir;
  auto squid = testpeer::start_squid(dir.path, testpeer::Credentials{"alice", "pw-Squid-9"});
  ASSERT_TRUE(squid.error.empty()) << squid.error;
  auto socks = testpeer::start_microsocks(dir.path, std::nullopt);
  ASSERT_TRUE(socks.error.empty()) << socks.error;
  peer.reset();
  for (const auto& entry : {proxy_entry(false, squid.port, true, "alice", "pw-Squid-9"),
                            proxy_entry(true, socks.port, false, "", "")}) {
    auto c = build(Client::builder().proxy({entry}));
    auto o = get(c, peer.url("/size/10"));
    ASSERT_FALSE(o.error) << o.error->debug();
    EXPECT_EQ(o.body, pattern(10));
  }
  EXPECT_EQ(peer.stats()["versions"], (std::vector<std::string>{"2.0", "2.0"}));
}

// What a bad server may send, against a session with no socket.
TEST_F(ClientTest, Http2ServerBytes) {
  const std::string settings("\0\0\0\4\0\0\0\0\0", 9);
  const std::string head_end("\0\0\1\1\5\0\0\0\1\x88", 10);
  const std::string head("\0\0\1\1\4\0\0\0\1\x88", 10);
  const std::string data_hi("\0\0\2\0\1\0\0\0\1hi", 11);
  const std::string rst_proto("\0\0\4\3\0\0\0\0\1\0\0\0\1", 13);
  const std::string goaway0("\0\0\x08\7\0\0\0\0\0\0\0\0\0\0\0\0\0", 17);
  const std::string head_len5("\0\0\5\1\4\0\0\0\1\x88\x0f\x0d\x01" "5", 14);
  const std::string data_long("\0\0\7\0\1\0\0\0\1toolong", 16);
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> body;  // else the error's debug text holds `word`
    std::string word;
  } cases[] = {
      {"empty answer", settings + head_end, "", ""},
      {"body", settings + head + data_hi, "hi", ""},
      {"reset", settings + rst_proto, std::nullopt, "Http2(PROTOCOL_ERROR)"},
      {"end before the body", settings + head, std::nullopt, "IncompleteMessage"},
      {"never processed", settings + goaway0, std::nullopt, "NotReady"},
      {"longer than declared", settings + head_len5 + data_long, std::nullopt, "Http2(PROTOCOL_ERROR)"},
      {"not HTTP/2", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", std::nullopt, "Http2("},
      {"nothing", "", std::nullopt, "IncompleteMessage"},
  };
  const auto req = make("GET", "https://replay.test/");
  for (const auto& k : cases) {
    auto r = block_on(rt, detail::h2_replay(k.bytes, req));
    if (k.body) {
      ASSERT_TRUE(r) << k.name << ": " << r.error().debug();
      EXPECT_EQ(r->first, 200) << k.name;
      EXPECT_EQ(r->second.text(), *k.body) << k.name;
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_NE(r.error().debug().find(k.word), std::string::npos) << k.name << ": " << r.error().debug();
    }
  }
}

}  // namespace
}  // namespace qnconnector::client
