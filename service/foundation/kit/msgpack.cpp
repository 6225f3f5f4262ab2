#include "kit/msgpack.h"

#include <cstdio>
#include <cstring>

namespace kit::mp {

// ---- Writer ----

void Writer::IntCompact(int64_t v) {
  if (v >= 0) {
    UintCompact(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    out_ += static_cast<char>(static_cast<int8_t>(v));
  } else if (v >= INT8_MIN) {
    Int8(static_cast<int8_t>(v));
  } else if (v >= INT16_MIN) {
    Int16(static_cast<int16_t>(v));
  } else if (v >= INT32_MIN) {
    Int32(static_cast<int32_t>(v));
  } else {
    Int64(v);
  }
}

void Writer::UintCompact(uint64_t v) {
  if (v <= 0x7f) out_ += static_cast<char>(v);
  else if (v <= UINT8_MAX) Uint8(static_cast<uint8_t>(v));
  else if (v <= UINT16_MAX) Uint16(static_cast<uint16_t>(v));
  else if (v <= UINT32_MAX) Uint32(static_cast<uint32_t>(v));
  else Uint64(v);
}

void Writer::Float32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  Code(0xca);
  Be(bits, 4);
}

void Writer::Float64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Code(0xcb);
  Be(bits, 8);
}

void Writer::Str(std::string_view s) {
  size_t n = s.size();
  if (n < 32) {
    Code(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= UINT8_MAX) {
    Code(0xd9);
    Be(n, 1);
  } else if (n <= UINT16_MAX) {
    Code(0xda);
    Be(n, 2);
  } else if (n <= UINT32_MAX) {
    Code(0xdb);
    Be(n, 4);
  } else {
    Fail(New("msgpack: string of " + std::to_string(n) + " bytes is too long"));
    return;
  }
  out_.append(s);
}

void Writer::Bin(std::string_view b) {
  size_t n = b.size();
  if (n <= UINT8_MAX) {
    Code(0xc4);
    Be(n, 1);
  } else if (n <= UINT16_MAX) {
    Code(0xc5);
    Be(n, 2);
  } else if (n <= UINT32_MAX) {
    Code(0xc6);
    Be(n, 4);
  } else {
    Fail(New("msgpack: byte string of " + std::to_string(n) + " bytes is too long"));
    return;
  }
  out_.append(b);
}

void Writer::ArrayHeader(size_t n) {
  if (n < 16) Code(static_cast<uint8_t>(0x90 | n));
  else if (n <= UINT16_MAX) { Code(0xdc); Be(n, 2); }
  else if (n <= UINT32_MAX) { Code(0xdd); Be(n, 4); }
  else Fail(New("msgpack: array of " + std::to_string(n) + " elements is too long"));
}

void Writer::MapHeader(size_t n) {
  if (n < 16) Code(static_cast<uint8_t>(0x80 | n));
  else if (n <= UINT16_MAX) { Code(0xde); Be(n, 2); }
  else if (n <= UINT32_MAX) { Code(0xdf); Be(n, 4); }
  else Fail(New("msgpack: map of " + std::to_string(n) + " entries is too long"));
}

// ---- Reader ----

namespace {
std::string CodeHex(uint8_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x", c);
  return buf;
}
}  // namespace

bool Reader::Fail(std::string what) {
  if (!err_) err_ = New(std::move(what));
  return false;
}

bool Reader::FailCode(std::string_view decoding) {
  if (AtEnd()) return Fail("msgpack: unexpected end of data");
  return Fail("msgpack: invalid code=" + CodeHex(static_cast<uint8_t>(s_[pos_])) + " decoding " +
              std::string(decoding));
}

bool Reader::Need(size_t n) {
  if (err_) return false;
  if (s_.size() - pos_ < n) {
    pos_ = s_.size();
    return Fail("msgpack: unexpected end of data");
  }
  return true;
}

uint64_t Reader::Be(size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s_[pos_ + i]);
  pos_ += n;
  return v;
}

Type Reader::Peek() const {
  if (err_) return Type::kInvalid;
  if (pos_ >= s_.size()) return Type::kEnd;
  auto c = static_cast<uint8_t>(s_[pos_]);
  if (c <= 0x7f || c >= 0xe0) return Type::kInt;
  if (c <= 0x8f) return Type::kMap;
  if (c <= 0x9f) return Type::kArray;
  if (c <= 0xbf) return Type::kStr;
  switch (c) {
    case 0xc0: return Type::kNil;
    case 0xc2:
    case 0xc3: return Type::kBool;
    case 0xc4:
    case 0xc5:
    case 0xc6: return Type::kBin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: return Type::kExt;
    case 0xca:
    case 0xcb: return Type::kFloat;
    case 0xd9:
    case 0xda:
    case 0xdb: return Type::kStr;
    case 0xdc:
    case 0xdd: return Type::kArray;
    case 0xde:
    case 0xdf: return Type::kMap;
    default: break;
  }
  if (c >= 0xcc && c <= 0xd3) return Type::kInt;
  return Type::kInvalid;  // 0xc1
}

bool Reader::ReadNil() {
  if (Peek() != Type::kNil) return FailCode("nil");
  ++pos_;
  return true;
}

bool Reader::ReadBool(bool& out) {
  if (Peek() != Type::kBool) return FailCode("bool");
  out = s_[pos_++] == '\xc3';
  return true;
}

bool Reader::ReadAnyInt(bool& negative, uint64_t& u, int64_t& i, std::string_view decoding) {
  if (Peek() != Type::kInt) return FailCode(decoding);
  auto c = static_cast<uint8_t>(s_[pos_]);
  negative = false;
  u = 0;
  i = 0;
  if (c <= 0x7f) {
    u = c;
    ++pos_;
    return true;
  }
  if (c >= 0xe0) {
    negative = true;
    i = static_cast<int8_t>(c);
    ++pos_;
    return true;
  }
  size_t n = size_t{1} << ((c - 0xcc) & 3);  // cc..cf and d0..d3: 1, 2, 4, 8 bytes
  if (!Need(1 + n)) return false;
  ++pos_;
  uint64_t raw = Be(n);
  if (c <= 0xcf) {
    u = raw;
    return true;
  }
  int64_t v;
  switch (n) {
    case 1: v = static_cast<int8_t>(raw); break;
    case 2: v = static_cast<int16_t>(raw); break;
    case 4: v = static_cast<int32_t>(raw); break;
    default: v = static_cast<int64_t>(raw); break;
  }
  if (v < 0) {
    negative = true;
    i = v;
  } else {
    u = static_cast<uint64_t>(v);
  }
  return true;
}

bool Reader::ReadInt(int64_t& out) {
  bool neg;
  uint64_t u;
  int64_t i;
  if (!ReadAnyInt(neg, u, i, "int")) return false;
  if (neg) {
    out = i;
    return true;
  }
  if (u > static_cast<uint64_t>(INT64_MAX)) return Fail("msgpack: integer " + std::to_string(u) + " overflows int64");
  out = static_cast<int64_t>(u);
  return true;
}

bool Reader::ReadUint(uint64_t& out) {
  bool neg;
  uint64_t u;
  int64_t i;
  if (!ReadAnyInt(neg, u, i, "uint")) return false;
  if (neg) return Fail("msgpack: negative integer " + std::to_string(i) + " for an unsigned field");
  out = u;
  return true;
}

bool Reader::ReadFloat(double& out) {
  Type t = Peek();
  if (t == Type::kInt) {
    auto c = static_cast<uint8_t>(s_[pos_]);
    bool isUnsigned = c <= 0x7f || (c >= 0xcc && c <= 0xcf);
    if (isUnsigned) {
      uint64_t u;
      if (!ReadUint(u)) return false;
      out = static_cast<double>(u);
    } else {
      int64_t i;
      if (!ReadInt(i)) return false;
      out = static_cast<double>(i);
    }
    return true;
  }
  if (t != Type::kFloat) return FailCode("float");
  auto c = static_cast<uint8_t>(s_[pos_]);
  size_t n = c == 0xca ? 4 : 8;
  if (!Need(1 + n)) return false;
  ++pos_;
  uint64_t raw = Be(n);
  if (n == 4) {
    auto bits = static_cast<uint32_t>(raw);
    float f;
    std::memcpy(&f, &bits, 4);
    out = f;
  } else {
    std::memcpy(&out, &raw, 8);
  }
  return true;
}

bool Reader::Length(size_t& n, int lenBytes) {
  if (!Need(1 + static_cast<size_t>(lenBytes))) return false;
  ++pos_;
  n = static_cast<size_t>(Be(static_cast<size_t>(lenBytes)));
  return true;
}

bool Reader::ReadStr(std::string& out) {
  std::string_view v;
  if (!ReadStrView(v)) return false;
  out.assign(v.data(), v.size());
  return true;
}

bool Reader::ReadStrView(std::string_view& out) {
  Type t = Peek();
  if (t != Type::kStr && t != Type::kBin) return FailCode("string/bytes");
  auto c = static_cast<uint8_t>(s_[pos_]);
  size_t n;
  if (c >= 0xa0 && c <= 0xbf) {
    n = c & 0x1f;
    ++pos_;
  } else {
    int lb = (c == 0xd9 || c == 0xc4) ? 1 : (c == 0xda || c == 0xc5) ? 2 : 4;
    if (!Length(n, lb)) return false;
  }
  if (!Need(n)) return false;
  out = s_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::ReadArrayHeader(size_t& n) {
  if (Peek() != Type::kArray) return FailCode("array length");
  auto c = static_cast<uint8_t>(s_[pos_]);
  if (c <= 0x9f) {
    n = c & 0x0f;
    ++pos_;
    return true;
  }
  return Length(n, c == 0xdc ? 2 : 4);
}

bool Reader::ReadMapHeader(size_t& n) {
  if (Peek() != Type::kMap) return FailCode("map length");
  auto c = static_cast<uint8_t>(s_[pos_]);
  if (c <= 0x8f) {
    n = c & 0x0f;
    ++pos_;
    return true;
  }
  return Length(n, c == 0xde ? 2 : 4);
}

bool Reader::Enter() {
  if (err_) return false;
  if (++depth_ > kMaxDepth) {
    --depth_;
    return Fail("msgpack: exceeded max depth");
  }
  return true;
}

bool Reader::Skip() {
  Type t = Peek();
  switch (t) {
    case Type::kNil:
    case Type::kBool:
      ++pos_;
      return true;
    case Type::kInt: {
      auto c = static_cast<uint8_t>(s_[pos_]);
      if (c <= 0x7f || c >= 0xe0) { ++pos_; return true; }
      size_t n = size_t{1} << ((c - 0xcc) & 3);
      if (!Need(1 + n)) return false;
      pos_ += 1 + n;
      return true;
    }
    case Type::kFloat: {
      size_t n = static_cast<uint8_t>(s_[pos_]) == 0xca ? 4 : 8;
      if (!Need(1 + n)) return false;
      pos_ += 1 + n;
      return true;
    }
    case Type::kStr:
    case Type::kBin: {
      std::string_view tmp;
      return ReadStrView(tmp);
    }
    case Type::kExt: {
      auto c = static_cast<uint8_t>(s_[pos_]);
      size_t n;
      if (c >= 0xd4 && c <= 0xd8) {
        n = size_t{1} << (c - 0xd4);
        if (!Need(2 + n)) return false;
        pos_ += 2 + n;
        return true;
      }
      if (!Length(n, c == 0xc7 ? 1 : c == 0xc8 ? 2 : 4)) return false;
      if (!Need(1 + n)) return false;
      pos_ += 1 + n;
      return true;
    }
    case Type::kArray:
    case Type::kMap: {
      size_t n;
      if (!(t == Type::kArray ? ReadArrayHeader(n) : ReadMapHeader(n))) return false;
      if (!Enter()) return false;
      size_t items = t == Type::kArray ? n : 2 * n;
      if (t == Type::kMap && n > SIZE_MAX / 2) items = SIZE_MAX;
      for (size_t i = 0; i < items; ++i) {
        if (!Skip()) break;
      }
      Leave();
      return ok();
    }
    case Type::kEnd: return Fail("msgpack: unexpected end of data");
    case Type::kInvalid: break;
  }
  return FailCode("value");
}

Error CheckValue(std::string_view data) {
  Reader r(data);
  r.Skip();
  return r.err();
}

}  // namespace kit::mp
