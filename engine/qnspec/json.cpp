#include "qnspec/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "qnspec/text_forms.h"

namespace qnspec {

int JsonReader::peek() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
}

bool JsonReader::fail(std::string_view message) {
  if (!error_.empty()) return false;
  // Position of the byte at the cursor, counted from 1; at the end, of the last byte.
  const char* at = p_ < end_ ? p_ + 1 : end_;
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  error_ = std::string(message) + " at line " + std::to_string(line) + " column " +
           std::to_string(at - line_start);
  return false;
}

bool JsonReader::eof_error(std::string_view what) { return fail(std::string("EOF while parsing ") + std::string(what)); }

bool JsonReader::enter() {
  if (--depth_left_ <= 0) {
    ++depth_left_;
    return fail("recursion limit exceeded");
  }
  return true;
}

bool JsonReader::hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (p_ >= end_) return eof_error("a string");
    const char c = *p_;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return fail("invalid escape");
    ++p_;
    out = out * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

namespace {
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

bool JsonReader::string_raw(std::string& out, bool validate) {
  ++p_;  // opening quote
  out.clear();
  for (;;) {
    const char* run = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (validate && p_ != run) {
      std::string_view piece(run, static_cast<std::size_t>(p_ - run));
      if (auto fault = text::check_utf8(piece)) {
        p_ = run + fault->valid_up_to;
        if (!fault->error_len && p_ + (piece.size() - fault->valid_up_to) >= end_) return eof_error("a string");
        return fail("invalid unicode code point");
      }
    }
    out.append(run, p_);
    if (p_ >= end_) return eof_error("a string");
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    ++p_;
    if (p_ >= end_) return eof_error("a string");
    const char e = *p_++;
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
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2) {
            if (p_ >= end_ || (*p_ == '\\' && p_ + 1 >= end_)) return fail("unexpected end of hex escape");
            return fail("lone leading surrogate in hex escape");
          }
          if (p_[0] != '\\' || p_[1] != 'u') return fail("lone leading surrogate in hex escape");
          p_ += 2;
          std::uint32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        put_utf8(out, cp);
        break;
      }
      default:
        --p_;
        return fail("invalid escape");
    }
  }
}

bool JsonReader::string(std::string& out) { return string_raw(out, true); }

bool JsonReader::key(std::string_view& out) {
  const char* q = p_ + 1;
  while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
  if (q < end_ && *q == '"') {
    std::string_view k(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
    if (text::is_utf8(k)) {
      p_ = q + 1;
      out = k;
      return true;
    }
  }
  if (!string_raw(scratch_, true)) return false;
  out = scratch_;
  return true;
}

bool JsonReader::number(JsonNumber& n) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ >= end_) return eof_error("a value");
  const char* int_start = p_;
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number");
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return fail("invalid number");
  }
  const char* int_end = p_;
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ >= end_) return eof_error("a value");
    if (*p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return eof_error("a value");
    if (*p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (!is_float) {
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(int_start, int_end, u);
    (void)ptr;
    if (ec == std::errc()) {
      if (!negative) {
        n.kind = JsonNumber::Kind::U64;
        n.u = u;
        return true;
      }
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = JsonNumber::Kind::I64;
        n.i = u == 0 ? 0 : static_cast<std::int64_t>(0 - u);
        if (u == 0) {  // "-0" is an unsigned zero
          n.kind = JsonNumber::Kind::U64;
          n.u = 0;
        }
        return true;
      }
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p_, d);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is refused.
    long long exp = 0;
    const char* e = start;
    while (e < p_ && *e != 'e' && *e != 'E') ++e;
    if (e < p_) std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), p_, exp);
    const long long magnitude = static_cast<long long>(int_end - int_start) + exp;
    if (magnitude > 0 && !(int_end - int_start == 1 && *int_start == '0')) {
      return fail("number out of range");
    }
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return fail("invalid number");
  }
  n.kind = JsonNumber::Kind::F64;
  n.f = d;
  return true;
}

bool JsonReader::literal(std::string_view word) {
  for (char c : word) {
    if (p_ >= end_) return eof_error("a value");
    if (*p_ != c) return fail("expected ident");
    ++p_;
  }
  return true;
}

bool JsonReader::boolean(bool& out) {
  const bool t = *p_ == 't';
  if (!literal(t ? "true" : "false")) return false;
  out = t;
  return true;
}

bool JsonReader::null() { return literal("null"); }

bool JsonReader::next_item(char closer, std::string_view what, bool& first, bool& more) {
  int c = peek();
  if (c == closer) {
    more = false;
    return true;
  }
  if (!first) {
    if (c == ',') {
      ++p_;
      c = peek();
      if (c == closer) return fail("trailing comma");
    } else if (c < 0) {
      return eof_error(what);
    } else {
      return fail(std::string("expected `,` or `") + closer + '`');
    }
  }
  if (c < 0) return eof_error(what);
  first = false;
  more = true;
  return true;
}

bool JsonReader::seq_next(bool& first, bool& more) { return next_item(']', "a list", first, more); }

bool JsonReader::map_next(bool& first, bool& more) {
  if (!next_item('}', "an object", first, more)) return false;
  if (more && peek() != '"') return fail("key must be a string");
  return true;
}

bool JsonReader::colon() {
  const int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  return c < 0 ? eof_error("an object") : fail("expected `:`");
}

bool JsonReader::close(char closer, std::string_view what) {
  const int c = peek();
  if (c == closer) {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    return fail(peek() == closer ? "trailing comma" : "trailing characters");
  }
  return c < 0 ? eof_error(what) : fail("trailing characters");
}

bool JsonReader::end_seq() { return close(']', "a list"); }
bool JsonReader::end_map() { return close('}', "an object"); }

bool JsonReader::end() {
  if (peek() >= 0) return fail("trailing characters");
  return true;
}

bool JsonReader::skip_value() {
  const int c = peek();
  switch (c) {
    case -1: return eof_error("a value");
    case '"': return string_raw(scratch_, true);
    case 't': case 'f': {
      bool b;
      return boolean(b);
    }
    case 'n': return null();
    case '[': {
      if (!enter()) return false;
      ++p_;
      bool first = true, more = true;
      while (true) {
        if (!seq_next(first, more)) return false;
        if (!more) break;
        if (!skip_value()) return false;
      }
      ++p_;
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++p_;
      bool first = true, more = true;
      while (true) {
        if (!map_next(first, more)) return false;
        if (!more) break;
        if (!string_raw(scratch_, true) || !colon() || !skip_value()) return false;
      }
      ++p_;
      leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        return number(n);
      }
      return fail("expected value");
  }
}

std::string JsonReader::describe(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + text::float_json(n.f) + "`";
  }
}

bool JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case -1: return eof_error("a value");
    case '"': {
      std::string s;
      if (!string_raw(s, true)) return false;
      found = "string " + text::quoted(s);
      break;
    }
    case 't': case 'f': {
      bool b;
      if (!boolean(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case 'n':
      if (!null()) return false;
      found = "null";
      break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (!number(n)) return false;
        found = describe(n);
        break;
      }
      return fail("expected value");
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

void JsonWriter::begin_object() {
  sep();
  out_ += '{';
  comma_ = false;
}
void JsonWriter::end_object() {
  out_ += '}';
  comma_ = true;
}
void JsonWriter::begin_array() {
  sep();
  out_ += '[';
  comma_ = false;
}
void JsonWriter::end_array() {
  out_ += ']';
  comma_ = true;
}
void JsonWriter::key(std::string_view k) {
  str(k);
  out_ += ':';
  comma_ = false;
}
void JsonWriter::null() {
  sep();
  out_ += "null";
  comma_ = true;
}
void JsonWriter::boolean(bool v) {
  sep();
  out_ += v ? "true" : "false";
  comma_ = true;
}
void JsonWriter::uint(std::uint64_t v) {
  sep();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  comma_ = true;
}
void JsonWriter::sint(std::int64_t v) {
  sep();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  comma_ = true;
}
void JsonWriter::f32(float v) {
  sep();
  out_ += std::isfinite(v) ? text::float_json(v) : std::string("null");
  comma_ = true;
}
void JsonWriter::str(std::string_view v) {
  sep();
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t run = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    const auto c = static_cast<unsigned char>(v[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(v.substr(run, k - run));
    run = k + 1;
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
        out_ += kHex[c & 0xF];
    }
  }
  out_.append(v.substr(run));
  out_ += '"';
  comma_ = true;
}

}  // namespace qnspec
