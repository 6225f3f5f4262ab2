// A text that holds a token or other secret. It goes on the wire as plain text, but its
// printed forms never show it.
#pragma once

#include <string>
#include <string_view>

namespace qnspec {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}

  // The wrapped text, for code that sends it.
  const std::string& expose() const { return value_; }
  std::string& expose_mut() { return value_; }

  // "SecretString", whatever the value.
  static constexpr std::string_view display() { return "SecretString"; }
  // "\"SecretString\"", whatever the value.
  static constexpr std::string_view debug() { return "\"SecretString\""; }

  bool operator==(const SecretString&) const = default;

 private:
  std::string value_;
};

}  // namespace qnspec
