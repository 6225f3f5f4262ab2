// MessagePack with exact type bytes.
//
// Writing: a record is a map of its described fields in declaration order,
// keyed by their MessagePack keys; fixed-width integers keep their width
// (int8..int64 as d0..d3, uint8..uint64 as cc..cf), fields marked MpCompact
// take the smallest form; float as ca/cb; text as fixstr/str8/16/32; byte
// strings as bin8/16/32, nil when nil; lists as fixarray/array16/32, nil when
// nil; maps as fixmap/map16/32 in key order.
// Reading: any integer width into any integer field (out of range is an
// error); nil into a text, list, byte string, map or number gives its empty
// value; unknown keys are skipped; fields absent from the input keep their
// value; str and bin are accepted for each other.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/error.h"
#include "kit/fields.h"
#include "kit/result.h"
#include "kit/slice.h"

namespace kit::mp {

// Deepest nesting accepted by the reader.
inline constexpr int kMaxDepth = 256;

class Writer {
 public:
  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

  void Nil() { out_ += '\xc0'; }
  void Bool(bool b) { out_ += b ? '\xc3' : '\xc2'; }
  void Int8(int8_t v) { Code(0xd0); Be(static_cast<uint8_t>(v), 1); }
  void Int16(int16_t v) { Code(0xd1); Be(static_cast<uint16_t>(v), 2); }
  void Int32(int32_t v) { Code(0xd2); Be(static_cast<uint32_t>(v), 4); }
  void Int64(int64_t v) { Code(0xd3); Be(static_cast<uint64_t>(v), 8); }
  void Uint8(uint8_t v) { Code(0xcc); Be(v, 1); }
  void Uint16(uint16_t v) { Code(0xcd); Be(v, 2); }
  void Uint32(uint32_t v) { Code(0xce); Be(v, 4); }
  void Uint64(uint64_t v) { Code(0xcf); Be(v, 8); }
  // Smallest forms.
  void IntCompact(int64_t v);
  void UintCompact(uint64_t v);
  void Float32(float v);
  void Float64(double v);
  void Str(std::string_view s);
  void Bin(std::string_view b);
  void ArrayHeader(size_t n);
  void MapHeader(size_t n);
  void Fail(Error e) { if (!err_) err_ = std::move(e); }
  const Error& err() const { return err_; }

 private:
  void Code(uint8_t c) { out_ += static_cast<char>(c); }
  void Be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }

  std::string out_;
  Error err_;
};

enum class Type { kNil, kBool, kInt, kFloat, kStr, kBin, kArray, kMap, kExt, kInvalid, kEnd };

// Reader over one MessagePack buffer. Errors are sticky.
class Reader {
 public:
  explicit Reader(std::string_view data) : s_(data) {}

  Type Peek() const;
  bool ReadNil();
  bool ReadBool(bool& out);
  // Any integer encoding; out-of-range for the target is an error.
  bool ReadInt(int64_t& out);
  bool ReadUint(uint64_t& out);
  // Float 32/64 or any integer.
  bool ReadFloat(double& out);
  // str or bin.
  bool ReadStr(std::string& out);
  // As ReadStr, without a copy; the view points into the input.
  bool ReadStrView(std::string_view& out);
  bool ReadArrayHeader(size_t& n);
  bool ReadMapHeader(size_t& n);
  bool Skip();
  // Nesting: Enter before reading a container's members, Leave after.
  bool Enter();
  void Leave() { --depth_; }

  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  size_t remaining() const { return s_.size() - pos_; }
  const Error& err() const { return err_; }
  bool ok() const { return !err_; }
  bool Fail(std::string what);
  bool FailCode(std::string_view decoding);

 private:
  bool Need(size_t n);
  uint64_t Be(size_t n);
  bool Length(size_t& n, int lenBytes);
  bool ReadAnyInt(bool& negative, uint64_t& u, int64_t& i, std::string_view decoding);

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  Error err_;
};

template <class T, class = void>
struct Codec;  // specialise for custom types: Write, Empty, Read

template <class T>
inline void WriteValue(Writer& w, const T& v) { Codec<T>::Write(w, v); }
template <class T>
inline bool IsEmpty(const T& v) { return Codec<T>::Empty(v); }
template <class T>
inline void ReadValue(Reader& r, T& v) { Codec<T>::Read(r, v); }

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool Empty(bool v) { return !v; }
  static void Read(Reader& r, bool& v) {
    if (r.Peek() == Type::kNil) { r.ReadNil(); v = false; return; }
    r.ReadBool(v);
  }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void Write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      if constexpr (sizeof(I) == 1) w.Int8(v);
      else if constexpr (sizeof(I) == 2) w.Int16(v);
      else if constexpr (sizeof(I) == 4) w.Int32(v);
      else w.Int64(v);
    } else {
      if constexpr (sizeof(I) == 1) w.Uint8(v);
      else if constexpr (sizeof(I) == 2) w.Uint16(v);
      else if constexpr (sizeof(I) == 4) w.Uint32(v);
      else w.Uint64(v);
    }
  }
  static void WriteCompact(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) w.IntCompact(v);
    else w.UintCompact(v);
  }
  static bool Empty(I v) { return v == 0; }
  static void Read(Reader& r, I& v) {
    if (r.Peek() == Type::kNil) { r.ReadNil(); v = 0; return; }
    if constexpr (std::is_signed_v<I>) {
      int64_t x;
      if (!r.ReadInt(x)) return;
      if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) {
        r.Fail("msgpack: integer " + std::to_string(x) + " overflows its field");
        return;
      }
      v = static_cast<I>(x);
    } else {
      uint64_t x;
      if (!r.ReadUint(x)) return;
      if (x > std::numeric_limits<I>::max()) {
        r.Fail("msgpack: integer " + std::to_string(x) + " overflows its field");
        return;
      }
      v = static_cast<I>(x);
    }
  }
};

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  using U = std::underlying_type_t<E>;
  static void Write(Writer& w, E v) { Codec<U>::Write(w, static_cast<U>(v)); }
  static void WriteCompact(Writer& w, E v) { Codec<U>::WriteCompact(w, static_cast<U>(v)); }
  static bool Empty(E v) { return static_cast<U>(v) == 0; }
  static void Read(Reader& r, E& v) {
    U u = static_cast<U>(v);
    Codec<U>::Read(r, u);
    v = static_cast<E>(u);
  }
};

template <class D>
struct Codec<D, std::enable_if_t<std::is_floating_point_v<D>>> {
  static void Write(Writer& w, D v) {
    if constexpr (sizeof(D) == 4) w.Float32(v);
    else w.Float64(static_cast<double>(v));
  }
  static bool Empty(D v) { return v == 0; }
  static void Read(Reader& r, D& v) {
    if (r.Peek() == Type::kNil) { r.ReadNil(); v = 0; return; }
    double d;
    if (r.ReadFloat(d)) v = static_cast<D>(d);
  }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.Str(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Read(Reader& r, std::string& v) {
    if (r.Peek() == Type::kNil) { r.ReadNil(); v.clear(); return; }
    r.ReadStr(v);
  }
};

template <>
struct Codec<Bytes> {
  static void Write(Writer& w, const Bytes& v) {
    if (v.IsNil()) w.Nil();
    else w.Bin(v.view());
  }
  static bool Empty(const Bytes& v) { return v.empty(); }
  static void Read(Reader& r, Bytes& v) {
    if (r.Peek() == Type::kNil) { r.ReadNil(); v = Bytes(); return; }
    std::string s;
    if (r.ReadStr(s)) v = Bytes(std::move(s));
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) WriteValue(w, *v);
    else w.Nil();
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static void Read(Reader& r, std::optional<T>& v) {
    if (r.Peek() == Type::kNil) { r.ReadNil(); v.reset(); return; }
    if (!v) v.emplace();
    ReadValue(r, *v);
  }
};

template <class V>
void WriteList(Writer& w, const V& v) {
  w.ArrayHeader(v.size());
  for (const auto& e : v) WriteValue(w, e);
}

template <class V>
void ReadList(Reader& r, V& v) {
  size_t n;
  if (!r.ReadArrayHeader(n) || !r.Enter()) return;
  v.clear();
  // Every element takes at least one byte: a forged length cannot make us reserve much.
  v.reserve(std::min(n, r.remaining()));
  for (size_t i = 0; i < n && r.ok(); ++i) {
    typename V::value_type e{};
    ReadValue(r, e);
    v.push_back(std::move(e));
  }
  r.Leave();
}

template <class T>
struct Codec<Slice<T>> {
  static void Write(Writer& w, const Slice<T>& v) {
    if (v.IsNil()) w.Nil();
    else WriteList(w, v);
  }
  static bool Empty(const Slice<T>& v) { return v.empty(); }
  static void Read(Reader& r, Slice<T>& v) {
    if (r.Peek() == Type::kNil) { r.ReadNil(); v.MakeNil(); return; }
    v.MakeEmpty();
    ReadList(r, v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Write(Writer& w, const std::vector<T>& v) { WriteList(w, v); }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void Read(Reader& r, std::vector<T>& v) {
    if (r.Peek() == Type::kNil) { r.ReadNil(); v.clear(); return; }
    ReadList(r, v);
  }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
  using M = std::map<K, V>;
  static void Write(Writer& w, const M& m) {
    w.MapHeader(m.size());
    for (const auto& [k, v] : m) {
      WriteValue(w, k);
      WriteValue(w, v);
    }
  }
  static bool Empty(const M& m) { return m.empty(); }
  static void Read(Reader& r, M& m) {
    if (r.Peek() == Type::kNil) { r.ReadNil(); m.clear(); return; }
    size_t n;
    if (!r.ReadMapHeader(n) || !r.Enter()) return;
    m.clear();
    for (size_t i = 0; i < n && r.ok(); ++i) {
      K k{};
      ReadValue(r, k);
      V v{};
      ReadValue(r, v);
      if (r.ok()) m[std::move(k)] = std::move(v);
    }
    r.Leave();
  }
};

template <class F, class M>
void WriteField(Writer& w, const F& f, const M& m) {
  if constexpr (requires { Codec<M>::WriteCompact(w, m); }) {
    if (f.flags & kMpCompact) {
      Codec<M>::WriteCompact(w, m);
      return;
    }
  }
  WriteValue(w, m);
}

template <Record T>
struct Codec<T> {
  static void Write(Writer& w, const T& v) {
    size_t n = 0;
    ForEachField<T>([&](const auto& f) {
      if (f.flags & kNoMp) return;
      if ((f.flags & kMpOmitEmpty) && IsEmpty(v.*(f.member))) return;
      ++n;
    });
    w.MapHeader(n);
    ForEachField<T>([&](const auto& f) {
      if (f.flags & kNoMp) return;
      const auto& m = v.*(f.member);
      if ((f.flags & kMpOmitEmpty) && IsEmpty(m)) return;
      w.Str(f.MpKey());
      WriteField(w, f, m);
    });
  }
  static bool Empty(const T&) { return false; }
  static void Read(Reader& r, T& v) {
    if (r.Peek() == Type::kNil) { r.ReadNil(); v = T{}; return; }
    size_t n;
    if (!r.ReadMapHeader(n) || !r.Enter()) return;
    std::string_view key;
    for (size_t i = 0; i < n && r.ok(); ++i) {
      if (!r.ReadStrView(key)) break;
      bool done = false;
      ForEachField<T>([&](const auto& f) {
        if (done || (f.flags & kNoMp) || key != f.MpKey()) return;
        done = true;
        ReadValue(r, v.*(f.member));
      });
      if (!done) r.Skip();
    }
    r.Leave();
  }
};

// The MessagePack bytes of v.
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  WriteValue(w, v);
  if (w.err()) return w.err();
  return w.Take();
}

// Decodes one value from the start of `data` into v; bytes after it are
// ignored. Malformed or truncated input gives an error.
template <class T>
Error Unmarshal(std::string_view data, T& v) {
  Reader r(data);
  ReadValue(r, v);
  return r.err();
}

// Checks that `data` starts with one well-formed value.
Error CheckValue(std::string_view data);

}  // namespace kit::mp
