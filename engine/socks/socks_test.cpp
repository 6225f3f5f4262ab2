#include <gtest/gtest.h>

#include <cerrno>

#include "socks/error.h"
#include "socks/target_addr.h"

namespace socks {
namespace {

TEST(SocksTarget, ConversionTable) {
  const std::string n255(255, 'a'), n256(256, 'a');
  const struct {
    std::string in;
    const char* debug;  // nullptr: fails with err
    std::string_view err = {};
  } rows[] = {
      {"127.0.0.1:1080", "Ip(127.0.0.1:1080)"},
      {"[::1]:443", "Ip([::1]:443)"},
      {"[fe80::1%2]:80", "Ip([fe80::1%2]:80)"},
      {"10.1.2.3:8080", "Ip(10.1.2.3:8080)"},
      {"::1:443", "Domain(\"::1\", 443)"},
      {"010.1.2.3:80", "Domain(\"010.1.2.3\", 80)"},
      {"name:3128", "Domain(\"name\", 3128)"},
      {"name:0", "Domain(\"name\", 0)"},
      {"name:+80", "Domain(\"name\", 80)"},
      {"name:0080", "Domain(\"name\", 80)"},
      {"name:00080", "Domain(\"name\", 80)"},
      {"name:65535", "Domain(\"name\", 65535)"},
      {":80", "Domain(\"\", 80)"},
      {"a:b:80", "Domain(\"a:b\", 80)"},
      {"a:b:c", nullptr, text::kInvalidAddressFormat},
      {"::1", "Domain(\":\", 1)"},
      {"[::1]", nullptr, text::kInvalidAddressFormat},
      {"name", nullptr, text::kInvalidAddressFormat},
      {"name:", nullptr, text::kInvalidAddressFormat},
      {"name:+", nullptr, text::kInvalidAddressFormat},
      {"name:-1", nullptr, text::kInvalidAddressFormat},
      {"name:65536", nullptr, text::kInvalidAddressFormat},
      {"name:8o", nullptr, text::kInvalidAddressFormat},
      {"", nullptr, text::kInvalidAddressFormat},
      {n255 + ":80", nullptr},
      {n256 + ":80", nullptr, text::kOverlongDomain},
      {n256 + ":x", nullptr, text::kInvalidAddressFormat},  // the port is checked first
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto t = into_target_addr(r.in);
    if (r.err.empty() && !r.debug) {  // the 255-byte name
      ASSERT_TRUE(t);
      EXPECT_EQ(t->domain().name.size(), 255u);
      continue;
    }
    if (r.debug) {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->debug(), r.debug);
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), Error::Kind::InvalidTargetAddress);
    EXPECT_EQ(t.error().to_string(), "Target address is invalid: " + std::string(r.err));
  }
}

TEST(SocksError, TextsAndCauses) {
  using K = Error::Kind;
  const struct {
    Error e;
    const char* display;
    const char* debug;
  } rows[] = {
      {Error::invalid_target_address(text::kOverlongDomain), "Target address is invalid: overlong domain",
       "InvalidTargetAddress(\"overlong domain\")"},
      {Error(K::ProxyServerUnreachable), "Proxy server unreachable", "ProxyServerUnreachable"},
      {Error(K::InvalidResponseVersion), "Invalid response version", "InvalidResponseVersion"},
      {Error(K::NoAcceptableAuthMethods), "No acceptable auth methods", "NoAcceptableAuthMethods"},
      {Error(K::UnknownAuthMethod), "Unknown auth method", "UnknownAuthMethod"},
      {Error(K::GeneralSocksServerFailure), "General SOCKS server failure", "GeneralSocksServerFailure"},
      {Error(K::ConnectionNotAllowedByRuleset), "Connection not allowed by ruleset", "ConnectionNotAllowedByRuleset"},
      {Error(K::NetworkUnreachable), "Network unreachable", "NetworkUnreachable"},
      {Error(K::HostUnreachable), "Host unreachable", "HostUnreachable"},
      {Error(K::ConnectionRefused), "Connection refused", "ConnectionRefused"},
      {Error(K::TtlExpired), "TTL expired", "TtlExpired"},
      {Error(K::CommandNotSupported), "Command not supported", "CommandNotSupported"},
      {Error(K::AddressTypeNotSupported), "Address type not supported", "AddressTypeNotSupported"},
      {Error(K::UnknownError), "Unknown error", "UnknownError"},
      {Error(K::InvalidReservedByte), "Invalid reserved byte", "InvalidReservedByte"},
      {Error(K::UnknownAddressType), "Unknown address type", "UnknownAddressType"},
      {Error::invalid_auth_values(text::kGssapiTokenTooLarge), "Invalid auth values: GSSAPI token too large",
       "InvalidAuthValues(\"GSSAPI token too large\")"},
      {Error::password_auth_failure(1), "Password auth failure, code: 1", "PasswordAuthFailure(1)"},
      {Error(K::AuthorizationRequired), "Authorization required", "AuthorizationRequired"},
      {Error::gssapi_auth_failure(255), "Gssapi auth failure, code: 255", "GssapiAuthFailure(255)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.debug);
    EXPECT_EQ(r.e.to_string(), r.display);
    EXPECT_EQ(r.e.debug(), r.debug);
    EXPECT_EQ(r.e.source(), nullptr);
  }
  const Error io = Error::io(infra::io::Error::from_errno(ECONNRESET));
  EXPECT_EQ(io.to_string(), "Connection reset by peer (os error 104)");
  EXPECT_EQ(io.debug(), "Io(Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" })");
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->kind(), infra::io::ErrorKind::ConnectionReset);
}

}  // namespace
}  // namespace socks
