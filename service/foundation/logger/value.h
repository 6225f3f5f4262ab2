// A logged value: the right-hand side of one key/value pair of a log line,
// also the value kind stored in service error details.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "kit/error.h"

namespace logger {

class Value;

namespace detail {
template <class T>
concept HasErrorText = requires(const T& e) {
  { e.Error() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasMessageText = requires(const T& e) {
  { e.message() } -> std::convertible_to<std::string>;
};
template <class T>
concept IsException = std::is_base_of_v<std::exception, T>;
template <class T>
concept HasTextForm = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
}  // namespace detail

class Value {
 public:
  enum class Kind { kNull, kText, kSigned, kUnsigned, kFloat, kBool, kError, kList, kMap };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : kind_(s ? Kind::kText : Kind::kNull), text_(s ? s : "") {}
  Value(char* s) : Value(static_cast<const char*>(s)) {}
  Value(std::string s) : kind_(Kind::kText), text_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kText), text_(s) {}
  Value(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : kind_(Kind::kSigned), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : kind_(Kind::kUnsigned), u_(v) {}
  Value(char c) : kind_(Kind::kSigned), i_(c) {}
  Value(double d) : kind_(Kind::kFloat), f_(d) {}
  Value(float f) : kind_(Kind::kFloat), f_(f), single_(true) {}
  // A byte string is written as text.
  Value(const std::vector<std::uint8_t>& bytes)
      : kind_(Kind::kText), text_(bytes.begin(), bytes.end()) {}
  Value(const std::error_code& ec) : kind_(Kind::kError), text_(ec.message()) {}
  // An absent error is written as null.
  Value(const kit::Error& err) : kind_(err ? Kind::kError : Kind::kNull), text_(err.Text()) {}
  Value(List list) : kind_(Kind::kList), list_(std::make_shared<List>(std::move(list))) {}
  Value(Map map) : kind_(Kind::kMap), map_(std::make_shared<Map>(std::move(map))) {}

  // Errors are written by their message text.
  template <detail::HasErrorText E>
  Value(const E& e) : kind_(Kind::kError), text_(std::string(e.Error())) {}
  template <detail::IsException E>
    requires(!detail::HasErrorText<E>)
  Value(const E& e) : kind_(Kind::kError), text_(e.what()) {}
  // Values with their own text form are written by that text.
  template <detail::HasTextForm T>
    requires(!detail::HasErrorText<T>)
  Value(const T& v) : kind_(Kind::kText), text_(std::string(v.String())) {}

  // References are written by what they refer to; absent ones as null.
  template <class T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value()) {}
  template <class T>
    requires(!std::same_as<std::remove_cv_t<T>, char>)
  Value(const T* p) : Value(p ? Value(*p) : Value()) {}
  template <class T>
  Value(const std::shared_ptr<T>& p) : Value(p ? Value(*p) : Value()) {}

  // Other lists (not byte strings) are kept as lists.
  template <std::ranges::input_range R>
    requires(!std::convertible_to<const R&, std::string_view> &&
             !std::same_as<std::remove_cvref_t<R>, std::vector<std::uint8_t>> &&
             !std::same_as<std::remove_cvref_t<R>, List> &&
             !requires { typename R::key_type; })
  Value(const R& r) : kind_(Kind::kList), list_(std::make_shared<List>()) {
    for (const auto& e : r) list_->emplace_back(e);
  }
  template <class K, class V>
    requires(!std::same_as<std::map<K, V>, Map>)
  Value(const std::map<K, V>& m) : kind_(Kind::kMap), map_(std::make_shared<Map>()) {
    for (const auto& [k, v] : m) (*map_)[Value(k).Text()] = Value(v);
  }

  // An error value with the given message text.
  static Value ErrorText(std::string text) {
    Value v;
    v.kind_ = Kind::kError;
    v.text_ = std::move(text);
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // The text of a text or error value.
  const std::string& text() const { return text_; }
  std::int64_t int_value() const { return i_; }
  std::uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  bool bool_value() const { return u_ != 0; }
  const List& list() const { return *list_; }
  const Map& map() const { return *map_; }

  // The ordinary text form: "<nil>" for null, numbers in their shortest form,
  // lists as "[a b]" and maps as "map[k:v]".
  std::string Text() const;

 private:
  Kind kind_ = Kind::kNull;
  std::string text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  bool single_ = false;
  std::shared_ptr<List> list_;
  std::shared_ptr<Map> map_;
};

// Formats a floating-point number the way values are printed in logs:
// shortest round-trip digits, exponent form below 1e-4 and from 1e6.
std::string FormatFloat(double v, bool single);

}  // namespace logger
