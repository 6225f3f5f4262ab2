#pragma once
// The one table of system programs the engine runs, each by absolute path, and the
// operating-system version source built on it. Tests point entries at scripts.

#include <string>

#include "infra/expected.h"
#include "infra/io_error.h"
#include "platform/program.h"

namespace engine_platform::programs {

struct ProgramPaths {
  // Empty: this system has no such program. Linux has no sw_vers; the version source
  // then answers a fixed version (below).
  std::string sw_vers;
  std::string networksetup;
  std::string iw;
};

// The default table of this platform.
ProgramPaths default_paths();
// The process's table: the default unless a test replaced it.
ProgramPaths paths();
void set_paths(ProgramPaths p);
void reset_paths();

// The version Linux reports in place of the macOS product version, so the engine takes
// its newer (Wi-Fi client) road.
inline constexpr std::string_view kLinuxProductVersion = "15.0";

// "sw_vers -productVersion" from the table; without sw_vers, kLinuxProductVersion with a
// line feed and exit status 0, as the program would print it.
infra::Expected<program::Output, infra::io::Error> product_version();

}  // namespace engine_platform::programs
