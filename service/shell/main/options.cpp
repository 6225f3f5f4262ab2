#include "main/options.h"

#include <optional>

namespace mainopts {
namespace {

constexpr char kLockUsage[] = "OS object-name to keep process alive";
constexpr char kLocationUsage[] = "Only request location permission and exit after timeout";

std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

ParseResult Fail(std::string message) {
  ParseResult r;
  r.outcome = ParseOutcome::kError;
  r.message = std::move(message);
  return r;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      result.outcome = ParseOutcome::kHelp;
      return result;
    }
    if (name == "location-permission-only") {
      if (!value) {
        result.options.locationPermissionOnly = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) {
        return Fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      }
      result.options.locationPermissionOnly = *b;
      continue;
    }
    if (name == "L") {
      if (!value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      result.options.L = *value;
      continue;
    }
    return Fail("flag provided but not defined: -" + name);
  }
  return result;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n" +
         "  -L string\n    \t" + kLockUsage + "\n" +
         "  -location-permission-only\n    \t" + kLocationUsage + "\n";
}

}  // namespace mainopts
