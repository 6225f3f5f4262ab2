// The proxy exchanges against real proxies from Debian: squid (CONNECT, Basic through
// basic_ncsa_auth), microsocks (SOCKS5, with and without a password) and dante
// (SOCKS4 and SOCKS5). All on 127.0.0.1; the tunnel reaches an in-process echo target.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "infra/test_util.h"
#include "qnproxy/connect.h"
#include "real_proxies.h"
#include "scripted_proxy.h"

extern char** environ;

namespace qnproxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using http::AuthSupported;
using infra::testing::block_on;
using Result = infra::Status<error::Error>;

using testpeer::accepts;
using testpeer::Child;
using testpeer::free_port;
using testpeer::start_squid;
using testpeer::wait_listening;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/velmar-proxy-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0777);  // squid runs as its own user
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

ProxyInfo info(const std::string& address, bool is_auth, std::string user, std::string pass) {
  return ProxyInfo{address, qnspec::SecretString(std::move(user)), qnspec::SecretString(std::move(pass)), is_auth};
}

class RealProxies : public ::testing::Test {
 protected:
  infra::runtime::SpannedRuntime rt = infra::testing::test_runtime();
  testpeer::ScriptedProxy echo{{{testpeer::Step::echo()}}};
  TempDir dir;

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

  static bool have(const char* path) { return ::access(path, X_OK) == 0; }
};

TEST_F(RealProxies, SquidBasic) {
  if (!have("/usr/sbin/squid")) GTEST_SKIP() << "squid is not installed (scripts/setup.sh installs it)";
  const std::string hash = run("openssl passwd -apr1 'pw-Squid-9'");
  ASSERT_EQ(hash.rfind("$apr1$", 0), 0u);
  std::ofstream(dir.path / "passwd") << "alice:" << hash << "\n";
  ::chmod((dir.path / "passwd").c_str(), 0644);
  const uint16_t port = free_port();
  auto squid = start_squid(dir.path, port, true);
  ASSERT_TRUE(squid->started());
  wait_listening(port, dir.path / "cache.log");
  const std::string addr = "127.0.0.1:" + std::to_string(port);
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
  if (!have("/usr/sbin/squid")) GTEST_SKIP() << "squid is not installed (scripts/setup.sh installs it)";
  const uint16_t port = free_port();
  auto squid = start_squid(dir.path, port, false);
  ASSERT_TRUE(squid->started());
  wait_listening(port, dir.path / "cache.log");
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const Proxy entry(Proxy::Http{std::nullopt, *TargetAddr::from_str(addr), info(addr, false, "", "")});
  auto r = through(port, entry, echo_target());
  EXPECT_TRUE(r) << r.error().debug();
}

TEST_F(RealProxies, Microsocks) {
  if (!have("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/setup.sh installs it)";
  const uint16_t open_port = free_port();
  Child open({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)}, dir.path / "ms-open.log");
  const uint16_t pw_port = free_port();
  Child pw({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(pw_port), "-u", "bob", "-P", "pw-Ms-3"},
           dir.path / "ms-pw.log");
  wait_listening(open_port, dir.path / "ms-open.log");
  wait_listening(pw_port, dir.path / "ms-pw.log");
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
  if (!have("/usr/sbin/danted")) GTEST_SKIP() << "dante-server is not installed (scripts/setup.sh installs it)";
  const uint16_t port = free_port();
  std::ofstream(dir.path / "danted.conf") << "logoutput: stderr\n"
                                          << "internal: 127.0.0.1 port = " << port << "\n"
                                          << "external: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                          << "user.privileged: root\nuser.unprivileged: nobody\n"
                                          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                          << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  Child dante({"/usr/sbin/danted", "-f", (dir.path / "danted.conf").string(), "-p", (dir.path / "danted.pid").string()},
              dir.path / "danted.log");
  wait_listening(port, dir.path / "danted.log");
  const std::string addr = "127.0.0.1:" + std::to_string(port);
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
