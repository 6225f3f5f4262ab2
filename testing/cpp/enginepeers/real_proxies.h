#pragma once
// Real proxies from Debian for the connection-layer tests, on 127.0.0.1: squid
// (CONNECT, optionally Basic through basic_ncsa_auth), microsocks (SOCKS5, optionally
// with a password) and dante (SOCKS4 and SOCKS5, no auth). Each runs as a child process
// in a caller-owned folder and is ended by its id when its handle goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testpeer {

// A child process, its output in `log`; ended by its id (SIGTERM, then SIGKILL if it lingers).
class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True once the child has ended (it is reaped then, and never signalled after).
  bool exited();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A fresh folder under /tmp, open to every user (squid runs as its own), removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();

inline constexpr const char* kSquid = "/usr/sbin/squid";
inline constexpr const char* kMicrosocks = "/usr/bin/microsocks";
inline constexpr const char* kDante = "/usr/sbin/danted";
bool installed(const char* path);

using Credentials = std::pair<std::string, std::string>;  // user, password

// A started proxy: the child and where it listens. `error` is empty once it listens;
// `missing` says the program is not installed (tests skip then).
struct RealProxy {
  std::unique_ptr<Child> child;
  uint16_t port = 0;
  std::string error;
  bool missing = false;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// Each answers a RealProxy whose `error` says why it is not listening (binary missing,
// start failed, log to read).
RealProxy start_squid(const std::filesystem::path& dir, std::optional<Credentials> basic);
RealProxy start_microsocks(const std::filesystem::path& dir, std::optional<Credentials> login);
RealProxy start_dante(const std::filesystem::path& dir);

}  // namespace testpeer
