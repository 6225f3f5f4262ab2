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
#include <functional>
#include <sstream>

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

bool Child::exited() {
  if (!reaped_ && pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

Child::~Child() {
  if (pid_ <= 0 || exited()) return;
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
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The inode of the socket listening on 127.0.0.1:port (or any address), 0 if none.
unsigned long listener_inode(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    unsigned local_ip = 0, local_port = 0, state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*8X:%*4X %2X %*8X:%*8X %*2X:%*8X %*8X %*u %*u %lu", &local_ip,
                    &local_port, &state, &inode) != 4)
      continue;
    if (local_port == port && state == 0x0A && (local_ip == 0x0100007F || local_ip == 0)) return inode;
  }
  return 0;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  int ppid = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) return 0;
  return ppid;
}

// True when the socket with this inode is held by `pid` or one of its descendants.
bool held_by(unsigned long inode, pid_t pid) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    bool holds = false;
    std::error_code fec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      if (fs::read_symlink(fd.path(), lec).string() == want) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    for (pid_t p = std::stoi(name), hops = 0; p > 1 && hops < 8; p = parent_of(p), ++hops)
      if (p == pid) return true;
  }
  return false;
}

enum class Listen { Ours, Taken, Gone, Slow };

// Waits (bounded, ~10 s) until the child itself listens on the port. Another process
// may take a port between free_port() and the child's bind: then it is not ours.
Listen wait_own_listener(Child& child, uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    if (child.exited()) return Listen::Gone;
    if (unsigned long inode = listener_inode(port)) {
      if (held_by(inode, child.pid())) return Listen::Ours;
      // Someone else's; give the child a moment to fail its bind and exit.
      if (i > 50) return Listen::Taken;
    }
    ::usleep(10000);
  }
  return Listen::Slow;
}

// Starts `make(port)` on a fresh port until the child itself listens there.
RealProxy start_on_free_port(const std::function<std::unique_ptr<Child>(uint16_t)>& make,
                             const std::function<fs::path(uint16_t)>& log) {
  RealProxy p;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = free_port();
    p = RealProxy{make(port), port, {}, false};
    if (!p.child || !p.child->started()) {
      p.error = "could not start; see " + log(port).string();
      return p;
    }
    switch (wait_own_listener(*p.child, port)) {
      case Listen::Ours:
        return p;
      case Listen::Taken:
        p.error = "port " + std::to_string(port) + " was taken by another process; see " + log(port).string();
        continue;
      case Listen::Gone:
        p.error = "exited before listening; see " + log(port).string();
        continue;
      case Listen::Slow:
        p.error = "did not start listening; see " + log(port).string();
        return p;
    }
  }
  return p;
}
}  // namespace

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

RealProxy start_squid(const fs::path& dir, std::optional<Credentials> basic) {
  if (!installed(kSquid)) return {nullptr, 0, "squid is not installed (scripts/setup.sh installs it)", true};
  std::ostringstream conf;
  conf << "pid_filename " << (dir / "squid.pid").string() << "\n"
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
  const std::string rest = conf.str();
  return start_on_free_port(
      [&](uint16_t port) {
        std::ofstream(dir / "squid.conf") << "http_port 127.0.0.1:" << port << "\n" << rest;
        return std::make_unique<Child>(std::vector<std::string>{kSquid, "-N", "-f", (dir / "squid.conf").string()},
                                       dir / "squid.out");
      },
      [&](uint16_t) { return dir / "cache.log"; });
}

RealProxy start_microsocks(const fs::path& dir, std::optional<Credentials> login) {
  if (!installed(kMicrosocks)) return {nullptr, 0, "microsocks is not installed (scripts/setup.sh installs it)", true};
  const auto log = [&](uint16_t port) { return dir / ("microsocks-" + std::to_string(port) + ".log"); };
  return start_on_free_port(
      [&](uint16_t port) {
        std::vector<std::string> argv{kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (login) argv.insert(argv.end(), {"-u", login->first, "-P", login->second});
        return std::make_unique<Child>(std::move(argv), log(port));
      },
      log);
}

RealProxy start_dante(const fs::path& dir) {
  if (!installed(kDante)) return {nullptr, 0, "dante-server is not installed (scripts/setup.sh installs it)", true};
  return start_on_free_port(
      [&](uint16_t port) {
        std::ofstream(dir / "danted.conf") << "logoutput: stderr\n"
                                           << "internal: 127.0.0.1 port = " << port << "\n"
                                           << "external: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                           << "user.privileged: root\nuser.unprivileged: nobody\n"
                                           << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                           << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
        return std::make_unique<Child>(std::vector<std::string>{kDante, "-f", (dir / "danted.conf").string(), "-p",
                                                                (dir / "danted.pid").string()},
                                       dir / "danted.log");
      },
      [&](uint16_t) { return dir / "danted.log"; });
}

}  // namespace testpeer
