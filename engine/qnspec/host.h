// Host of an address, by the WHATWG URL rules for the parts we need: scheme, authority,
// IPv4 and bracketed IPv6 hosts, lower-cased domains and default ports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qnspec {

// The host of an absolute URL as the URL standard serialises it; absent when the text does not
// parse or the URL has no host.
std::optional<std::string> get_hostname(std::string_view url);

// Host, or "host:port" when the port is not the scheme's default. "https://" is put in front of
// an address that has no "://".
std::optional<std::string> get_host_port(std::string_view address);

}  // namespace qnspec
