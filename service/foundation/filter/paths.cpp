#include "paths.h"

#include <vector>

namespace halvo {

namespace {

// True when CleanPath would return p unchanged (the common case: callers pass cleaned paths).
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p.size() > 1 && p.back() == '/') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    const std::string_view part = p.substr(start, i - start);
    if (part == "." || part == "..") return false;
    if (part.empty() && i != 0) return false;  // "//" inside
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (IsClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." of a relative path that cannot be resolved
  while (!p.empty()) {
    auto pos = p.find('/');
    std::string_view part = p.substr(0, pos);
    p.remove_prefix(pos == std::string_view::npos ? p.size() : pos + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined += a;
  joined += '/';
  joined += b;
  if (a != "/" && IsClean(a) && b.front() != '/' && IsClean(b)) return joined;
  joined.assign(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  auto pos = p.rfind('/');
  return CleanPath(pos == std::string_view::npos ? std::string_view() : p.substr(0, pos + 1));
}

std::string PrepareText(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() + 2);
  out += '/';
  out += s;
  out += '/';
  return out;
}

}  // namespace halvo
