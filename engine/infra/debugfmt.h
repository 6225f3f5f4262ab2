#pragma once
// The one record-printing form of engine debug texts:
//   Name { field: value, other: value }, Some(v) / None, maps {"k": v}, lists [a, b],
//   and the quoted form of texts. Error classification searches these texts for
//   fixed words, so every record goes through this helper.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace infra::debugfmt {

// Text in double quotes; escapes \" \\ \t \r \n \0, other control characters as
// \u{hex}, and bytes that are not valid UTF-8 as \xNN.
std::string quoted(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// The quoted form as some older texts keep it: invalid bytes with upper-case
// hex digits, and C1 control characters written as they are.
struct QuoteForm {
  bool upper_hex = false;
  bool escape_c1 = true;
};
void append_quoted(std::string& out, std::string_view s, QuoteForm form);

// A value already in its debug form, written bare.
struct Raw {
  std::string text;
};

template <class T>
concept HasDebug = requires(const T& t) {
  { t.debug() } -> std::convertible_to<std::string>;
};

inline void append_debug(std::string& out, const Raw& r) { out += r.text; }
inline void append_debug(std::string& out, std::string_view s) { append_quoted(out, s); }
inline void append_debug(std::string& out, const std::string& s) { append_quoted(out, s); }
inline void append_debug(std::string& out, const char* s) { append_quoted(out, s); }
inline void append_debug(std::string& out, bool b) { out += b ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void append_debug(std::string& out, T v) {
  out += std::to_string(v);
}
inline void append_debug(std::string& out, double v) { out += std::to_string(v); }
template <HasDebug T>
void append_debug(std::string& out, const T& v) {
  out += v.debug();
}
template <class T>
void append_debug(std::string& out, const std::optional<T>& v);
template <class T>
void append_debug(std::string& out, const std::vector<T>& v);
template <class K, class V>
void append_debug(std::string& out, const std::map<K, V>& m);
template <class K, class V>
void append_debug(std::string& out, const std::unordered_map<K, V>& m);
template <class T>
void append_debug(std::string& out, const std::shared_ptr<T>& p) {
  if (p) append_debug(out, *p);
  else out += "None";
}

template <class T>
void append_debug(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug(out, *v);
  out += ')';
}
template <class T>
void append_debug(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    append_debug(out, v[i]);
  }
  out += ']';
}
template <class M>
void append_debug_map(std::string& out, const M& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, k);
    out += ": ";
    append_debug(out, v);
  }
  out += '}';
}
template <class K, class V>
void append_debug(std::string& out, const std::map<K, V>& m) {
  append_debug_map(out, m);
}
template <class K, class V>
void append_debug(std::string& out, const std::unordered_map<K, V>& m) {
  append_debug_map(out, m);
}

template <class T>
std::string debug(const T& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

// Builds "Name { a: 1, b: \"x\" }"; a record without fields prints its name alone.
class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}
  template <class T>
  Record& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    append_debug(out_, value);
    return *this;
  }
  std::string finish() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// Builds "Name(a, b)" (tuple-like variants such as LoggerError("x")).
class Tuple {
 public:
  explicit Tuple(std::string_view name) : out_(name) {}
  template <class T>
  Tuple& field(const T& value) {
    out_ += first_ ? "(" : ", ";
    first_ = false;
    append_debug(out_, value);
    return *this;
  }
  std::string finish() {
    if (!first_) out_ += ')';
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace infra::debugfmt
