#include "conflictchecker/paths.h"

namespace lumarc::conflictchecker {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t keptDotDots = 0;  // leading ".." of a relative path, never removed
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > keptDotDots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++keptDotDots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::vector<std::string> getAncestors(std::string_view path) {
  std::vector<std::string> list;
  std::string p = cleanPath(path);
  for (;;) {
    list.push_back(p);
    if (p == "/") break;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) break;  // relative: the parent is "."
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  return list;
}

bool isParent(std::string_view parent, std::string_view child) {
  std::string a = cleanPath(parent);
  std::string b = cleanPath(child);
  if (a == b) return false;
  if (a == "/") return b.starts_with('/');
  return b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/';
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  std::string p = cleanPath(path);
  size_t i = 0;
  if (p.front() == '/') {
    parts.emplace_back("/");
    i = 1;
  }
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string_view elem = std::string_view(p).substr(i, j - i);
    if (!elem.empty() && elem != ".") parts.emplace_back(elem);
    i = j + 1;
  }
  return parts;
}

}  // namespace lumarc::conflictchecker
