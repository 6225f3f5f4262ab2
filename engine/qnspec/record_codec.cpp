#include "qnspec/record_codec.h"

namespace qnspec::wire {

bool mp_invalid_type(MpReader& r, const MpHead& h, std::string_view expected) {
  std::string found;
  switch (h.type) {
    case MpType::Nil: found = "unit value"; break;
    case MpType::Bool: found = h.boolean ? "boolean `true`" : "boolean `false`"; break;
    case MpType::UInt: found = "integer `" + std::to_string(h.u) + "`"; break;
    case MpType::Int: found = "integer `" + std::to_string(h.i) + "`"; break;
    case MpType::F32:
    case MpType::F64: found = "floating point `" + text::float_plain(h.f) + "`"; break;
    case MpType::Str: {
      std::string_view s;
      if (!r.payload(h.len, s)) return false;
      if (auto fault = text::check_utf8(s)) {
        return r.fail("string found to be invalid utf8: " + text::utf8_fault_detail(*fault));
      }
      found = "string " + text::quoted(s);
      break;
    }
    case MpType::Bin: {
      std::string_view s;
      if (!r.payload(h.len, s)) return false;
      found = "byte array";
      break;
    }
    case MpType::Array: found = "sequence"; break;
    case MpType::Map: found = "map"; break;
    case MpType::Ext: found = "newtype struct"; break;
    case MpType::Reserved: return r.fail("wrong msgpack marker Reserved");
  }
  return r.fail("invalid type: " + found + ", expected " + std::string(expected));
}

bool mp_not_a_number(MpReader& r, const MpHead& h, std::string_view expected) {
  switch (h.type) {
    case MpType::Nil:
    case MpType::Bool:
    case MpType::UInt:
    case MpType::Int:
    case MpType::F32:
    case MpType::F64:
      return mp_invalid_type(r, h, expected);
    default:
      return r.fail("wrong msgpack marker " + mp_marker_name(h.marker));
  }
}

std::string invalid_value_integer(std::uint64_t v, std::string_view expected) {
  return "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected);
}
std::string invalid_type_integer(std::uint64_t v, std::string_view expected) {
  return "invalid type: integer `" + std::to_string(v) + "`, expected " + std::string(expected);
}

std::vector<std::uint8_t> bin_as_uints(std::string_view bytes) {
  std::vector<std::uint8_t> ints;
  ints.reserve(2 * bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x80) ints.push_back(0xCC);
    ints.push_back(b);
  }
  return ints;
}

std::string invalid_value_integer(std::int64_t v, std::string_view expected) {
  return "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected);
}

bool BoolKind::read(MpReader& r, bool& out) {
  MpHead h;
  if (!r.head(h)) return false;
  if (h.type != MpType::Bool) return mp_invalid_type(r, h, "a boolean");
  out = h.boolean;
  return true;
}

bool BoolKind::read(JsonReader& r, bool& out) {
  const int c = r.peek();
  if (c != 't' && c != 'f') return r.invalid_type("a boolean");
  return r.boolean(out);
}

bool F32Kind::read(MpReader& r, float& out) {
  MpHead h;
  if (!r.head(h)) return false;
  switch (h.type) {
    case MpType::F32:
    case MpType::F64: out = static_cast<float>(h.f); return true;
    case MpType::UInt: out = static_cast<float>(h.u); return true;
    case MpType::Int: out = static_cast<float>(h.i); return true;
    default: return mp_not_a_number(r, h, "f32");
  }
}

bool F32Kind::read(JsonReader& r, float& out) {
  if (!json_number_ahead(r.peek())) return r.invalid_type("f32");
  JsonNumber n;
  if (!r.number(n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::U64: out = static_cast<float>(n.u); break;
    case JsonNumber::Kind::I64: out = static_cast<float>(n.i); break;
    default: out = static_cast<float>(n.f);
  }
  return true;
}

bool TextKind::read(MpReader& r, std::string& out) {
  MpHead h;
  if (!r.head(h)) return false;
  if (h.type != MpType::Str && h.type != MpType::Bin) return mp_invalid_type(r, h, "a string");
  std::string_view s;
  if (!r.payload(h.len, s)) return false;
  if (auto fault = text::check_utf8(s)) {
    if (h.type == MpType::Bin) return r.fail("invalid value: byte array, expected a string");
    return r.fail("string found to be invalid utf8: " + text::utf8_fault_detail(*fault));
  }
  out.assign(s);
  return true;
}

bool TextKind::read(JsonReader& r, std::string& out) {
  if (r.peek() != '"') return r.invalid_type("a string");
  return r.string(out);
}

bool BytesKind::read(MpReader& r, Bytes& out) {
  MpHead h;
  if (!r.head(h)) return false;
  switch (h.type) {
    case MpType::Str:
    case MpType::Bin: {
      std::string_view s;
      if (!r.payload(h.len, s)) return false;
      out.assign(s.begin(), s.end());
      return true;
    }
    case MpType::Array: {
      if (!r.enter()) return false;
      out.clear();
      out.reserve(std::min<std::size_t>(h.len, r.remaining()));
      for (std::uint32_t k = 0; k < h.len; ++k) {
        if (!IntKind<std::uint8_t>::read(r, out.emplace_back())) return false;
      }
      r.leave();
      return true;
    }
    default:
      return mp_invalid_type(r, h, "byte array");
  }
}

bool BytesKind::read(JsonReader& r, Bytes& out) {
  const int c = r.peek();
  if (c == '"') {
    std::string s;
    if (!r.string_bytes(s)) return false;
    out.assign(s.begin(), s.end());
    return true;
  }
  if (c != '[') return r.invalid_type("byte array");
  if (!r.enter()) return false;
  r.bump();
  out.clear();
  bool first = true, more = true;
  for (;;) {
    if (!r.seq_next(first, more)) return false;
    if (!more) break;
    if (!IntKind<std::uint8_t>::read(r, out.emplace_back())) return false;
  }
  r.bump();
  r.leave();
  return true;
}

void BytesKind::write(MpWriter& w, const Bytes& v) {
  w.bin(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

void BytesKind::write(JsonWriter& w, const Bytes& v) {
  w.begin_array();
  for (auto b : v) w.uint(b);
  w.end_array();
}

void BytesKind::debug(std::string& out, const Bytes& v) {
  out += '[';
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(v[k]);
  }
  out += ']';
}

}  // namespace qnspec::wire
