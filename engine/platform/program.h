#pragma once
// Runs a system program by absolute path and captures its standard output and exit
// status. No shell and no search path: each argument is one argv entry, so nothing in
// an argument or in PATH can change what runs.

#include <string>
#include <vector>

#include "infra/expected.h"
#include "infra/io_error.h"

namespace engine_platform::program {

struct Output {
  int exit_status = -1;  // exit code; -1 when the program ended by a signal
  std::string out;       // standard output, bytes as written, at most kMaxOutput of them
};

// Output past this is read and dropped, so a babbling program cannot fill the memory.
inline constexpr size_t kMaxOutput = size_t{1} << 20;

// REQUIRES: `path` is absolute. Standard input is /dev/null, standard error is discarded.
// Waits for the program to end. A program that cannot be started gives the start error.
infra::Expected<Output, infra::io::Error> run(const std::string& path, const std::vector<std::string>& args);

}  // namespace engine_platform::program
