// Host of an address, by the WHATWG URL rules for the parts we need: scheme, authority,
// IPv4 and bracketed IPv6 hosts, lower-cased domains and default ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qnspec {

// An absolute URL's parts after parsing.
struct Url {
  std::string scheme;                 // lower-case
  std::optional<std::string> host;    // serialised: lower-case domain, dotted IPv4, bracketed IPv6
  std::optional<std::uint32_t> port;  // absent when none or the scheme's default
  std::string path;                   // as written; "/" when empty on http(s)
  std::optional<std::string> query;   // without the "?"

  // The port, or the scheme's default (0 when it has none).
  std::uint16_t port_or_default() const;
  // host[:port], the port only when not the default.
  std::string authority() const;
  // scheme "://" authority path ["?" query].
  std::string text() const;
};

// The one URL parser of the code base; absent when the text does not parse.
std::optional<Url> parse_url(std::string_view url);

// The host of an absolute URL as the URL standard serialises it; absent when the text does not
// parse or the URL has no host.
std::optional<std::string> get_hostname(std::string_view url);

// Host, or "host:port" when the port is not the scheme's default. "https://" is put in front of
// an address that has no "://".
std::optional<std::string> get_host_port(std::string_view address);

// One path segment or query value, percent-encoded: A-Z, a-z, 0-9 and "-._~" stay, every other
// byte becomes %XX (upper-case hex); "." and ".." become "%2E" and "%2E%2E" so that a value can
// never change the request's path, query or fragment.
std::string encode_url_component(std::string_view value);
void append_url_component(std::string& out, std::string_view value);
// Each value encoded, joined with a literal "," (a "," inside a value becomes "%2C").
std::string encode_url_list(const std::vector<std::string>& values);

}  // namespace qnspec
