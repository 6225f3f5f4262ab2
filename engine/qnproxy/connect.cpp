#include "qnproxy/connect.h"

#include "infra/logger.h"
#include "qnproxy/http.h"
#include "qnproxy/socks4.h"
#include "qnproxy/socks5.h"

namespace qnproxy {

boost::asio::awaitable<infra::Status<error::Error>> connect_with_socket(std::optional<http::AuthSupported> auth,
                                                                       boost::asio::ip::tcp::socket& socket,
                                                                       const Proxy& proxy, const TargetAddr& target,
                                                                       uint64_t req_id) {
  infra::Status<error::Error> r = infra::Unit{};
  if (proxy.is_none()) co_return r;
  if (const auto* p = proxy.socks4()) {
    r = co_await socks4::connect(socket, target, p->user.expose());
  } else if (const auto* p = proxy.socks5()) {
    r = co_await socks5::connect(socket, *p, target, req_id);
  } else if (const auto* p = proxy.http()) {
    r = co_await http::connect(std::move(auth), socket, *p, target, req_id);
  }
  if (!r) {
    VLOG_ERROR("qnproxy")
        .field("op", "connect_with_socket")
        .field("req_id", req_id)
        .field("status", "connect_with_socket")
        .field("proxy", proxy)
        .field("target", target)
        .field("error", r.error());
  }
  co_return r;
}

}  // namespace qnproxy
