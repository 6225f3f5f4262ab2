#pragma once
// The fake's call model: every export describes its arguments to a Call, which
// journals them, checks pointers and texts, keeps the ownership ledger and
// answers from the scripts.

#include <velmar.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_types.h"

namespace fakevelmar::detail {

enum class ArgKind { Num, Real, Flag, Text, Raw, Buf, Ptr, Value };

struct Arg {
  std::string name;
  std::string type;
  ArgKind kind = ArgKind::Num;
  int64_t num = 0;
  const void* p = nullptr;
  Buffer buf{};
  bool text_ok = true;
  std::string shown;
};

// Ledger entry for an object the fake hands out; `destroy` frees its storage.
void register_entry(const void* p, const char* kind, const std::string& creator,
                    void (*destroy)(const void*), bool is_obj);

class Call {
 public:
  explicit Call(const char* name) : name_(name) {}
  void num(const char* n, int64_t v);
  void real(const char* n, double v);
  void flag(const char* n, bool v);
  void text(const char* n, const char* v);
  void raw(const char* n, const void* v);
  void buffer(const char* n, const Buffer& b);
  void ptr(const char* n, const char* type, const void* p);
  void value(const char* n, const char* type);

  void finish();
  int64_t finish_status();
  Buffer finish_buffer();
  ErrInfo* finish_err();
  template <class T>
  T* finish_make(const char* type) {
    if (!run() || null_result_) return nullptr;
    T* obj;
    if constexpr (std::is_base_of_v<Obj, T>) {
      obj = new T();
      obj->refused = refused_;
    } else {
      obj = new T{};
    }
    register_entry(obj, type, name_, [](const void* q) { delete static_cast<const T*>(q); },
                   std::is_base_of_v<Obj, T>);
    return obj;
  }

 private:
  // Journals, checks and applies ownership; false when nothing is to be built.
  bool run();

  std::string name_;
  std::vector<Arg> args_;
  std::optional<std::string> refused_;
  bool null_result_ = false;
};

}  // namespace fakevelmar::detail
