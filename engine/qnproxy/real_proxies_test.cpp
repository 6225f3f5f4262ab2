// The proxy exchanges against real proxies from Debian: squid (CONNECT, Basic through
// basic_ncsa_auth), microsocks (SOCKS5, with and without a password) and dante
// (SOCKS4 and SOCKS5). All on 127.0.0.1; the tunnel reaches an in-process echo target.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "infra/test_util.h"
#include "qnproxy/connect.h"
#include "real_proxies.h"
#include "scripted_proxy.h"

namespace qnproxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using http::AuthSupported;
using infra::testing::block_on;
using Result = infra::Status<error::Error>;

ProxyInfo info(const std::string& address, bool is_auth, std::string user, std::string pass) {
  return ProxyInfo{address, qnspec::SecretString(std::move(user)), qnspec::SecretString(std::move(pass)), is_auth};
}

// Skips when the proxy is not installed; fails when it would not start.
#define START_OR_SKIP(var, expr)             \
  auto var = (expr);                         \
  if (var.missing) GTEST_SKIP() << var.error; \
  ASSERT_TRUE(var.error.empty()) << var.error

class RealProxies : public ::testing::Test {
 protected:
  infra::runtime::SpannedRuntime rt = infra::testing::test_runtime();
  testpeer::ScriptedProxy echo{{{testpeer::Step::echo()}}};
  testpeer::TempDir dir;

  TargetAddr echo_target() { return *TargetAddr::from_str("127.0.0.1:" + std::to_string(echo.port())); }

  // One dispatch through the proxy at `port`; on success the tunnel must echo.
  Result through(uint16_t port, const Proxy& entry, const TargetAddr& tgt, std::optional<AuthSupported> auth = {}) {
    return block_on(rt, [](uint16_t port, const Proxy& entry, const TargetAddr& tgt,
                           std::optional<AuthSupported> auth) -> asio::awaitable<Result> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto r = co_await connect_with_socket(std::move(auth), s, entry, tgt, 1);
      if (!r) co_return r;
      const std::string ping = "hello through a real proxy";
      co_await asio::async_write(s, asio::buffer(ping), asio::use_awaitable);
      std::string back(ping.size(), '\0');
      co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
      if (back != ping) co_return infra::unexpected(error::Error::unknown("echo mismatch"));
      co_return r;
    }(port, entry, tgt, std::move(auth)));
  }
};

TEST_F(RealProxies, SquidBasic) {
  START_OR_SKIP(squid, testpeer::start_squid(dir.path, testpeer::Credentials{"alice", "pw-Squid-9"}));
  const uint16_t port = squid.port;
  const std::string addr = squid.addr();
  const auto entry = [&](bool is_auth, const char* pass) {
    return Proxy(Proxy::Http{std::nullopt, *TargetAddr::from_str(addr), info(addr, is_auth, "alice", pass)});
  };
  // Credentials sent at once.
  EXPECT_TRUE(through(port, entry(true, "pw-Squid-9"), echo_target()));
  // Wrong password.
  auto wrong = through(port, entry(true, "not-it"), echo_target());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().debug(), "HTTP(HttpCodeNot200(407))");
  // First attempt learns Basic from the 407, the second sends it.
  auto first = through(port, entry(false, "pw-Squid-9"), echo_target());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().debug(), "HttpAuthRetryRequired(Basic)");
  EXPECT_TRUE(through(port, entry(false, "pw-Squid-9"), echo_target(), *first.error().auth()));
}

TEST_F(RealProxies, SquidWithoutAuth) {
  START_OR_SKIP(squid, testpeer::start_squid(dir.path, std::nullopt));
  const uint16_t port = squid.port;
  const std::string addr = squid.addr();
  const Proxy entry(Proxy::Http{std::nullopt, *TargetAddr::from_str(addr), info(addr, false, "", "")});
  auto r = through(port, entry, echo_target());
  EXPECT_TRUE(r) << r.error().debug();
}

TEST_F(RealProxies, Microsocks) {
  START_OR_SKIP(open, testpeer::start_microsocks(dir.path, std::nullopt));
  START_OR_SKIP(pw, testpeer::start_microsocks(dir.path, testpeer::Credentials{"bob", "pw-Ms-3"}));
  const uint16_t open_port = open.port, pw_port = pw.port;
  const auto entry = [&](uint16_t port, bool is_auth, const char* user, const char* pass) {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    return Proxy(Proxy::Socks5{std::nullopt, *TargetAddr::from_str(addr), info(addr, is_auth, user, pass)});
  };
  auto r = through(open_port, entry(open_port, false, "", ""), echo_target());
  EXPECT_TRUE(r) << r.error().debug();
  r = through(pw_port, entry(pw_port, true, "bob", "pw-Ms-3"), echo_target());
  EXPECT_TRUE(r) << r.error().debug();
  auto wrong = through(pw_port, entry(pw_port, true, "bob", "nope"), echo_target());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().debug().rfind("Socks5(PasswordAuthFailure(", 0), 0u) << wrong.error().debug();
}

TEST_F(RealProxies, DanteSocks4AndSocks5) {
  START_OR_SKIP(dante, testpeer::start_dante(dir.path));
  const uint16_t port = dante.port;
  const std::string addr = dante.addr();
  const Proxy s4(Proxy::Socks4{*TargetAddr::from_str(addr), qnspec::SecretString("velmar")});
  auto r = through(port, s4, echo_target());
  EXPECT_TRUE(r) << r.error().debug();
  // Dante answers the SOCKS4a form with 91, so 4a runs against the scripted proxy only.
  const Proxy s5(Proxy::Socks5{std::nullopt, *TargetAddr::from_str(addr), info(addr, false, "", "")});
  r = through(port, s5, echo_target());
  EXPECT_TRUE(r) << r.error().debug();
}

}  // namespace
}  // namespace qnproxy
