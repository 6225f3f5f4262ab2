// The readers, writers and debug forms derived from record descriptions (record.h), and the
// field kinds they are built from. Include only in .cpp files that define records.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qnspec/json.h"
#include "qnspec/msgpack.h"
#include "qnspec/record.h"
#include "qnspec/secret_string.h"
#include "qnspec/text_forms.h"

namespace qnspec::wire {

// Error texts shared by every kind. Each returns false after recording the failure.
bool mp_invalid_type(MpReader& r, const MpHead& h, std::string_view expected);
// Numeric kinds: nil, booleans and numbers are an invalid type, anything else a wrong marker.
bool mp_not_a_number(MpReader& r, const MpHead& h, std::string_view expected);
std::string invalid_value_integer(std::uint64_t v, std::string_view expected);
std::string invalid_type_integer(std::uint64_t v, std::string_view expected);
std::string invalid_value_integer(std::int64_t v, std::string_view expected);
inline bool json_number_ahead(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// ---- integers -------------------------------------------------------------------------------

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

template <class I>
struct IntKind {
  static constexpr std::string_view expected = int_name<I>();
  using Lim = std::numeric_limits<I>;

  template <class Reader>
  static bool from_unsigned(Reader& r, std::uint64_t v, I& out) {
    if (v > static_cast<std::uint64_t>(Lim::max())) return r.fail(invalid_value_integer(v, expected));
    out = static_cast<I>(v);
    return true;
  }
  template <class Reader>
  static bool from_signed(Reader& r, std::int64_t v, I& out) {
    if (v >= 0) return from_unsigned(r, static_cast<std::uint64_t>(v), out);
    if constexpr (Lim::is_signed) {
      if (v >= static_cast<std::int64_t>(Lim::min())) {
        out = static_cast<I>(v);
        return true;
      }
    }
    return r.fail(invalid_value_integer(v, expected));
  }

  static bool from_head(MpReader& r, const MpHead& h, I& out) {
    if (h.type == MpType::UInt) return from_unsigned(r, h.u, out);
    if (h.type == MpType::Int) return from_signed(r, h.i, out);
    return mp_not_a_number(r, h, expected);
  }
  static bool read(MpReader& r, I& out) {
    MpHead h;
    return r.head(h) && from_head(r, h, out);
  }
  static bool read(JsonReader& r, I& out) {
    if (!json_number_ahead(r.peek())) return r.invalid_type(expected);
    JsonNumber n;
    if (!r.number(n)) return false;
    switch (n.kind) {
      case JsonNumber::Kind::U64: return from_unsigned(r, n.u, out);
      case JsonNumber::Kind::I64: return from_signed(r, n.i, out);
      default: return r.fail("invalid type: " + JsonReader::describe(n) + ", expected " + std::string(expected));
    }
  }
  static void write(MpWriter& w, I v) {
    if constexpr (Lim::is_signed) w.sint(v);
    else w.uint(v);
  }
  static void write(JsonWriter& w, I v) {
    if constexpr (Lim::is_signed) w.sint(v);
    else w.uint(v);
  }
  static void debug(std::string& out, I v) { out += std::to_string(v); }
};

// ---- scalars --------------------------------------------------------------------------------

struct BoolKind {
  static bool read(MpReader& r, bool& out);
  static bool read(JsonReader& r, bool& out);
  static void write(MpWriter& w, bool v) { w.boolean(v); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

struct F32Kind {
  static bool read(MpReader& r, float& out);
  static bool read(JsonReader& r, float& out);
  static void write(MpWriter& w, float v) { w.f32(v); }
  static void write(JsonWriter& w, float v) { w.f32(v); }
  static void debug(std::string& out, float v) { out += text::float_debug(v); }
};

struct TextKind {
  static bool read(MpReader& r, std::string& out);
  static bool read(JsonReader& r, std::string& out);
  static void write(MpWriter& w, const std::string& v) { w.str(v); }
  static void write(JsonWriter& w, const std::string& v) { w.str(v); }
  static void debug(std::string& out, const std::string& v) { text::append_quoted(out, v); }
};

struct SecretKind {
  static bool read(MpReader& r, SecretString& out) { return TextKind::read(r, out.expose_mut()); }
  static bool read(JsonReader& r, SecretString& out) { return TextKind::read(r, out.expose_mut()); }
  static void write(MpWriter& w, const SecretString& v) { w.str(v.expose()); }
  static void write(JsonWriter& w, const SecretString& v) { w.str(v.expose()); }
  static void debug(std::string& out, const SecretString&) { out += SecretString::debug(); }
};

struct BytesKind {
  using Bytes = std::vector<std::uint8_t>;
  static bool read(MpReader& r, Bytes& out);
  static bool read(JsonReader& r, Bytes& out);
  static void write(MpWriter& w, const Bytes& v);
  static void write(JsonWriter& w, const Bytes& v);
  static void debug(std::string& out, const Bytes& v);
};

// ---- containers -----------------------------------------------------------------------------

template <class K, class T>
struct OptionalKind {
  // What an optional field expects of its value as a whole (bin-as-record errors).
  static constexpr std::string_view bin_expected =
      std::is_same_v<T, std::vector<std::uint8_t>> ? std::string_view("optional byte array") : std::string_view("option");
  static bool read(MpReader& r, std::optional<T>& out) {
    if (r.next_is_nil()) {
      MpHead h;
      r.head(h);
      out.reset();
      return true;
    }
    return K::read(r, out.emplace());
  }
  static bool read(JsonReader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.null();
    }
    return K::read(r, out.emplace());
  }
  static void write(MpWriter& w, const std::optional<T>& v) {
    if (v) K::write(w, *v);
    else w.nil();
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) K::write(w, *v);
    else w.null();
  }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    K::debug(out, *v);
    out += ')';
  }
};

// The bytes of a MessagePack bin re-encoded as unsigned integers, so that a bin can be read where
// an array is expected (each byte one element).
std::vector<std::uint8_t> bin_as_uints(std::string_view bytes);

template <class K, class T>
struct ListKind {
  static bool read(MpReader& r, std::vector<T>& out) {
    MpHead h;
    if (!r.head(h)) return false;
    if (h.type == MpType::Bin) return read_bin(r, h.len, out);
    if (h.type != MpType::Array) return mp_invalid_type(r, h, "a sequence");
    if (!r.enter()) return false;
    out.clear();
    // Every element takes at least one byte: never reserve past the input.
    out.reserve(std::min<std::size_t>(h.len, r.remaining()));
    for (std::uint32_t k = 0; k < h.len; ++k) {
      if (!K::read(r, out.emplace_back())) return false;
    }
    r.leave();
    return true;
  }
  // An empty bin is an empty list; the bytes of a longer one are offered as unsigned integers, so a
  // list of records or texts fails at its first byte.
  static bool read_bin(MpReader& r, std::uint32_t n, std::vector<T>& out) {
    std::string_view bytes;
    if (!r.payload(n, bytes)) return false;
    out.clear();
    if (bytes.empty()) return true;
    const std::vector<std::uint8_t> ints = bin_as_uints(bytes);
    MpReader sub{std::span<const std::uint8_t>(ints)};
    out.reserve(bytes.size());
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      if (!K::read(sub, out.emplace_back())) return r.fail(sub.error());
    }
    return true;
  }
  static bool read(JsonReader& r, std::vector<T>& out) {
    if (r.peek() != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    r.bump();
    out.clear();
    bool first = true, more = true;
    for (;;) {
      if (!r.seq_next(first, more)) return false;
      if (!more) break;
      if (!K::read(r, out.emplace_back())) return false;
    }
    r.bump();
    r.leave();
    return true;
  }
  static void write(MpWriter& w, const std::vector<T>& v) {
    w.array_header(static_cast<std::uint32_t>(v.size()));
    for (const auto& e : v) K::write(w, e);
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) K::write(w, e);
    w.end_array();
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      K::debug(out, v[k]);
    }
    out += ']';
  }
};

// Map from text to a value; a key given twice keeps the value given last.
template <class K, class M>
struct MapKind {
  using V = typename M::mapped_type;
  static bool read(MpReader& r, M& out) {
    MpHead h;
    if (!r.head(h)) return false;
    if (h.type != MpType::Map) return mp_invalid_type(r, h, "a map");
    if (!r.enter()) return false;
    out.clear();
    std::string key;
    for (std::uint32_t k = 0; k < h.len; ++k) {
      V value{};
      if (!TextKind::read(r, key) || !K::read(r, value)) return false;
      out.insert_or_assign(key, std::move(value));
    }
    r.leave();
    return true;
  }
  static bool read(JsonReader& r, M& out) {
    if (r.peek() != '{') return r.invalid_type("a map");
    if (!r.enter()) return false;
    r.bump();
    out.clear();
    bool first = true, more = true;
    std::string key;
    for (;;) {
      if (!r.map_next(first, more)) return false;
      if (!more) break;
      V value{};
      if (!r.string(key) || !r.colon() || !K::read(r, value)) return false;
      out.insert_or_assign(key, std::move(value));
    }
    r.bump();
    r.leave();
    return true;
  }
  static void write(MpWriter& w, const M& v) {
    w.map_header(static_cast<std::uint32_t>(v.size()));
    for (const auto& [k, e] : v) {
      w.str(k);
      K::write(w, e);
    }
  }
  static void write(JsonWriter& w, const M& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      K::write(w, e);
    }
    w.end_object();
  }
  static void debug(std::string& out, const M& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      text::append_quoted(out, k);
      out += ": ";
      K::debug(out, e);
    }
    out += '}';
  }
};

// A value held behind a shared, read-only handle (several holders, never copied); null never
// reaches a writer or the debug form.
template <class K, class T>
struct SharedKind {
  using Ptr = std::shared_ptr<const T>;
  template <class Reader>
  static bool read(Reader& r, Ptr& out) {
    auto v = std::make_shared<T>();
    if (!K::read(r, *v)) return false;
    out = std::move(v);
    return true;
  }
  static void write(MpWriter& w, const Ptr& v) { K::write(w, *v); }
  static void write(JsonWriter& w, const Ptr& v) { K::write(w, *v); }
  static void debug(std::string& out, const Ptr& v) { K::debug(out, *v); }
};

template <class R>
struct RecordKind;

// ---- kind of a member type ------------------------------------------------------------------

template <class T>
struct Kind<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> : IntKind<T> {};
template <>
struct Kind<bool> : BoolKind {};
template <>
struct Kind<float> : F32Kind {};
template <>
struct Kind<std::string> : TextKind {};
template <>
struct Kind<SecretString> : SecretKind {};
template <>
struct Kind<std::vector<std::uint8_t>> : BytesKind {};
template <class T>
struct Kind<std::optional<T>> : OptionalKind<Kind<T>, T> {};
template <class T>
struct Kind<std::vector<T>> : ListKind<Kind<T>, T> {};
template <class T>
struct Kind<std::map<std::string, T>> : MapKind<Kind<T>, std::map<std::string, T>> {};
template <class T>
struct Kind<std::unordered_map<std::string, T>> : MapKind<Kind<T>, std::unordered_map<std::string, T>> {};
template <class R>
  requires WireRecord<R>
struct Kind<R> : RecordKind<R> {};
template <class T>
struct Kind<std::shared_ptr<const T>> : SharedKind<Kind<T>, T> {};

template <class T>
struct NilWhenEmptyListKind {
  using List = std::vector<T>;
  template <class Reader>
  static bool read(Reader& r, List& out) {
    std::optional<List> v;
    if (!Kind<std::optional<List>>::read(r, v)) return false;
    out = v ? std::move(*v) : List{};
    return true;
  }
  template <class Writer>
  static void write(Writer& w, const List& v) {
    if (v.empty()) Kind<std::optional<List>>::write(w, std::nullopt);
    else Kind<List>::write(w, v);
  }
  static void debug(std::string& out, const List& v) { Kind<List>::debug(out, v); }
};

// ---- records --------------------------------------------------------------------------------

template <class R>
struct RecordKind {
  static constexpr auto desc = R::wire();
  static constexpr std::size_t F = std::remove_cvref_t<decltype(desc)>::size;
  static_assert(F <= 64, "presence is tracked in one 64-bit mask");
  using Seq = std::make_index_sequence<F>;

  template <std::size_t I>
  using FieldT = std::remove_cvref_t<decltype(std::get<I>(desc.fields))>;

  static constexpr auto keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, F>{std::get<I>(desc.fields).key...};
  }(Seq{});

  static int find(std::string_view key) {
    for (std::size_t k = 0; k < F; ++k) {
      if (keys[k] == key) return static_cast<int>(k);
    }
    return -1;
  }

  // "struct X" and "struct X with F elements".
  static std::string shape() { return "struct " + std::string(desc.name); }
  static std::string shape_len() {
    return shape() + " with " + std::to_string(F) + (F == 1 ? " element" : " elements");
  }

  template <std::size_t I, class Reader>
  static bool read_field(Reader& r, R& out) {
    return FieldT<I>::KindT::read(r, out.*(FieldT<I>::member));
  }

  template <class Reader, std::size_t... I>
  static bool dispatch([[maybe_unused]] Reader& r, [[maybe_unused]] R& out, [[maybe_unused]] std::size_t idx,
                       std::index_sequence<I...>) {
    bool ok = true;
    (void)((idx == I ? (ok = read_field<I>(r, out), true) : false) || ...);
    return ok;
  }

  template <std::size_t I>
  static void set_default(R& out) {
    constexpr auto& f = std::get<I>(desc.fields);
    auto& m = out.*(FieldT<I>::member);
    // A plain test, not if constexpr: GCC 12 cannot fold a function pointer's comparison under
    // -fsanitize=undefined.
    if (f.set_default != nullptr) f.set_default(m);
    else m = typename FieldT<I>::Type{};
  }

  // After the map form: the first required field without a value fails; the others take
  // absent or their default.
  template <class Reader, std::size_t... I>
  static bool finish([[maybe_unused]] Reader& r, [[maybe_unused]] R& out, [[maybe_unused]] std::uint64_t seen,
                     std::index_sequence<I...>) {
    return ([&] {
      if ((seen >> I) & 1) return true;
      constexpr auto& f = std::get<I>(desc.fields);
      if constexpr (f.presence == Presence::Required) {
        return r.fail("missing field `" + std::string(f.key) + "`");
      } else {
        set_default<I>(out);
        return true;
      }
    }() && ...);
  }

  // The array form ended after n elements: defaulted fields take their defaults, the first
  // other field fails with invalid length.
  // The array form ended after n elements: defaulted fields take their defaults; the first other
  // field fails with invalid length, the length being that field's position (the element count
  // whenever the defaulted fields come last).
  template <class Reader, std::size_t... I>
  static bool tail([[maybe_unused]] Reader& r, [[maybe_unused]] R& out, [[maybe_unused]] std::size_t n,
                   std::index_sequence<I...>) {
    return ([&] {
      if (I < n) return true;
      constexpr auto& f = std::get<I>(desc.fields);
      if constexpr (f.presence == Presence::Defaulted) {
        set_default<I>(out);
        return true;
      } else {
        return r.fail("invalid length " + std::to_string(I) + ", expected " + shape_len());
      }
    }() && ...);
  }

  // ---- MessagePack

  static bool read(MpReader& r, R& out) {
    MpHead h;
    return r.head(h) && from_head(r, h, out);
  }

  static bool from_head(MpReader& r, const MpHead& h, R& out) {
    switch (h.type) {
      case MpType::Map: return read_map(r, h.len, out);
      case MpType::Array:
        if (!r.enter() || !read_seq(r, h.len, out, true)) return false;
        r.leave();
        return true;
      case MpType::Bin: return read_bin(r, h.len, out);
      default: return mp_invalid_type(r, h, shape());
    }
  }

  static bool read_map(MpReader& r, std::uint32_t n, R& out) {
    if (!r.enter()) return false;
    std::uint64_t seen = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      MpHead kh;
      if (!r.head(kh)) return false;
      int idx;
      if (kh.type == MpType::Str || kh.type == MpType::Bin) {
        std::string_view key;
        if (!r.payload(kh.len, key)) return false;
        idx = find(key);
      } else if (kh.type == MpType::UInt) {
        idx = kh.u < F ? static_cast<int>(kh.u) : -1;
      } else {
        return mp_invalid_type(r, kh, "field identifier");
      }
      if (idx < 0) {
        if (!r.skip_value()) return false;
        continue;
      }
      if ((seen >> idx) & 1) return r.fail("duplicate field `" + std::string(keys[idx]) + "`");
      seen |= std::uint64_t{1} << idx;
      if (!dispatch(r, out, static_cast<std::size_t>(idx), Seq{})) return false;
    }
    r.leave();
    return finish(r, out, seen, Seq{});
  }

  static bool read_seq(MpReader& r, std::uint64_t n, R& out, bool exact) {
    const std::size_t present = static_cast<std::size_t>(std::min<std::uint64_t>(n, F));
    for (std::size_t k = 0; k < present; ++k) {
      if (!dispatch(r, out, k, Seq{})) return false;
    }
    if (n < F) return tail(r, out, static_cast<std::size_t>(n), Seq{});
    if (n > F && exact) return r.fail("array had incorrect length, expected " + std::to_string(F));
    return true;
  }

  // A bin read as the array form: each byte is a small unsigned integer; bytes past the last
  // field are ignored.
  // When the first byte cannot be the first field, the error names what the first field's reader
  // expects of its whole value ("option" for an optional field), not what its inner reader does.
  static bool read_bin(MpReader& r, std::uint32_t n, R& out) {
    std::string_view bytes;
    if (!r.payload(n, bytes)) return false;
    std::array<std::uint8_t, 2 * F + 1> ints{};
    std::size_t used = 0;
    for (std::size_t k = 0; k < std::min<std::size_t>(bytes.size(), F); ++k) {
      const auto b = static_cast<std::uint8_t>(bytes[k]);
      if (b >= 0x80) ints[used++] = 0xCC;
      ints[used++] = b;
    }
    MpReader sub(std::span<const std::uint8_t>(ints.data(), used));
    if (read_seq(sub, n, out, false)) return true;
    if constexpr (F > 0) {
      using First = typename FieldT<0>::KindT;
      if constexpr (requires { First::bin_expected; }) {
        MpReader probe(std::span<const std::uint8_t>(ints.data(), used));
        typename FieldT<0>::Type first{};
        if (!bytes.empty() && !First::read(probe, first)) {
          return r.fail(invalid_type_integer(static_cast<std::uint8_t>(bytes[0]), First::bin_expected));
        }
      }
    }
    return r.fail(sub.error());
  }

  template <std::size_t I>
  static bool omitted(const R& v) {
    constexpr auto& f = std::get<I>(desc.fields);
    if constexpr (f.omit_when_absent) return !(v.*(FieldT<I>::member)).has_value();
    else return false;
  }
  template <std::size_t... I>
  static std::uint32_t present([[maybe_unused]] const R& v, std::index_sequence<I...>) {
    return static_cast<std::uint32_t>((0 + ... + (omitted<I>(v) ? 0 : 1)));
  }

  static void write(MpWriter& w, const R& v) {
    if (w.named()) w.map_header(present(v, Seq{}));
    else w.array_header(static_cast<std::uint32_t>(F));
    write_fields(w, v, Seq{});
  }
  template <std::size_t... I>
  static void write_fields([[maybe_unused]] MpWriter& w, [[maybe_unused]] const R& v, std::index_sequence<I...>) {
    (([&] {
       if (w.named()) {
         if (omitted<I>(v)) return;
         w.str(std::get<I>(desc.fields).key);
       }
       FieldT<I>::KindT::write(w, v.*(FieldT<I>::member));
     }()),
     ...);
  }

  // ---- JSON

  static bool read(JsonReader& r, R& out) {
    const int c = r.peek();
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_array(r, out);
    return r.invalid_type(shape());
  }

  static bool read_object(JsonReader& r, R& out) {
    if (!r.enter()) return false;
    r.bump();
    std::uint64_t seen = 0;
    bool first = true, more = true;
    for (;;) {
      if (!r.map_next(first, more)) return false;
      if (!more) break;
      std::string_view key;
      if (!r.key(key)) return false;
      const int idx = find(key);
      if (idx >= 0 && ((seen >> idx) & 1)) return r.fail("duplicate field `" + std::string(keys[idx]) + "`");
      if (!r.colon()) return false;
      if (idx < 0) {
        if (!r.skip_value()) return false;
        continue;
      }
      seen |= std::uint64_t{1} << idx;
      if (!dispatch(r, out, static_cast<std::size_t>(idx), Seq{})) return false;
    }
    r.bump();
    r.leave();
    return finish(r, out, seen, Seq{});
  }

  static bool read_array(JsonReader& r, R& out) {
    if (!r.enter()) return false;
    r.bump();
    bool first = true, more = true;
    for (std::size_t k = 0; k < F; ++k) {
      if (!r.seq_next(first, more)) return false;
      if (!more) {
        r.bump();
        r.leave();
        return tail(r, out, k, Seq{});
      }
      if (!dispatch(r, out, k, Seq{})) return false;
    }
    if (!r.end_seq()) return false;
    r.leave();
    return true;
  }

  static void write(JsonWriter& w, const R& v) {
    w.begin_object();
    write_fields(w, v, Seq{});
    w.end_object();
  }
  template <std::size_t... I>
  static void write_fields([[maybe_unused]] JsonWriter& w, [[maybe_unused]] const R& v, std::index_sequence<I...>) {
    (([&] {
       if (omitted<I>(v)) return;
       w.key(std::get<I>(desc.fields).key);
       FieldT<I>::KindT::write(w, v.*(FieldT<I>::member));
     }()),
     ...);
  }

  // ---- debug form: Name { field: value, ... }

  static void debug(std::string& out, const R& v) {
    // A record with a log form of its own (one that hides bytes, say) prints it wherever it is nested.
    if constexpr (requires { R::append_debug(out, v); }) {
      R::append_debug(out, v);
      return;
    }
    out += desc.name;
    if constexpr (F > 0) {
      out += " { ";
      debug_fields(out, v, Seq{});
      out += " }";
    }
  }
  template <std::size_t... I>
  static void debug_fields([[maybe_unused]] std::string& out, [[maybe_unused]] const R& v, std::index_sequence<I...>) {
    ((out += (I == 0 ? "" : ", "), out += std::get<I>(desc.fields).name, out += ": ",
      FieldT<I>::KindT::debug(out, v.*(FieldT<I>::member))),
     ...);
  }
};

// ---- entry points ---------------------------------------------------------------------------

// One value of kind K from the start of a MessagePack body (a record, or a bare list of
// records); bytes after it are ignored.
template <class T, class K = Kind<T>>
Decoded<T> read_msgpack_value(std::string_view body) {
  MpReader r(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  T out{};
  if (!K::read(r, out)) return DecodeError{r.error()};
  return out;
}

// One value of kind K from a JSON body; only whitespace may follow it.
template <class T, class K = Kind<T>>
Decoded<T> read_json_value(std::string_view body) {
  JsonReader r(body);
  T out{};
  if (!K::read(r, out) || !r.end()) return DecodeError{r.error()};
  return out;
}

template <class R>
Decoded<R> read_msgpack(std::string_view body) {
  return read_msgpack_value<R, RecordKind<R>>(body);
}
template <class R>
Decoded<R> read_json(std::string_view body) {
  return read_json_value<R, RecordKind<R>>(body);
}

template <class R>
void write(MpWriter& w, const R& v) {
  RecordKind<R>::write(w, v);
}
template <class R>
void write(JsonWriter& w, const R& v) {
  RecordKind<R>::write(w, v);
}

template <class R>
std::string debug_string(const R& v) {
  std::string out;
  RecordKind<R>::debug(out, v);
  return out;
}

}  // namespace qnspec::wire
