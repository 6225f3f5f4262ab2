// The MessagePack entry points through which the service stores its records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/msgpack.h"

namespace msgpack {

// The read limit every reader of the service passes (1 GiB).
inline constexpr uint64_t kMaxReadSize = 1073741824;

// The MessagePack bytes of v; failures wrapped as "msgpack: marshal failed".
template <class T>
kit::Result<std::string> Marshal(const T& v) {
  auto r = kit::mp::Marshal(v);
  if (!r.ok()) return kit::Wrap(r.error(), "msgpack: marshal failed");
  return r;
}

kit::Error CheckSize(std::string_view data, uint64_t limit);

// Decodes data into dst. Empty input, input longer than limit and malformed
// input are refused; fields absent from the input keep dst's values.
template <class T>
kit::Error unmarshal(std::string_view data, T& dst, uint64_t limit) {
  if (kit::Error e = CheckSize(data, limit)) return e;
  return kit::Wrap(kit::mp::Unmarshal(data, dst), "msgpack: unmarshal failed");
}

}  // namespace msgpack
