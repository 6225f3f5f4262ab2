#include "qnspec/text_forms.h"

#include "infra/debugfmt.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qnspec::text {

std::optional<Utf8Fault> check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int width;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Utf8Fault{i, 1};
    }
    for (int k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      const std::uint8_t c = s[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_fault_detail(const Utf8Fault& f) {
  std::string out = "Utf8Error { valid_up_to: " + std::to_string(f.valid_up_to) + ", error_len: ";
  out += f.error_len ? "Some(" + std::to_string(*f.error_len) + ")" : std::string("None");
  out += " }";
  return out;
}

void append_quoted(std::string& out, std::string_view bytes) {
  infra::debugfmt::append_quoted(out, bytes, {.upper_hex = true, .escape_c1 = false});
}

std::string quoted(std::string_view bytes) {
  std::string out;
  append_quoted(out, bytes);
  return out;
}

namespace {

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

// Shortest digits and decimal exponent: value = 0.d1d2d3... x 10^point.
template <class F>
void shortest(F v, std::string& digits, int& point, bool& negative) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  const auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = exp + 1;
}

template <class F>
std::string ryu_layout(F v, int max_fixed, int min_point) {
  if (!std::isfinite(v)) return non_finite(static_cast<double>(v));
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int point;
  bool negative;
  shortest(v, digits, point, negative);
  const int len = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (point >= len && point <= max_fixed) {
    out += digits + std::string(static_cast<std::size_t>(point - len), '0') + ".0";
  } else if (point > 0 && point <= max_fixed) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > min_point && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (len > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(point - 1);
  }
  return out;
}

}  // namespace

std::string float_plain(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string float_json(double v) { return ryu_layout(v, 16, -5); }
std::string float_json(float v) { return ryu_layout(v, 13, -6); }

std::string float_debug(float v) {
  if (!std::isfinite(v)) return non_finite(static_cast<double>(v));
  const float a = std::fabs(v);
  if (a != 0 && (a < 1e-4f || a >= 1e16f)) {
    std::string digits;
    int point;
    bool negative;
    shortest(v, digits, point, negative);
    std::string out = negative ? "-" : "";
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(point - 1);
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace qnspec::text
