// Real proxies from Debian for the engine's tests: a child process ended by its id,
// a free port on 127.0.0.1, and squid set up in a folder (with or without Basic
// authentication through basic_ncsa_auth).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace testpeer {

namespace fs = std::filesystem;

// A child process, ended by its id (SIGTERM, then SIGKILL if it lingers).
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const fs::path& log) {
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
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {  // up to 5 s for a clean exit
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline bool accepts(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Waits (polling the port, bounded) until the proxy listens.
inline void wait_listening(uint16_t port, const fs::path& log) {
  for (int i = 0; i < 1000 && !accepts(port); ++i) ::usleep(10000);
  ASSERT_TRUE(accepts(port)) << "proxy did not start; see " << log;
}

// squid on 127.0.0.1:port, files in `dir` (which squid's own user must be able to
// write); with_auth asks Basic against dir/passwd.
inline std::unique_ptr<Child> start_squid(const fs::path& dir, uint16_t port, bool with_auth) {
  std::ofstream conf(dir / "squid.conf");
  conf << "http_port 127.0.0.1:" << port << "\n"
       << "pid_filename " << (dir / "squid.pid").string() << "\n"
       << "cache_log " << (dir / "cache.log").string() << "\n"
       << "access_log none\ncache deny all\ncache_mem 8 MB\nnetdb_filename none\n"
       << "coredump_dir " << dir.string() << "\ncache_effective_user proxy\nshutdown_lifetime 0 seconds\n"
       << "acl lh src 127.0.0.1/32\n";
  if (with_auth) {
    conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << (dir / "passwd").string() << "\n"
         << "auth_param basic realm velmar-test\nacl authed proxy_auth REQUIRED\nhttp_access allow lh authed\n";
  } else {
    conf << "http_access allow lh\n";
  }
  conf << "http_access deny all\n";
  conf.close();
  return std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", (dir / "squid.conf").string()},
                                 dir / "squid.out");
}

}  // namespace testpeer
