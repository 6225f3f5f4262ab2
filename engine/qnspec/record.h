// Declarative description of a wire record. A record type lists its fields once, in declaration
// order, in a constexpr `wire()` function:
//
//   struct RetryInfo {
//     std::uint32_t init_interval = 0;
//     float exponent = 0;
//     static constexpr auto wire() {
//       using namespace qnspec::wire;
//       return record("RetryInfo", required<&RetryInfo::init_interval>("initInterval", "init_interval"),
//                     required<&RetryInfo::exponent>("exponent", "exponent"));
//     }
//   };
//
// The readers of both codecs, the writers and the debug form are derived from that list
// (record_codec.h). A field's kind follows from its member type (Kind<T>) unless a kind class
// is named explicitly, as the path fields do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "qnspec/decode_error.h"

namespace qnspec {
class MpWriter;
class JsonWriter;
}  // namespace qnspec

namespace qnspec::wire {

enum class Presence : std::uint8_t {
  Required,   // a missing key fails the read
  Optional,   // a missing key (or nil/null) gives absent
  Defaulted,  // a missing key gives the field's default
};

// Kind of a member type; the specialisations live in record_codec.h.
template <class T, class Enable = void>
struct Kind;

// A list written as nil (null) when empty, for requests whose peer expects no list rather than an
// empty one; read, nil or null gives an empty list. Member type std::vector<T>.
template <class T>
struct NilWhenEmptyListKind;

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <auto M, class K>
struct Field {
  using Record = typename MemberOf<decltype(M)>::Record;
  using Type = typename MemberOf<decltype(M)>::Type;
  using KindT = K;
  static constexpr auto member = M;

  std::string_view key;   // wire key
  std::string_view name;  // in-memory name, printed by the debug form
  Presence presence;
  void (*set_default)(Type&) = nullptr;  // Defaulted only; null means the zero value
  bool omit_when_absent = false;         // named writers leave the key out instead of nil/null
};

template <class... F>
struct Description {
  std::string_view name;  // type name, part of the error texts
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
constexpr Description<F...> record(std::string_view name, F... fields) {
  return Description<F...>{name, std::tuple<F...>{fields...}};
}

template <auto M, class K = Kind<typename MemberOf<decltype(M)>::Type>>
constexpr Field<M, K> required(std::string_view key, std::string_view name) {
  return {key, name, Presence::Required, nullptr, false};
}

template <auto M, class K = Kind<typename MemberOf<decltype(M)>::Type>>
constexpr Field<M, K> optional(std::string_view key, std::string_view name) {
  return {key, name, Presence::Optional, nullptr, false};
}

// Optional, and left out of named maps and JSON objects when absent.
template <auto M, class K = Kind<typename MemberOf<decltype(M)>::Type>>
constexpr Field<M, K> optional_omitted(std::string_view key, std::string_view name) {
  return {key, name, Presence::Optional, nullptr, true};
}

template <auto M, class K = Kind<typename MemberOf<decltype(M)>::Type>>
constexpr Field<M, K> defaulted(std::string_view key, std::string_view name,
                                void (*set_default)(typename MemberOf<decltype(M)>::Type&) = nullptr) {
  return {key, name, Presence::Defaulted, set_default, false};
}

template <class R>
concept WireRecord = requires { R::wire(); };

}  // namespace qnspec::wire

// Declare, inside a record, the readers or the writers that it has; QNSPEC_DEFINE_* in the
// record's .cpp instantiates them there, so users of the header do not compile the codecs.
#define QNSPEC_WIRE_READERS(T)                                          \
  static ::qnspec::Decoded<T> read_msgpack(std::string_view body);      \
  static ::qnspec::Decoded<T> read_json(std::string_view body)

#define QNSPEC_WIRE_WRITERS(T)                   \
  void serialize(::qnspec::MpWriter& w) const;   \
  void serialize(::qnspec::JsonWriter& w) const

#define QNSPEC_DEFINE_READERS(T)                                                             \
  ::qnspec::Decoded<T> T::read_msgpack(std::string_view body) {                              \
    return ::qnspec::wire::read_msgpack<T>(body);                                            \
  }                                                                                          \
  ::qnspec::Decoded<T> T::read_json(std::string_view body) { return ::qnspec::wire::read_json<T>(body); }

#define QNSPEC_DEFINE_WRITERS(T)                                                       \
  void T::serialize(::qnspec::MpWriter& w) const { ::qnspec::wire::write(w, *this); } \
  void T::serialize(::qnspec::JsonWriter& w) const { ::qnspec::wire::write(w, *this); }
