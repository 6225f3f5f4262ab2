// The command line of the service: the keep-alive lock file and the
// location-permission-only flag, each with one or two leading dashes.
#pragma once

#include <string>
#include <vector>

namespace mainopts {

struct Options {
  std::string L;                        // keep-alive lock file
  bool locationPermissionOnly = false;  // only ask for location permission
};

enum class ParseOutcome { kOk, kHelp, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  Options options;
  std::string message;  // why parsing failed; empty otherwise
};

// Parses the arguments after the program name. Parsing stops at the first
// argument that is not an option ("-" alone, or "--" which is consumed).
ParseResult ParseOptions(const std::vector<std::string>& args);

// The usage text printed for the help option and after a bad option.
std::string Usage(const std::string& program);

}  // namespace mainopts
