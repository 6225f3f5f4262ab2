// The content filter as its users see it: questions about paths of one backup set.
#pragma once

#include <string_view>

#include "types/types.h"

namespace filter {

// Immutable once built; safe to ask from many threads at once. Paths are
// relative to the set's source folder, cleaned, "/"-separated; "." is the
// source folder itself.
class Filter {
 public:
  virtual ~Filter() = default;

  // True when the rule has no include folders or path lies in one.
  virtual bool CheckIncludeFolder(std::string_view path) const = 0;
  // True when the entry is backed up.
  virtual bool IsPathAllowed(std::string_view path, types::ObjType type,
                             const types::ActiveAttr& attrs) const = 0;
  // True when path passes the path-only rules (no file-system entry at hand).
  virtual bool IsPathStringAllowed(std::string_view path) const = 0;
};

}  // namespace filter
