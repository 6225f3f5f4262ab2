#include "syncer/rst/pathkey.h"

#include <cstdint>
#include <vector>

namespace syncer::rst::pathkey {
namespace {

enum class Kind : std::uint8_t { Root, Cur, Parent, Name };

struct Component {
  Kind kind;
  std::string_view name;  // Name only

  std::strong_ordering operator<=>(const Component& o) const {
    if (kind != o.kind) return kind <=> o.kind;
    if (kind != Kind::Name) return std::strong_ordering::equal;
    return name.compare(o.name) <=> 0;
  }
  bool operator==(const Component& o) const { return (*this <=> o) == 0; }
};

// Walks the components without allocating.
class Components {
 public:
  explicit Components(std::string_view p) : p_(p) {
    if (!p_.empty() && p_[0] == '/') {
      root_ = true;
      pos_ = 1;
    }
  }

  bool next(Component& out) {
    if (root_) {
      root_ = false;
      first_ = false;
      out = {Kind::Root, {}};
      return true;
    }
    while (pos_ < p_.size()) {
      const std::size_t end = std::min(p_.find('/', pos_), p_.size());
      const std::string_view seg = p_.substr(pos_, end - pos_);
      pos_ = end + 1;
      const bool first = first_;
      first_ = false;
      if (seg.empty()) continue;
      if (seg == ".") {
        if (!first) continue;
        out = {Kind::Cur, {}};
        return true;
      }
      out = {seg == ".." ? Kind::Parent : Kind::Name, seg};
      return true;
    }
    return false;
  }

 private:
  std::string_view p_;
  std::size_t pos_ = 0;
  bool root_ = false;
  bool first_ = true;
};

std::vector<Component> all(std::string_view p) {
  std::vector<Component> v;
  Components it(p);
  Component c;
  while (it.next(c)) v.push_back(c);
  return v;
}

void append(std::string& out, const Component& c, bool& need_sep) {
  switch (c.kind) {
    case Kind::Root: out += '/'; return;  // the root carries its own separator
    case Kind::Cur: out += need_sep ? "/." : "."; break;
    case Kind::Parent: out += need_sep ? "/.." : ".."; break;
    case Kind::Name:
      if (need_sep) out += '/';
      out += c.name;
      break;
  }
  need_sep = true;
}

std::string join(const std::vector<Component>& v, std::size_t n) {
  std::string out;
  bool need_sep = false;
  for (std::size_t k = 0; k < n; ++k) append(out, v[k], need_sep);
  return out;
}

}  // namespace

std::strong_ordering compare(std::string_view a, std::string_view b) {
  Components ia(a), ib(b);
  Component ca, cb;
  for (;;) {
    const bool ha = ia.next(ca), hb = ib.next(cb);
    if (!ha || !hb) return ha <=> hb;
    if (auto c = ca <=> cb; c != 0) return c;
  }
}

bool equal(std::string_view a, std::string_view b) { return compare(a, b) == 0; }

std::size_t hash(std::string_view p) {
  // FNV-1a over (kind, name, terminator) of each component.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](unsigned char byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  Components it(p);
  Component c;
  while (it.next(c)) {
    mix(static_cast<unsigned char>(c.kind));
    for (char ch : c.name) mix(static_cast<unsigned char>(ch));
    mix(0xff);  // ends the component
  }
  return static_cast<std::size_t>(h);
}

std::optional<std::string> parent(std::string_view p) {
  const auto v = all(p);
  if (v.empty() || v.back().kind == Kind::Root) return std::nullopt;
  return join(v, v.size() - 1);
}

bool lies_under(std::string_view path, std::string_view base) {
  Components ip(path), ib(base);
  Component cp, cb;
  while (ib.next(cb)) {
    if (!ip.next(cp) || cp != cb) return false;
  }
  return true;
}

std::string normalize(std::string_view p) {
  const auto v = all(p);
  return join(v, v.size());
}

}  // namespace syncer::rst::pathkey
