#pragma once
// The storage behind every opaque object the fake hands out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace fakevelmar::detail {

struct Obj {
  std::map<std::string, int64_t> props;  // numbers given to its setters, by argument name
  std::optional<std::string> refused;    // first argument that was not valid UTF-8
  virtual ~Obj() = default;
};

}  // namespace fakevelmar::detail
