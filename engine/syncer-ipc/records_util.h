#pragma once
// Building blocks of the C records: Buffers from texts, bytes and paths, and
// ObjVec lists allocated and released by `cap`.

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmar.h>

#include "c_records.h"
#include "infra/mem.h"

namespace syncer_ipc::types::detail {

inline constexpr Buffer kEmpty{nullptr, 0, 0, 1};

// Texts and byte strings: copied once (a std::string cannot hand its storage over).
inline Buffer text(std::string s) {
  if (s.empty()) return kEmpty;
  return csyncer::to_c(infra::mem::Buffer::from_string(std::move(s)));
}
inline Buffer bytes(std::optional<std::vector<uint8_t>> b) {
  if (!b || b->empty()) return kEmpty;
  return csyncer::to_c(infra::mem::Buffer::from_vec(std::move(*b)));
}
// A path in storage of exactly its size.
inline Buffer path_buffer(std::string_view p) {
  if (p.empty()) return kEmpty;
  auto b = infra::mem::Buffer::alloc(p.size());
  std::memcpy(b.ptr, p.data(), p.size());
  return csyncer::to_c(b);
}

// An ObjVec over storage for `cap` records, released by `cap`.
template <class V, class T>
V objvec_from(std::vector<T>&& items) {
  if (items.empty()) return V{nullptr, 0, 0};
  const size_t cap = items.capacity();
  auto* p = static_cast<T*>(::operator new(sizeof(T) * cap));
  for (size_t i = 0; i < items.size(); ++i) new (p + i) T(items[i]);
  return V{p, items.size(), cap};
}
template <class V, class F>
void objvec_free(V v, F free_one) {
  for (uint64_t i = 0; i < v.len; ++i) free_one(v.ptr[i]);
  if (v.ptr) ::operator delete(v.ptr, sizeof(*v.ptr) * v.cap);
}

}  // namespace syncer_ipc::types::detail
