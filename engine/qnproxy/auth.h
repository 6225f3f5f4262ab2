#pragma once
// The authentication scheme of an HTTP proxy: demanded by a 407 reply (with its
// challenge) or sent in a request (with the token). Printed forms hide the text.

#include <string>

namespace qnproxy::http {

class AuthSupported {
 public:
  enum class Kind { Basic, NTLM, Kerberos };

  static AuthSupported basic() { return AuthSupported(Kind::Basic, {}); }
  static AuthSupported ntlm(std::string text) { return AuthSupported(Kind::NTLM, std::move(text)); }
  static AuthSupported kerberos(std::string text) { return AuthSupported(Kind::Kerberos, std::move(text)); }

  Kind kind() const { return kind_; }
  // The challenge (parsed reply) or token (request); empty for Basic.
  const std::string& text() const { return text_; }

  // "Basic", "NTLM: Empty", "NTLM: SecretString", "Kerberos: Empty", "Kerberos: SecretString".
  std::string to_string() const {
    if (kind_ == Kind::Basic) return "Basic";
    return std::string(kind_ == Kind::NTLM ? "NTLM: " : "Kerberos: ") + (text_.empty() ? "Empty" : "SecretString");
  }
  std::string debug() const { return to_string(); }

  bool operator==(const AuthSupported&) const = default;

 private:
  AuthSupported(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace qnproxy::http
