#pragma once
// The SOCKS4 exchange, with the SOCKS4a form for host names.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "infra/expected.h"
#include "qnproxy/error.h"
#include "qnproxy/target_addr.h"

namespace qnproxy::socks4 {

// The request bytes; IPv6 targets are refused (IO, invalid input). The user id is
// sent for IPv4 targets too, so proxies that check it accept IP targets.
infra::Expected<std::vector<uint8_t>, error::Error> write_socks_request(const TargetAddr& target,
                                                                       std::string_view user);
// The reply's first two bytes: version 0 and result 90, else the error.
infra::Status<error::Error> check_reply(uint8_t version, uint8_t code);

boost::asio::awaitable<infra::Status<error::Error>> connect(boost::asio::ip::tcp::socket& socket,
                                                           const TargetAddr& target, std::string user);

}  // namespace qnproxy::socks4
