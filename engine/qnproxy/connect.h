#pragma once
// Proxy dispatch: turns a TCP connection to a proxy into a tunnel to the target by
// running the exchange of one proxy-list entry. Opens, retries and times nothing.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "infra/expected.h"
#include "qnproxy/auth.h"
#include "qnproxy/error.h"
#include "qnproxy/proxy.h"
#include "qnproxy/target_addr.h"

namespace qnproxy {

// `auth` is the scheme a 407 demanded on the previous attempt (HTTP only). Every
// failure logs one ERROR event (target "qnproxy") and is returned unchanged.
boost::asio::awaitable<infra::Status<error::Error>> connect_with_socket(std::optional<http::AuthSupported> auth,
                                                                       boost::asio::ip::tcp::socket& socket,
                                                                       const Proxy& proxy, const TargetAddr& target,
                                                                       uint64_t req_id);

}  // namespace qnproxy
