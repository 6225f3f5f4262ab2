// Reading one field of a logfmt line, for tests that check what was logged.
#pragma once

#include <regex>
#include <string>

namespace engtest {

// The value of `key` in a logfmt line (quoted or bare), empty when absent.
inline std::string log_field(const std::string& line, const std::string& key) {
  std::smatch m;
  const std::regex re(" " + key + "=(\"((?:[^\"\\\\]|\\\\.)*)\"|[^ \n]+)");
  if (!std::regex_search(line, m, re)) return {};
  return m[2].matched ? m[2].str() : m[1].str();
}

}  // namespace engtest
