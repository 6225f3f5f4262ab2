#include "common/common.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace common {

std::string PrintStructFiltered(const std::vector<FieldText>& fields, std::span<const std::string_view> exclude) {
  std::string out;
  for (const auto& f : fields) {
    std::string lower = f.Name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(exclude.begin(), exclude.end(), lower) != exclude.end()) continue;
    out += f.Name;
    out += ':';
    // One line: a value never breaks it.
    for (char c : f.Value) out += (c == '\n' || c == '\r') ? ' ' : c;
    out += ' ';
  }
  return out;
}

std::string ExtractFirstDir(std::string_view path) {
  for (const auto& part : std::filesystem::path(path).lexically_normal()) {
    const std::string& name = part.native();
    if (name.empty() || name == "/" || name == ".") continue;
    return "/" + name;
  }
  return "";
}

}  // namespace common
