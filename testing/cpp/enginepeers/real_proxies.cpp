#include "real_proxies.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <fstream>

extern char** environ;

namespace testpeer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

Child::Child(std::vector<std::string> argv, const fs::path& log) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {  // up to 5 s for a clean exit
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/velmar-proxy-XXXXXX";
  path = ::mkdtemp(tmpl);
  ::chmod(path.c_str(), 0777);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

namespace {
bool accepts(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

RealProxy started(std::unique_ptr<Child> child, uint16_t port, const fs::path& log) {
  RealProxy p{std::move(child), port, {}, false};
  if (!p.child->started()) p.error = "could not start; see " + log.string();
  else if (!wait_listening(port)) p.error = "did not start listening; see " + log.string();
  return p;
}
}  // namespace

bool wait_listening(uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    if (accepts(port)) return true;
    ::usleep(10000);
  }
  return false;
}

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

RealProxy start_squid(const fs::path& dir, std::optional<Credentials> basic) {
  if (!installed(kSquid)) return {nullptr, 0, "squid is not installed (scripts/setup.sh installs it)", true};
  const uint16_t port = free_port();
  std::ofstream conf(dir / "squid.conf");
  conf << "http_port 127.0.0.1:" << port << "\n"
       << "pid_filename " << (dir / "squid.pid").string() << "\n"
       << "cache_log " << (dir / "cache.log").string() << "\n"
       << "access_log none\ncache deny all\ncache_mem 8 MB\nnetdb_filename none\n"
       << "coredump_dir " << dir.string() << "\ncache_effective_user proxy\nshutdown_lifetime 0 seconds\n"
       << "acl lh src 127.0.0.1/32\n";
  if (basic) {
    // The password file holds an apr1 hash, made by openssl at run time.
    const std::string hash = run("openssl passwd -apr1 '" + basic->second + "'");
    if (hash.rfind("$apr1$", 0) != 0) return {nullptr, 0, "openssl passwd failed", false};
    std::ofstream(dir / "passwd") << basic->first << ":" << hash << "\n";
    ::chmod((dir / "passwd").c_str(), 0644);
    conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << (dir / "passwd").string() << "\n"
         << "auth_param basic realm velmar-test\nacl authed proxy_auth REQUIRED\nhttp_access allow lh authed\n";
  } else {
    conf << "http_access allow lh\n";
  }
  conf << "http_access deny all\n";
  conf.close();
  return started(std::make_unique<Child>(std::vector<std::string>{kSquid, "-N", "-f", (dir / "squid.conf").string()},
                                         dir / "squid.out"),
                 port, dir / "cache.log");
}

RealProxy start_microsocks(const fs::path& dir, std::optional<Credentials> login) {
  if (!installed(kMicrosocks)) return {nullptr, 0, "microsocks is not installed (scripts/setup.sh installs it)", true};
  const uint16_t port = free_port();
  std::vector<std::string> argv{kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (login) argv.insert(argv.end(), {"-u", login->first, "-P", login->second});
  const fs::path log = dir / ("microsocks-" + std::to_string(port) + ".log");
  return started(std::make_unique<Child>(std::move(argv), log), port, log);
}

RealProxy start_dante(const fs::path& dir) {
  if (!installed(kDante)) return {nullptr, 0, "dante-server is not installed (scripts/setup.sh installs it)", true};
  const uint16_t port = free_port();
  std::ofstream(dir / "danted.conf") << "logoutput: stderr\n"
                                     << "internal: 127.0.0.1 port = " << port << "\n"
                                     << "external: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                     << "user.privileged: root\nuser.unprivileged: nobody\n"
                                     << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                     << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  return started(std::make_unique<Child>(std::vector<std::string>{kDante, "-f", (dir / "danted.conf").string(), "-p",
                                                                  (dir / "danted.pid").string()},
                                         dir / "danted.log"),
                 port, dir / "danted.log");
}

}  // namespace testpeer
