#pragma once
// File-system paths as keys: compared, ordered and hashed component by component, so that
// repeated separators, a trailing separator and "." components inside a path make no
// difference, while ".." components do. Component names compare byte for byte, which puts
// /a/b before /a/b/c and before /a.b (the separator belongs to no component).
//
// Components, in order: the root ("/" at the start), a leading "." of a relative path, "..",
// and names; the root sorts before a leading ".", which sorts before "..", which sorts before
// any name.

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace syncer::rst::pathkey {

std::strong_ordering compare(std::string_view a, std::string_view b);
bool equal(std::string_view a, std::string_view b);
// Consistent with equal().
std::size_t hash(std::string_view p);

// The path without its last component, written with single separators; none for "/", for
// the empty path and for any path made only of separators and "." components after the root.
// The parent of a one-name relative path is the empty path.
std::optional<std::string> parent(std::string_view p);

// True when `base`'s components begin `path`'s components; an equal path counts, and /ab does
// not lie under /a.
bool lies_under(std::string_view path, std::string_view base);

// The components joined again with single separators ("/" for the root alone).
std::string normalize(std::string_view p);

struct Less {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }
};
struct Equal {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return equal(a, b); }
};
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view p) const { return hash(p); }
};

}  // namespace syncer::rst::pathkey
