#include "kit/json.h"

#include "kit/base64.h"

#include <array>
#include <cstring>

namespace kit::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes one UTF-8 sequence at s[i]; gives the code point and its length,
// or length 0 for an invalid byte.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n;
  uint32_t min;
  if (c < 0x80) { cp = c; return 1; }
  if (c >= 0xc2 && c <= 0xdf) { n = 2; cp = c & 0x1f; min = 0x80; }
  else if (c >= 0xe0 && c <= 0xef) { n = 3; cp = c & 0x0f; min = 0x800; }
  else if (c >= 0xf0 && c <= 0xf4) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    uint8_t cc = b(i + k);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

constexpr uint32_t kReplacement = 0xfffd;

std::string QuoteChar(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  std::string s = "'\\x";
  s += kHex[u >> 4];
  s += kHex[u & 15];
  return s + "'";
}

}  // namespace

// ---- Writer ----

void Writer::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Float(double v, int bits) {
  if (!std::isfinite(v)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "json: unsupported value: %s",
                  std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    Fail(New(buf));
    out_ += "null";
    return;
  }
  double a = std::fabs(v);
  bool expo = false;
  if (a != 0) {
    if (bits == 64) expo = a < 1e-6 || a >= 1e21;
    else expo = static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f;
  }
  char buf[64];
  std::to_chars_result r;
  auto fmt = expo ? std::chars_format::scientific : std::chars_format::fixed;
  if (bits == 32) r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt);
  else r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // e-07 -> e-7, as the original writer cleans the exponent.
  if (expo && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
}

void Writer::String(std::string_view s) {
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out_ += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          default:
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 15];
        }
      }
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out_ += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.data() + i, n);
    }
    i += n;
  }
  out_ += '"';
}

void Writer::Base64(std::string_view in) {
  out_ += '"';
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out_ += kB64[v >> 18];
    out_ += kB64[(v >> 12) & 63];
    out_ += kB64[(v >> 6) & 63];
    out_ += kB64[v & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = u(i) << 16;
    out_ += kB64[v >> 18];
    out_ += kB64[(v >> 12) & 63];
    out_ += "==";
  } else if (in.size() - i == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out_ += kB64[v >> 18];
    out_ += kB64[(v >> 12) & 63];
    out_ += kB64[(v >> 6) & 63];
    out_ += '=';
  }
  out_ += '"';
}

bool DecodeBase64(std::string_view in, std::string& out, Error& err) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kB64[k])] = static_cast<int8_t>(k);
    return t;
  }();
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0, used = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      ++used;
      if (pad > 2) goto bad;
      continue;
    }
    if (pad > 0) goto bad;
    {
      int8_t d = table[static_cast<unsigned char>(c)];
      if (d < 0) {
        err = New("illegal base64 data at input byte " + std::to_string(i));
        return false;
      }
      acc = (acc << 6) | static_cast<uint32_t>(d);
      bits += 6;
      ++used;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xff);
      }
    }
    continue;
  bad:
    err = New("illegal base64 data at input byte " + std::to_string(i));
    return false;
  }
  if (used % 4 != 0 || (pad > 0 && bits == 0) || (acc & ((1u << bits) - 1)) != 0) {
    err = New("illegal base64 data at input byte " + std::to_string(in.size() > 0 ? in.size() - 1 : 0));
    return false;
  }
  return true;
}

// ---- Reader ----

void Reader::SkipWs() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool Reader::Fail(const std::string& what) {
  if (!err_) err_ = New(what);
  return false;
}

bool Reader::FailChar(std::string_view context) {
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  return Fail("invalid character " + QuoteChar(s_[pos_]) + " " + std::string(context));
}

Kind Reader::Peek() {
  if (err_) return Kind::kInvalid;
  SkipWs();
  if (pos_ >= s_.size()) return Kind::kInvalid;
  char c = s_[pos_];
  switch (c) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::kNumber;
      return Kind::kInvalid;
  }
}

bool Reader::AtEnd() {
  if (err_) return false;
  SkipWs();
  if (pos_ >= s_.size()) return true;
  return FailChar("after top-level value");
}

namespace {
bool MatchLiteral(std::string_view s, size_t& pos, std::string_view lit, Error& err) {
  for (size_t k = 0; k < lit.size(); ++k) {
    if (pos + k >= s.size()) {
      err = New("unexpected end of JSON input");
      return false;
    }
    if (s[pos + k] != lit[k]) {
      err = New("invalid character " + QuoteChar(s[pos + k]) + " in literal " + std::string(lit) +
                " (expecting " + QuoteChar(lit[k]) + ")");
      return false;
    }
  }
  pos += lit.size();
  return true;
}
}  // namespace

bool Reader::ReadNull() {
  if (Peek() != Kind::kNull) return FailChar("looking for beginning of value");
  Error e;
  if (!MatchLiteral(s_, pos_, "null", e)) return Fail(e.Text());
  return true;
}

bool Reader::ReadBool(bool& out) {
  if (Peek() != Kind::kBool) return FailChar("looking for beginning of value");
  Error e;
  bool t = s_[pos_] == 't';
  if (!MatchLiteral(s_, pos_, t ? "true" : "false", e)) return Fail(e.Text());
  out = t;
  return true;
}

bool Reader::ScanNumber() {
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (s_[pos_] == '-') {
    ++pos_;
    if (!digit()) return FailChar("in numeric literal");
  }
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (!digit()) return FailChar("after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) return FailChar("in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  return true;
}

bool Reader::ReadNumber(std::string_view& literal) {
  if (Peek() != Kind::kNumber) return FailChar("looking for beginning of value");
  size_t start = pos_;
  if (!ScanNumber()) return false;
  literal = s_.substr(start, pos_ - start);
  return true;
}

bool Reader::ReadHex4(uint32_t& cp) {
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    char c = s_[pos_];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return FailChar("in \\u hexadecimal character escape");
    cp = (cp << 4) | d;
    ++pos_;
  }
  return true;
}

bool Reader::ReadString(std::string& out) {
  if (Peek() != Kind::kString) return FailChar("looking for beginning of value");
  ++pos_;
  out.clear();
  while (true) {
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return FailChar("in string literal");
    if (c == '\\') {
      ++pos_;
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!ReadHex4(cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00) {
            // A high surrogate must be followed by an escaped low one.
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              uint32_t lo;
              if (!ReadHex4(lo)) return false;
              if (lo >= 0xdc00 && lo < 0xe000) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
              } else {
                pos_ = save;
                cp = kReplacement;
              }
            } else {
              cp = kReplacement;
            }
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            cp = kReplacement;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          --pos_;
          return FailChar("in string escape code");
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    uint32_t cp;
    size_t n = DecodeUtf8(s_, pos_, cp);
    if (n == 0) {
      AppendUtf8(out, kReplacement);
      ++pos_;
    } else {
      out.append(s_.data() + pos_, n);
      pos_ += n;
    }
  }
}

bool Reader::EnterContainer() {
  if (++depth_ > kMaxDepth) return Fail("exceeded max depth");
  ++pos_;
  first_.push_back(true);
  return true;
}

bool Reader::BeginObject() {
  if (Peek() != Kind::kObject) return FailChar("looking for beginning of value");
  return EnterContainer();
}

bool Reader::BeginArray() {
  if (Peek() != Kind::kArray) return FailChar("looking for beginning of value");
  return EnterContainer();
}

bool Reader::NextKey(std::string& key) {
  if (err_ || first_.empty()) return false;
  SkipWs();
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  if (first_.back()) {
    if (s_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      --depth_;
      return false;
    }
    first_.back() = false;
  } else {
    if (s_[pos_] == '}') {
      ++pos_;
      first_.pop_back();
      --depth_;
      return false;
    }
    if (s_[pos_] != ',') return FailChar("after object key:value pair");
    ++pos_;
    SkipWs();
  }
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  if (s_[pos_] != '"') return FailChar("looking for beginning of object key string");
  if (!ReadString(key)) return false;
  SkipWs();
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  if (s_[pos_] != ':') return FailChar("after object key");
  ++pos_;
  return true;
}

bool Reader::NextElement() {
  if (err_ || first_.empty()) return false;
  SkipWs();
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  if (s_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    --depth_;
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (s_[pos_] != ',') return FailChar("after array element");
  ++pos_;
  return true;
}

bool Reader::Skip() {
  switch (Peek()) {
    case Kind::kNull: return ReadNull();
    case Kind::kBool: { bool b; return ReadBool(b); }
    case Kind::kNumber: { std::string_view l; return ReadNumber(l); }
    case Kind::kString: { std::string s; return ReadString(s); }
    case Kind::kArray:
      if (!BeginArray()) return false;
      while (NextElement()) {
        if (!Skip()) return false;
      }
      return ok();
    case Kind::kObject: {
      if (!BeginObject()) return false;
      std::string k;
      while (NextKey(k)) {
        if (!Skip()) return false;
      }
      return ok();
    }
    case Kind::kInvalid: break;
  }
  return FailChar("looking for beginning of value");
}

bool Reader::RawValue(std::string_view& out) {
  SkipWs();
  size_t start = pos_;
  if (!Skip()) return false;
  out = s_.substr(start, pos_ - start);
  return true;
}

bool Reader::ReadValue(Value& out) {
  switch (Peek()) {
    case Kind::kNull: out = Value(); return ReadNull();
    case Kind::kBool: { bool b = false; if (!ReadBool(b)) return false; out = Value(b); return true; }
    case Kind::kNumber: {
      std::string_view lit;
      if (!ReadNumber(lit)) return false;
      int64_t i;
      uint64_t u;
      if (ParseInt(lit, i)) { out = Value(i); return true; }
      if (ParseUint(lit, u)) { out = Value(u); return true; }
      double d = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
      if (r.ec != std::errc() || !std::isfinite(d)) {
        return Fail("json: cannot unmarshal number " + std::string(lit) + " into value of type float64");
      }
      out = Value(d);
      return true;
    }
    case Kind::kString: { std::string s; if (!ReadString(s)) return false; out = Value(std::move(s)); return true; }
    case Kind::kArray: {
      Value::Array a;
      if (!BeginArray()) return false;
      while (NextElement()) {
        a.emplace_back();
        if (!ReadValue(a.back())) return false;
      }
      if (!ok()) return false;
      out = Value(std::move(a));
      return true;
    }
    case Kind::kObject: {
      Value::Object o;
      if (!BeginObject()) return false;
      std::string k;
      while (NextKey(k)) {
        Value v;
        if (!ReadValue(v)) return false;
        o[k] = std::move(v);
      }
      if (!ok()) return false;
      out = Value(std::move(o));
      return true;
    }
    case Kind::kInvalid: break;
  }
  return FailChar("looking for beginning of value");
}

// ---- helpers ----

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    case Kind::kInvalid: break;
  }
  return "invalid";
}

void DecodeState::TypeError(std::string_view jsonKind, std::string_view typeName) {
  if (typeErr) return;
  std::string t = "json: cannot unmarshal " + std::string(jsonKind) + " into ";
  if (!field.empty()) t += "field " + record + "." + field + " of type ";
  else t += "value of type ";
  t += typeName;
  typeErr = New(std::move(t));
}

bool ParseInt(std::string_view lit, int64_t& out) {
  if (lit.find_first_of(".eE") != std::string_view::npos) return false;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

bool ParseUint(std::string_view lit, uint64_t& out) {
  if (lit.empty() || lit[0] == '-' || lit.find_first_of(".eE") != std::string_view::npos) return false;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error CheckFirstValue(std::string_view text, size_t* end) {
  Reader r(text);
  if (!r.Skip()) return r.err();
  if (end) *end = r.pos();
  return Error();
}

// ---- Value ----

double Value::AsDouble() const {
  switch (v_.index()) {
    case 2: return static_cast<double>(std::get<2>(v_));
    case 3: return static_cast<double>(std::get<3>(v_));
    case 4: return std::get<4>(v_);
    default: return 0;
  }
}

std::optional<int64_t> Value::AsInt() const {
  switch (v_.index()) {
    case 2: return std::get<2>(v_);
    case 3:
      if (std::get<3>(v_) <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(std::get<3>(v_));
      return std::nullopt;
    case 4: {
      double d = std::get<4>(v_);
      if (d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

const std::string& Value::AsString() const {
  static const std::string kEmpty;
  return IsString() ? std::get<5>(v_) : kEmpty;
}

const Value::Array& Value::AsArray() const {
  static const Array kEmpty;
  return IsArray() ? std::get<6>(v_) : kEmpty;
}

const Value::Object& Value::AsObject() const {
  static const Object kEmpty;
  return IsObject() ? std::get<7>(v_) : kEmpty;
}

Value::Array& Value::MutableArray() {
  if (!IsArray()) v_ = Array{};
  return std::get<6>(v_);
}

Value::Object& Value::MutableObject() {
  if (!IsObject()) v_ = Object{};
  return std::get<7>(v_);
}

const Value& Value::operator[](std::string_view key) const {
  static const Value kNull;
  if (!IsObject()) return kNull;
  const auto& o = std::get<7>(v_);
  auto it = o.find(std::string(key));
  return it == o.end() ? kNull : it->second;
}

void Codec<Value>::Write(Writer& w, const Value& v) {
  const auto& var = v.Variant();
  switch (var.index()) {
    case 0: w.Null(); break;
    case 1: w.Bool(std::get<1>(var)); break;
    case 2: w.Int(std::get<2>(var)); break;
    case 3: w.Uint(std::get<3>(var)); break;
    case 4: w.Float(std::get<4>(var), 64); break;
    case 5: w.String(std::get<5>(var)); break;
    case 6: WriteList(w, std::get<6>(var)); break;
    case 7: Codec<Value::Object>::Write(w, std::get<7>(var)); break;
  }
}

}  // namespace kit::json

namespace kit {

std::string Base64Encode(std::string_view bytes) {
  json::Writer w;
  w.Base64(bytes);
  std::string s = w.Take();
  return s.substr(1, s.size() - 2);  // without the quotes
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  Error err;
  if (!json::DecodeBase64(text, out, err)) return err;
  return out;
}

}  // namespace kit
