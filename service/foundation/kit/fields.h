// A record is described once: its fields, their keys for each codec and
// their omit rules. The JSON binding and the MessagePack codec derive both
// directions from that description.
//
//   struct SessionInfo {
//     std::string QuennarAddr;
//     uint32_t CsetID = 0;
//     static constexpr const char* kKitName = "SessionInfo";
//     static constexpr auto kitFields() {
//       return kit::Fields(KIT_FIELD(SessionInfo, QuennarAddr).Json("quennarAddr"),
//                          KIT_FIELD(SessionInfo, CsetID).Json("csetId").OmitEmpty());
//     }
//   };
//
// A derived record lists its base's fields first with
// std::tuple_cat(Base::kitFields(), kit::Fields(...)).
#pragma once

#include <tuple>
#include <type_traits>

namespace kit {

enum FieldFlag : unsigned {
  kJsonOmitEmpty = 1u << 0,  // JSON: left out when empty
  kMpOmitEmpty = 1u << 1,    // MessagePack: left out when empty
  kNoJson = 1u << 2,         // never in JSON
  kNoMp = 1u << 3,           // never in MessagePack
  kMpCompact = 1u << 4,      // MessagePack: integer in its smallest form (platform-word integers)
};

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;

  const char* name;  // the field's own name; the default key of both codecs
  M C::*member;
  const char* json = nullptr;
  const char* mp = nullptr;
  unsigned flags = 0;

  constexpr Field Json(const char* key) const { Field f = *this; f.json = key; return f; }
  constexpr Field Mp(const char* key) const { Field f = *this; f.mp = key; return f; }
  constexpr Field OmitEmpty() const { return With(kJsonOmitEmpty | kMpOmitEmpty); }
  constexpr Field JsonOmitEmpty() const { return With(kJsonOmitEmpty); }
  constexpr Field MpOmitEmpty() const { return With(kMpOmitEmpty); }
  constexpr Field NoJson() const { return With(kNoJson); }
  constexpr Field NoMp() const { return With(kNoMp); }
  constexpr Field MpCompact() const { return With(kMpCompact); }
  constexpr Field With(unsigned f) const { Field r = *this; r.flags |= f; return r; }

  constexpr const char* JsonKey() const { return json ? json : name; }
  constexpr const char* MpKey() const { return mp ? mp : name; }
};

template <class C, class M>
constexpr Field<C, M> F(const char* name, M C::*member) {
  return Field<C, M>{name, member};
}

template <class... Fs>
constexpr auto Fields(Fs... fs) {
  return std::tuple<Fs...>(fs...);
}

// A record type: one that describes its fields.
template <class T>
concept Record = requires { T::kitFields(); };

template <class T>
constexpr const char* RecordName() {
  if constexpr (requires { T::kKitName; }) {
    return T::kKitName;
  } else {
    return "object";
  }
}

// Calls f(field) for every described field, in order.
template <class T, class Fn>
constexpr void ForEachField(Fn&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, T::kitFields());
}

}  // namespace kit

#define KIT_FIELD(Class, member) ::kit::F<Class>(#member, &Class::member)
