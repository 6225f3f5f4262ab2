// JSON binding with the service's rules.
//
// Decoding: object keys match field keys exactly first, then ignoring ASCII
// case; unknown keys are ignored; a value that does not fit its field (a
// number outside the field's width, a string for a number, ...) makes the
// whole call fail, though later fields are still filled (the first such error
// is returned); null leaves a scalar field unchanged and makes a list, map or
// optional nil; a syntax error anywhere fills nothing.
// Encoding: compact; record fields in declaration order; map keys sorted;
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c-style; invalid UTF-8
// written as U+FFFD; a nil list, nil map, nil bytes or empty optional as
// null, an empty list as []; byte strings as standard base64.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/error.h"
#include "kit/fields.h"
#include "kit/result.h"
#include "kit/slice.h"

namespace kit::json {

// Deepest nesting accepted by the reader.
inline constexpr int kMaxDepth = 256;

// A JSON value of any kind; objects keep their keys sorted.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) v_ = static_cast<int64_t>(i);
    else v_ = static_cast<uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool IsNull() const { return v_.index() == 0; }
  bool IsBool() const { return v_.index() == 1; }
  bool IsNumber() const { return v_.index() >= 2 && v_.index() <= 4; }
  bool IsString() const { return v_.index() == 5; }
  bool IsArray() const { return v_.index() == 6; }
  bool IsObject() const { return v_.index() == 7; }

  bool AsBool() const { return IsBool() && std::get<1>(v_); }
  double AsDouble() const;
  // The integer when the number is one that fits.
  std::optional<int64_t> AsInt() const;
  const std::string& AsString() const;  // empty text for other kinds
  const Array& AsArray() const;
  const Object& AsObject() const;
  Array& MutableArray();
  Object& MutableObject();
  // Member of an object, or null.
  const Value& operator[](std::string_view key) const;

  const auto& Variant() const { return v_; }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// A field kept as its raw JSON text; empty writes null.
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

class Writer {
 public:
  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Go's float format: shortest round-trip, exponent form outside [1e-6, 1e21).
  void Float(double v, int bits);
  void String(std::string_view s);
  void Base64(std::string_view bytes);
  void RawText(std::string_view s) { out_ += s; }
  void Char(char c) { out_ += c; }
  void Fail(Error e) { if (!err_) err_ = std::move(e); }
  const Error& err() const { return err_; }

 private:
  std::string out_;
  Error err_;
};

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

// Pull reader over one JSON text. A syntax error is sticky: every later call
// fails and err() tells the first.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Kind Peek();
  bool ReadNull();
  bool ReadBool(bool& out);
  bool ReadNumber(std::string_view& literal);
  bool ReadString(std::string& out);
  // Object: BeginObject, then NextKey until it gives false (end or error).
  bool BeginObject();
  bool NextKey(std::string& key);
  // Array: BeginArray, then NextElement until it gives false.
  bool BeginArray();
  bool NextElement();
  bool Skip();
  // Skips one value and gives its text.
  bool RawValue(std::string_view& out);
  bool ReadValue(Value& out);

  // True when only white space follows.
  bool AtEnd();
  size_t pos() const { return pos_; }
  const Error& err() const { return err_; }
  bool ok() const { return !err_; }

 private:
  void SkipWs();
  bool Fail(const std::string& what);
  bool FailChar(std::string_view context);
  bool ReadHex4(uint32_t& cp);
  bool ScanNumber();
  bool EnterContainer();
  bool AfterValueInContainer(char close, bool object);

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Per open container: true before its first member.
  std::vector<bool> first_;
  Error err_;
};

// Decoding state: the first type error and the path of the field being read.
struct DecodeState {
  Error typeErr;
  std::string record;
  std::string field;
  void TypeError(std::string_view jsonKind, std::string_view typeName);
};

template <class T, class = void>
struct Codec;  // specialise for custom types: Write, Empty, Read, kName

template <class T>
inline void WriteValue(Writer& w, const T& v) { Codec<T>::Write(w, v); }
template <class T>
inline bool IsEmpty(const T& v) { return Codec<T>::Empty(v); }
template <class T>
inline void ReadValue(Reader& r, T& v, DecodeState& st) { Codec<T>::Read(r, v, st); }

std::string_view KindName(Kind k);
// Parses an integer literal; false when it is not an integer or overflows.
bool ParseInt(std::string_view lit, int64_t& out);
bool ParseUint(std::string_view lit, uint64_t& out);
bool DecodeBase64(std::string_view in, std::string& out, Error& err);

// Skips a value of the wrong kind, noting the type error.
inline void Mismatch(Reader& r, DecodeState& st, std::string_view typeName) {
  Kind k = r.Peek();
  std::string_view what = KindName(k);
  std::string lit;
  if (k == Kind::kNumber) {
    std::string_view num;
    if (r.ReadNumber(num)) lit = "number " + std::string(num);
    st.TypeError(lit, typeName);
    return;
  }
  r.Skip();
  st.TypeError(what, typeName);
}

template <>
struct Codec<bool> {
  static constexpr const char* kName = "bool";
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool Empty(bool v) { return !v; }
  static void Read(Reader& r, bool& v, DecodeState& st) {
    Kind k = r.Peek();
    if (k == Kind::kNull) { r.ReadNull(); return; }
    if (k == Kind::kBool) { r.ReadBool(v); return; }
    Mismatch(r, st, kName);
  }
};

template <class I>
constexpr const char* IntName() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "int8" : "uint8";
    case 2: return s ? "int16" : "uint16";
    case 4: return s ? "int32" : "uint32";
    default: return s ? "int64" : "uint64";
  }
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr const char* kName = IntName<I>();
  static void Write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) w.Int(v);
    else w.Uint(v);
  }
  static bool Empty(I v) { return v == 0; }
  static void Read(Reader& r, I& v, DecodeState& st) {
    Kind k = r.Peek();
    if (k == Kind::kNull) { r.ReadNull(); return; }
    if (k != Kind::kNumber) { Mismatch(r, st, kName); return; }
    std::string_view lit;
    if (!r.ReadNumber(lit)) return;
    if constexpr (std::is_signed_v<I>) {
      int64_t x;
      if (ParseInt(lit, x) && x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max()) {
        v = static_cast<I>(x);
        return;
      }
    } else {
      uint64_t x;
      if (ParseUint(lit, x) && x <= std::numeric_limits<I>::max()) {
        v = static_cast<I>(x);
        return;
      }
    }
    st.TypeError("number " + std::string(lit), kName);
  }
};

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  using U = std::underlying_type_t<E>;
  static constexpr const char* kName = Codec<U>::kName;
  static void Write(Writer& w, E v) { Codec<U>::Write(w, static_cast<U>(v)); }
  static bool Empty(E v) { return static_cast<U>(v) == 0; }
  static void Read(Reader& r, E& v, DecodeState& st) {
    U u = static_cast<U>(v);
    Codec<U>::Read(r, u, st);
    v = static_cast<E>(u);
  }
};

template <class D>
struct Codec<D, std::enable_if_t<std::is_floating_point_v<D>>> {
  static constexpr const char* kName = sizeof(D) == 4 ? "float32" : "float64";
  static void Write(Writer& w, D v) { w.Float(static_cast<double>(v), sizeof(D) == 4 ? 32 : 64); }
  static bool Empty(D v) { return v == 0; }
  static void Read(Reader& r, D& v, DecodeState& st) {
    Kind k = r.Peek();
    if (k == Kind::kNull) { r.ReadNull(); return; }
    if (k != Kind::kNumber) { Mismatch(r, st, kName); return; }
    std::string_view lit;
    if (!r.ReadNumber(lit)) return;
    double d = 0;
    auto res = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (res.ec != std::errc() || !std::isfinite(d) ||
        (sizeof(D) == 4 && std::fabs(d) > std::numeric_limits<float>::max())) {
      st.TypeError("number " + std::string(lit), kName);
      return;
    }
    v = static_cast<D>(d);
  }
};

template <>
struct Codec<std::string> {
  static constexpr const char* kName = "string";
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Read(Reader& r, std::string& v, DecodeState& st) {
    Kind k = r.Peek();
    if (k == Kind::kNull) { r.ReadNull(); return; }
    if (k != Kind::kString) { Mismatch(r, st, kName); return; }
    r.ReadString(v);
  }
};

template <>
struct Codec<Bytes> {
  static constexpr const char* kName = "bytes";
  static void Write(Writer& w, const Bytes& v) {
    if (v.IsNil()) w.Null();
    else w.Base64(v.view());
  }
  static bool Empty(const Bytes& v) { return v.empty(); }
  static void Read(Reader& r, Bytes& v, DecodeState& st) {
    Kind k = r.Peek();
    if (k == Kind::kNull) { r.ReadNull(); v = Bytes(); return; }
    if (k != Kind::kString) { Mismatch(r, st, kName); return; }
    std::string text, raw;
    if (!r.ReadString(text)) return;
    Error e;
    if (!DecodeBase64(text, raw, e)) {
      if (!st.typeErr) st.typeErr = e;
      return;
    }
    v = Bytes(std::move(raw));
  }
};

template <>
struct Codec<Raw> {
  static constexpr const char* kName = "raw";
  static void Write(Writer& w, const Raw& v) {
    if (v.text.empty()) w.Null();
    else w.RawText(v.text);
  }
  static bool Empty(const Raw& v) { return v.text.empty(); }
  static void Read(Reader& r, Raw& v, DecodeState&) {
    std::string_view t;
    if (r.RawValue(t)) v.text.assign(t);
  }
};

template <>
struct Codec<Value> {
  static constexpr const char* kName = "value";
  static void Write(Writer& w, const Value& v);
  static bool Empty(const Value& v) { return v.IsNull(); }
  static void Read(Reader& r, Value& v, DecodeState&) { r.ReadValue(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr const char* kName = Codec<T>::kName;
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) WriteValue(w, *v);
    else w.Null();
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static void Read(Reader& r, std::optional<T>& v, DecodeState& st) {
    if (r.Peek() == Kind::kNull) { r.ReadNull(); v.reset(); return; }
    if (!v) v.emplace();
    ReadValue(r, *v, st);
  }
};

template <class V>
void WriteList(Writer& w, const V& v) {
  w.Char('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) w.Char(',');
    first = false;
    WriteValue(w, e);
  }
  w.Char(']');
}

template <class V>
void ReadList(Reader& r, V& v, DecodeState& st, const char* name) {
  if (r.Peek() != Kind::kArray) { Mismatch(r, st, name); return; }
  if (!r.BeginArray()) return;
  v.clear();
  while (r.NextElement()) {
    typename V::value_type e{};
    ReadValue(r, e, st);
    v.push_back(std::move(e));
  }
}

template <class T>
struct Codec<Slice<T>> {
  static constexpr const char* kName = "list";
  static void Write(Writer& w, const Slice<T>& v) {
    if (v.IsNil()) w.Null();
    else WriteList(w, v);
  }
  static bool Empty(const Slice<T>& v) { return v.empty(); }
  static void Read(Reader& r, Slice<T>& v, DecodeState& st) {
    if (r.Peek() == Kind::kNull) { r.ReadNull(); v.MakeNil(); return; }
    v.MakeEmpty();
    ReadList(r, v, st, kName);
  }
};

// A plain vector is never nil: it writes [] when empty.
template <class T>
struct Codec<std::vector<T>> {
  static constexpr const char* kName = "list";
  static void Write(Writer& w, const std::vector<T>& v) { WriteList(w, v); }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void Read(Reader& r, std::vector<T>& v, DecodeState& st) {
    if (r.Peek() == Kind::kNull) { r.ReadNull(); v.clear(); return; }
    ReadList(r, v, st, kName);
  }
};

// A std::map is never nil: it writes {} when empty; its keys come out sorted.
template <class V>
struct Codec<std::map<std::string, V>> {
  static constexpr const char* kName = "map";
  using M = std::map<std::string, V>;
  static void Write(Writer& w, const M& m) {
    w.Char('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) w.Char(',');
      first = false;
      w.String(k);
      w.Char(':');
      WriteValue(w, v);
    }
    w.Char('}');
  }
  static bool Empty(const M& m) { return m.empty(); }
  static void Read(Reader& r, M& m, DecodeState& st) {
    Kind k = r.Peek();
    if (k == Kind::kNull) { r.ReadNull(); m.clear(); return; }
    if (k != Kind::kObject) { Mismatch(r, st, kName); return; }
    if (!r.BeginObject()) return;
    std::string key;
    while (r.NextKey(key)) {
      V v{};  // each element starts from zero, as the original reader does
      ReadValue(r, v, st);
      m[key] = std::move(v);
    }
  }
};

bool EqualFoldAscii(std::string_view a, std::string_view b);

template <Record T>
struct Codec<T> {
  static constexpr const char* kName = RecordName<T>();
  static void Write(Writer& w, const T& v) {
    w.Char('{');
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      if (f.flags & kNoJson) return;
      const auto& m = v.*(f.member);
      if ((f.flags & kJsonOmitEmpty) && IsEmpty(m)) return;
      if (!first) w.Char(',');
      first = false;
      w.String(f.JsonKey());
      w.Char(':');
      WriteValue(w, m);
    });
    w.Char('}');
  }
  static bool Empty(const T&) { return false; }  // a record is never empty, as in the original runtime
  static void Read(Reader& r, T& v, DecodeState& st) {
    Kind k = r.Peek();
    if (k == Kind::kNull) { r.ReadNull(); return; }
    if (k != Kind::kObject) { Mismatch(r, st, kName); return; }
    if (!r.BeginObject()) return;
    std::string key;
    while (r.NextKey(key)) {
      bool done = false;
      // Exact key first, then the same key in another case.
      for (int pass = 0; pass < 2 && !done; ++pass) {
        ForEachField<T>([&](const auto& f) {
          if (done || (f.flags & kNoJson)) return;
          bool match = pass == 0 ? key == f.JsonKey() : EqualFoldAscii(key, f.JsonKey());
          if (!match) return;
          done = true;
          std::string saveRec = std::move(st.record), saveField = std::move(st.field);
          st.record = kName;
          st.field = f.JsonKey();
          ReadValue(r, v.*(f.member), st);
          st.record = std::move(saveRec);
          st.field = std::move(saveField);
        });
      }
      if (!done) r.Skip();
    }
  }
};

// The JSON text of v, or an error (a float that is NaN or infinite).
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  WriteValue(w, v);
  if (w.err()) return w.err();
  return w.Take();
}

// Checks that `text` starts with one well-formed JSON value.
Error CheckFirstValue(std::string_view text, size_t* end = nullptr);

// Reads the first JSON value of `text` into v and ignores what follows it,
// as a streaming decoder does (the REST routes read bodies this way).
template <class T>
Error Decode(std::string_view text, T& v) {
  if (Error e = CheckFirstValue(text)) return e;
  Reader r(text);
  DecodeState st;
  ReadValue(r, v, st);
  if (r.err()) return r.err();
  return st.typeErr;
}

// As Decode, but anything except white space after the value is an error.
template <class T>
Error Unmarshal(std::string_view text, T& v) {
  size_t end = 0;
  if (Error e = CheckFirstValue(text, &end)) return e;
  Reader tail(text.substr(end));
  if (!tail.AtEnd()) return tail.err();
  return Decode(text, v);
}

}  // namespace kit::json
