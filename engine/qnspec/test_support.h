// Helpers shared by the wire-record tests.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "qnspec/json.h"
#include "qnspec/msgpack.h"

namespace qnspec::testing {

// "82 a4 63" -> the bytes; blanks are ignored.
inline std::string hx(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// A request record through both writers (MessagePack in named form): the bytes, the text, and each
// writer's refusal (empty when it wrote the whole record).
struct Encoded {
  std::string mp, js;
  std::string mp_error, js_error;
  std::string mp_hex() const { return to_hex(mp); }
};

template <class T>
Encoded encode(const T& v) {
  MpWriter m;
  v.serialize(m);
  JsonWriter j;
  v.serialize(j);
  return {m.bytes(), j.text(), m.error(), j.error()};
}

}  // namespace qnspec::testing
