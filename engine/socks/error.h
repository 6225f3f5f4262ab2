#pragma once
// The SOCKS client's error: one value per failure of a handshake, with fixed texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/io_error.h"

namespace socks {

#define VELMAR_SOCKS_ERRORS(X)                                                     \
  X(Io, "")                                                                        \
  X(InvalidTargetAddress, "Target address is invalid: ")                           \
  X(ProxyServerUnreachable, "Proxy server unreachable")                            \
  X(InvalidResponseVersion, "Invalid response version")                            \
  X(NoAcceptableAuthMethods, "No acceptable auth methods")                         \
  X(UnknownAuthMethod, "Unknown auth method")                                      \
  X(GeneralSocksServerFailure, "General SOCKS server failure")                     \
  X(ConnectionNotAllowedByRuleset, "Connection not allowed by ruleset")            \
  X(NetworkUnreachable, "Network unreachable")                                     \
  X(HostUnreachable, "Host unreachable")                                           \
  X(ConnectionRefused, "Connection refused")                                       \
  X(TtlExpired, "TTL expired")                                                     \
  X(CommandNotSupported, "Command not supported")                                  \
  X(AddressTypeNotSupported, "Address type not supported")                         \
  X(UnknownError, "Unknown error")                                                 \
  X(InvalidReservedByte, "Invalid reserved byte")                                  \
  X(UnknownAddressType, "Unknown address type")                                    \
  X(InvalidAuthValues, "Invalid auth values: ")                                    \
  X(PasswordAuthFailure, "Password auth failure, code: ")                          \
  X(AuthorizationRequired, "Authorization required")                               \
  X(GssapiAuthFailure, "Gssapi auth failure, code: ")

// Fixed texts carried by InvalidTargetAddress and InvalidAuthValues.
namespace text {
inline constexpr std::string_view kInvalidAddressFormat = "invalid address format";
inline constexpr std::string_view kOverlongDomain = "overlong domain";
inline constexpr std::string_view kNotUtf8 = "not a valid UTF-8 string";
inline constexpr std::string_view kUsernameLength = "username length should between 1 to 255";
inline constexpr std::string_view kPasswordLength = "password length should between 1 to 255";
inline constexpr std::string_view kGssapiNotSupported =
    "Server expected GSSAPI auth but provided auth does not support it";
inline constexpr std::string_view kPasswordNotSupported =
    "Server requires password authentication but provided auth does not support it";
inline constexpr std::string_view kGssapiTokenTooLarge = "GSSAPI token too large";
inline constexpr std::string_view kGssapiNegotiationTokenTooLarge = "GSSAPI negotiation token too large";
}  // namespace text

class Error {
 public:
  enum class Kind {
#define VELMAR_X(name, text) name,
    VELMAR_SOCKS_ERRORS(VELMAR_X)
#undef VELMAR_X
  };

  explicit Error(Kind k) : kind_(k) {}
  static Error io(infra::io::Error e) {
    Error r(Kind::Io);
    r.io_ = std::move(e);
    return r;
  }
  static Error invalid_target_address(std::string_view text) { return with_text(Kind::InvalidTargetAddress, text); }
  static Error invalid_auth_values(std::string_view text) { return with_text(Kind::InvalidAuthValues, text); }
  static Error password_auth_failure(uint8_t status) { return with_byte(Kind::PasswordAuthFailure, status); }
  static Error gssapi_auth_failure(uint8_t type) { return with_byte(Kind::GssapiAuthFailure, type); }

  Kind kind() const { return kind_; }
  // The I/O failure of Io, the cause; none for every other variant.
  const infra::io::Error* source() const { return io_ ? &*io_ : nullptr; }
  const std::string& text() const { return text_; }
  uint8_t code() const { return byte_; }

  std::string to_string() const;
  std::string debug() const;

 private:
  static Error with_text(Kind k, std::string_view t) {
    Error r(k);
    r.text_ = std::string(t);
    return r;
  }
  static Error with_byte(Kind k, uint8_t b) {
    Error r(k);
    r.byte_ = b;
    return r;
  }
  Kind kind_;
  std::optional<infra::io::Error> io_;
  std::string text_;
  uint8_t byte_ = 0;
};

std::string_view kind_name(Error::Kind k);

}  // namespace socks
