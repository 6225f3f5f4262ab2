#include "qnspec/msgpack.h"

#include <bit>
#include <cstring>
#include <vector>

namespace qnspec {

std::string mp_marker_name(std::uint8_t m) {
  if (m <= 0x7F) return "FixPos(" + std::to_string(m) + ")";
  if (m <= 0x8F) return "FixMap(" + std::to_string(m & 0x0F) + ")";
  if (m <= 0x9F) return "FixArray(" + std::to_string(m & 0x0F) + ")";
  if (m <= 0xBF) return "FixStr(" + std::to_string(m & 0x1F) + ")";
  if (m >= 0xE0) return "FixNeg(" + std::to_string(static_cast<std::int8_t>(m)) + ")";
  static constexpr const char* kNames[] = {
      "Null",    "Reserved", "False",   "True",    "Bin8",    "Bin16",   "Bin32",    "Ext8",
      "Ext16",   "Ext32",    "F32",     "F64",     "U8",      "U16",     "U32",      "U64",
      "I8",      "I16",      "I32",     "I64",     "FixExt1", "FixExt2", "FixExt4",  "FixExt8",
      "FixExt16", "Str8",    "Str16",   "Str32",   "Array16", "Array32", "Map16",    "Map32"};
  return kNames[m - 0xC0];
}

MpReader::MpReader(std::span<const std::uint8_t> body) : p_(body.data()), end_(body.data() + body.size()) {}

bool MpReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool MpReader::need(std::size_t n, bool marker) {
  if (remaining() >= n) return true;
  p_ = end_;
  return fail(marker ? "IO error while reading marker: failed to fill whole buffer"
                     : "IO error while reading data: failed to fill whole buffer");
}

namespace {
std::uint64_t load_be(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | p[k];
  return v;
}
}  // namespace

bool MpReader::head(MpHead& h) {
  if (!need(1, true)) return false;
  const std::uint8_t m = *p_++;
  h.marker = m;
  auto data = [&](int width, std::uint64_t& v) {
    if (!need(static_cast<std::size_t>(width), false)) return false;
    v = load_be(p_, width);
    p_ += width;
    return true;
  };
  std::uint64_t v = 0;
  if (m <= 0x7F) {
    h.type = MpType::UInt;
    h.u = m;
    return true;
  }
  if (m >= 0xE0) {
    h.type = MpType::Int;
    h.i = static_cast<std::int8_t>(m);
    return true;
  }
  if (m <= 0x8F) {
    h.type = MpType::Map;
    h.len = m & 0x0F;
    return true;
  }
  if (m <= 0x9F) {
    h.type = MpType::Array;
    h.len = m & 0x0F;
    return true;
  }
  if (m <= 0xBF) {
    h.type = MpType::Str;
    h.len = m & 0x1F;
    return true;
  }
  switch (m) {
    case 0xC0: h.type = MpType::Nil; return true;
    case 0xC1: h.type = MpType::Reserved; return true;
    case 0xC2: case 0xC3: h.type = MpType::Bool; h.boolean = m == 0xC3; return true;
    case 0xC4: case 0xC5: case 0xC6:
      h.type = MpType::Bin;
      if (!data(1 << (m - 0xC4), v)) return false;
      h.len = static_cast<std::uint32_t>(v);
      return true;
    case 0xC7: case 0xC8: case 0xC9:
      h.type = MpType::Ext;
      if (!data(1 << (m - 0xC7), v)) return false;
      h.len = static_cast<std::uint32_t>(v);
      return data(1, v);  // extension type
    case 0xCA:
      h.type = MpType::F32;
      if (!data(4, v)) return false;
      h.f = std::bit_cast<float>(static_cast<std::uint32_t>(v));
      return true;
    case 0xCB:
      h.type = MpType::F64;
      if (!data(8, v)) return false;
      h.f = std::bit_cast<double>(v);
      return true;
    case 0xCC: case 0xCD: case 0xCE: case 0xCF:
      h.type = MpType::UInt;
      return data(1 << (m - 0xCC), h.u);
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
      h.type = MpType::Int;
      const int width = 1 << (m - 0xD0);
      if (!data(width, v)) return false;
      if (width < 8 && (v >> (width * 8 - 1)) != 0) v |= ~std::uint64_t{0} << (width * 8);
      h.i = static_cast<std::int64_t>(v);
      return true;
    }
    case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8:
      h.type = MpType::Ext;
      h.len = 1u << (m - 0xD4);
      return data(1, v);
    case 0xD9: case 0xDA: case 0xDB:
      h.type = MpType::Str;
      if (!data(1 << (m - 0xD9), v)) return false;
      h.len = static_cast<std::uint32_t>(v);
      return true;
    case 0xDC: case 0xDD:
      h.type = MpType::Array;
      if (!data(m == 0xDC ? 2 : 4, v)) return false;
      h.len = static_cast<std::uint32_t>(v);
      return true;
    default:  // 0xDE, 0xDF
      h.type = MpType::Map;
      if (!data(m == 0xDE ? 2 : 4, v)) return false;
      h.len = static_cast<std::uint32_t>(v);
      return true;
  }
}

bool MpReader::payload(std::uint32_t n, std::string_view& out) {
  if (!need(n, false)) return false;
  out = std::string_view(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return true;
}

bool MpReader::enter() {
  if (--depth_left_ <= 0) {
    ++depth_left_;
    return fail("depth limit exceeded");
  }
  return true;
}

// Iterative, so that a value nested to the full depth budget never deepens the call stack: one
// count of values still to skip per open array or map.
bool MpReader::skip(const MpHead& first) {
  std::vector<std::uint64_t> pending;
  MpHead h = first;
  std::string_view ignored;
  for (;;) {
    switch (h.type) {
      case MpType::Str:
      case MpType::Bin:
        if (!payload(h.len, ignored)) return false;
        break;
      case MpType::Ext:
        if (!enter()) return false;
        if (!payload(h.len, ignored)) return false;
        leave();
        break;
      case MpType::Reserved:
        return fail("wrong msgpack marker Reserved");
      case MpType::Array:
      case MpType::Map:
        if (!enter()) return false;
        pending.push_back(h.type == MpType::Map ? 2ull * h.len : h.len);
        break;
      default:
        break;
    }
    while (!pending.empty() && pending.back() == 0) {
      pending.pop_back();
      leave();
    }
    if (pending.empty()) return true;
    --pending.back();
    if (!head(h)) return false;
  }
}

bool MpReader::skip_value() {
  MpHead h;
  return head(h) && skip(h);
}

void MpWriter::be(std::uint64_t v, int width) {
  for (int k = width - 1; k >= 0; --k) out_ += static_cast<char>((v >> (8 * k)) & 0xFF);
}

void MpWriter::nil() { out_ += '\xC0'; }
void MpWriter::boolean(bool v) { out_ += v ? '\xC3' : '\xC2'; }

void MpWriter::uint(std::uint64_t v) {
  if (v < 128) {
    out_ += static_cast<char>(v);
  } else if (v <= 0xFF) {
    out_ += '\xCC';
    be(v, 1);
  } else if (v <= 0xFFFF) {
    out_ += '\xCD';
    be(v, 2);
  } else if (v <= 0xFFFFFFFF) {
    out_ += '\xCE';
    be(v, 4);
  } else {
    out_ += '\xCF';
    be(v, 8);
  }
}

void MpWriter::sint(std::int64_t v) {
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    out_ += static_cast<char>(bits & 0xFF);
  } else if (v >= INT8_MIN) {
    out_ += '\xD0';
    be(bits, 1);
  } else if (v >= INT16_MIN) {
    out_ += '\xD1';
    be(bits, 2);
  } else if (v >= INT32_MIN) {
    out_ += '\xD2';
    be(bits, 4);
  } else {
    out_ += '\xD3';
    be(bits, 8);
  }
}

void MpWriter::f32(float v) {
  out_ += '\xCA';
  be(std::bit_cast<std::uint32_t>(v), 4);
}

void MpWriter::str(std::string_view v) {
  const std::size_t n = v.size();
  if (n < 32) {
    out_ += static_cast<char>(0xA0 | n);
  } else if (n <= 0xFF) {
    out_ += '\xD9';
    be(n, 1);
  } else if (n <= 0xFFFF) {
    out_ += '\xDA';
    be(n, 2);
  } else {
    out_ += '\xDB';
    be(n, 4);
  }
  out_.append(v);
}

void MpWriter::bin(std::string_view v) {
  const std::size_t n = v.size();
  if (n <= 0xFF) {
    out_ += '\xC4';
    be(n, 1);
  } else if (n <= 0xFFFF) {
    out_ += '\xC5';
    be(n, 2);
  } else {
    out_ += '\xC6';
    be(n, 4);
  }
  out_.append(v);
}

void MpWriter::array_header(std::uint32_t n) {
  if (n < 16) {
    out_ += static_cast<char>(0x90 | n);
  } else if (n <= 0xFFFF) {
    out_ += '\xDC';
    be(n, 2);
  } else {
    out_ += '\xDD';
    be(n, 4);
  }
}

void MpWriter::map_header(std::uint32_t n) {
  if (n < 16) {
    out_ += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    out_ += '\xDE';
    be(n, 2);
  } else {
    out_ += '\xDF';
    be(n, 4);
  }
}

}  // namespace qnspec
