#include "logfmt.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace logger {
namespace {

std::atomic<bool> g_local_time{false};

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool NeedsQuotes(std::string_view s) {
  if (s == "null") return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= ' ' || c == '=' || c == '"') return true;
    size_t n = Utf8Len(s, i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendText(std::string_view s, std::string& out) {
  if (s.empty()) return;
  if (NeedsQuotes(s)) {
    AppendQuoted(s, out);
  } else {
    out.append(s);
  }
}

// Keys lose blanks, control characters, '=', '"' and invalid UTF-8.
std::string CleanKey(std::string_view s) {
  std::string k;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (!(c <= ' ' || c == '=' || c == '"')) k.append(s.substr(i, n));
    i += n;
  }
  return k;
}

}  // namespace

void AppendValue(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kList:
    case Value::Kind::kMap:
      AppendText("unsupported value type", out);
      return;
    default:
      AppendText(v.Text(), out);
  }
}

std::string EncodeKeyvals(std::span<const Value> kv, std::string& out) {
  std::string line;
  for (size_t i = 0; i < kv.size(); i += 2) {
    const Value& key = kv[i];
    if (key.IsNull()) return "key is nil";
    if (key.kind() == Value::Kind::kList || key.kind() == Value::Kind::kMap) continue;
    std::string k = CleanKey(key.Text());
    if (k.empty()) return "invalid key";
    if (!line.empty()) line += ' ';
    line += k;
    line += '=';
    AppendValue(i + 1 < kv.size() ? kv[i + 1] : Value(), line);
  }
  out += line;
  return {};
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  // Written digit by digit: this runs for every line.
  char buf[48];
  char* p = buf;
  auto put = [&p](long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += width;
  };
  put(tm.tm_year + 1900, 4);
  *p++ = '-';
  put(tm.tm_mon + 1, 2);
  *p++ = '-';
  put(tm.tm_mday, 2);
  *p++ = 'T';
  put(tm.tm_hour, 2);
  *p++ = ':';
  put(tm.tm_min, 2);
  *p++ = ':';
  put(tm.tm_sec, 2);
  if (frac) {
    int digits = 9;
    while (frac % 10 == 0) frac /= 10, --digits;
    *p++ = '.';
    put(frac, digits);
  }
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    put(off / 3600, 2);
    *p++ = ':';
    put((off / 60) % 60, 2);
  }
  return std::string(buf, p);
}

void SetUseLocalTime(bool local) { g_local_time.store(local); }
bool UseLocalTime() { return g_local_time.load(); }

}  // namespace logger
