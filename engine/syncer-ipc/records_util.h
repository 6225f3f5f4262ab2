#pragma once
// Building blocks of the C records: Buffers from texts, bytes and paths, and
// ObjVec lists allocated and released by `cap`.

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Builds an ObjVec in place, in storage for `cap` records (no intermediate vector).
template <class V, class T>
class ObjVecBuilder {
 public:
  explicit ObjVecBuilder(size_t cap) : cap_(cap) {
    if (cap_) p_ = static_cast<T*>(::operator new(sizeof(T) * cap_));
  }
  ObjVecBuilder(const ObjVecBuilder&) = delete;
  ObjVecBuilder& operator=(const ObjVecBuilder&) = delete;
  ~ObjVecBuilder() {
    if (p_) ::operator delete(p_, sizeof(T) * cap_);
  }
  // REQUIRES: fewer than cap records pushed.
  T& push(const T& v) { return *new (p_ + len_++) T(v); }
  V finish() {
    if (len_ == 0) return V{nullptr, 0, 0};
    V out{std::exchange(p_, nullptr), len_, cap_};
    return out;
  }

 private:
  size_t cap_;
  size_t len_ = 0;
  T* p_ = nullptr;
};

}  // namespace syncer_ipc::types::detail
