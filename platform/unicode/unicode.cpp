#include "unicode/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace unicode {
namespace {

// Rewrites ill-formed sequences as U+FFFD so ICU's casing sees clean text.
std::string sanitize(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  const int32_t len = static_cast<int32_t>(in.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(in.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view in, CaseMapFn fn) {
  const std::string src = is_valid_utf8(in) ? std::string(in) : sanitize(in);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                          &ucasemap_close);
  if (U_FAILURE(status)) return src;
  // Case mapping grows text by at most a factor of three; one retry covers any miss.
  std::string out(src.size() * 3 + 16, '\0');
  int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                 static_cast<int32_t>(src.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(n), '\0');
    n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
           static_cast<int32_t>(src.size()), &status);
  }
  if (U_FAILURE(status)) return src;
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view in) {
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  const int32_t len = static_cast<int32_t>(in.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_lower(std::string_view utf8) { return map_case(utf8, &ucasemap_utf8ToLower); }

std::string to_upper(std::string_view utf8) { return map_case(utf8, &ucasemap_utf8ToUpper); }

std::string fold_simple(std::string_view utf8) {
  // ucasemap_utf8FoldCase is full folding ("ß" -> "ss"); simple folding is per code point.
  const std::string src = is_valid_utf8(utf8) ? std::string(utf8) : sanitize(utf8);
  std::string out;
  out.reserve(src.size());
  const auto* s = reinterpret_cast<const uint8_t*>(src.data());
  const int32_t len = static_cast<int32_t>(src.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, f);  // f is a valid scalar value: sanitized input, folded
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(k));
  }
  return out;
}

}  // namespace unicode
