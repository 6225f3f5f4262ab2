#include "platform/system.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace platform {
namespace {

int ProcessorCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

std::atomic<int> max_procs{ProcessorCount()};

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

int MaxProcs() { return max_procs.load(); }

void SetMaxProcs(int n) {
  if (n >= 1) max_procs.store(n);
}

std::string SystemKeychainPath() {
  if (const char* path = std::getenv(kKeychainPathEnv); path && *path) return path;
  std::string home = HomeFolder();
  if (home.empty() || home.back() != '/') home += '/';
  return home + ".halvo/System.keychain";
}

}  // namespace platform
