#include "platform/programs.h"

#include <mutex>

namespace engine_platform::programs {

namespace {
std::mutex g_mu;
ProgramPaths g_paths = default_paths();
}  // namespace

ProgramPaths default_paths() {
#ifdef __APPLE__
  return ProgramPaths{"/usr/bin/sw_vers", "/usr/sbin/networksetup", ""};
#else
  return ProgramPaths{"", "/usr/sbin/networksetup", "/usr/sbin/iw"};
#endif
}

ProgramPaths paths() {
  std::lock_guard lk(g_mu);
  return g_paths;
}

void set_paths(ProgramPaths p) {
  std::lock_guard lk(g_mu);
  g_paths = std::move(p);
}

void reset_paths() { set_paths(default_paths()); }

infra::Expected<program::Output, infra::io::Error> product_version() {
  const auto p = paths();
  if (p.sw_vers.empty()) return program::Output{0, std::string(kLinuxProductVersion) + "\n"};
  return program::run(p.sw_vers, {"-productVersion"});
}

}  // namespace engine_platform::programs
