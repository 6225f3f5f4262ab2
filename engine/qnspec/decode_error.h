// The outcome of reading a record from a reply body.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qnspec {

// A failed read: one text, exactly as the codec rules word it.
struct DecodeError {
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

// The record read, or the reason it could not be.
template <class T>
class Decoded {
 public:
  Decoded(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Decoded(DecodeError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // REQUIRES: !ok().
  const DecodeError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DecodeError> v_;
};

}  // namespace qnspec
