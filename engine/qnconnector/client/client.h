#pragma once
// The engine's HTTP client: connections only from our connector (interface-bound,
// proxied, our TLS, writes charged to the shared limiter), an idle pool per
// destination, HTTP/1.1 on Beast, HTTP/2 on nghttp2 (one shared connection per
// destination when ALPN chose "h2"), request slots, per-step deadlines and traffic totals.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/rate_limiter.h"
#include "infra/sync/semaphore.h"
#include "qnconnector/client/message.h"
#include "qnconnector/error.h"
#include "qnconnector/nw_interface.h"
#include "qnproxy/proxy.h"

namespace qnconnector::client {

class ResponseBody;
namespace detail {
class Pool;
struct BodyState;
std::unique_ptr<BodyState> take_state(ResponseBody& b);
}  // namespace detail

// The unread body of a response; holds its connection (HTTP/1.1) or stream (HTTP/2)
// until read or dropped (a dropped unread body closes the connection, or resets the
// stream with CANCEL).
class ResponseBody {
 public:
  ResponseBody();
  explicit ResponseBody(std::unique_ptr<detail::BodyState> s);
  ResponseBody(ResponseBody&&) noexcept;
  ResponseBody& operator=(ResponseBody&&) noexcept;
  ~ResponseBody();

  // The Content-Length of the response; absent when chunked or close-delimited.
  std::optional<uint64_t> declared_length() const;

 private:
  friend class Client;
  friend std::unique_ptr<detail::BodyState> detail::take_state(ResponseBody& b);
  std::unique_ptr<detail::BodyState> state_;
};

struct Response {
  uint16_t status = 0;
  HeaderMap headers;
  ResponseBody body;
};

// (free request slots, request bytes, response bytes); each read on its own.
struct HttpStats {
  uint64_t free_slots = 0;
  uint64_t request_bytes = 0;
  uint64_t response_bytes = 0;
};

class Client;

class Builder {
 public:
  static constexpr uint64_t kMaxSlots = (uint64_t{1} << 61) - 1;

  std::vector<qnproxy::Proxy> proxies;  // empty: direct
  infra::RateLimiter write_limiter;     // shared by every connection of the built clients
  uint64_t connect_timeout = 0;         // ms, 0 = none
  uint64_t request_timeout = 0;         // ms, 0 = none; head and body each
  uint64_t pool_idle_timeout = 90000;   // ms
  size_t pool_max_idle_per_host = SIZE_MAX;
  size_t max_concurrent_requests = kMaxSlots;  // 1 to kMaxSlots
  uint64_t client_count = 1;                   // for build_multiple
  bool ssl_insecure = false;
  bool http1_only = false;

  // Replaces the limiter handle.
  Builder& limiter(infra::RateLimiter l);
  // Replaces the whole proxy list.
  Builder& proxy(std::vector<qnproxy::Proxy> p);

  infra::Expected<Client, error::Error> build(std::optional<NWInterface> iface) const;
  // client_count clients one after the other; the first failure releases those built.
  infra::Expected<std::vector<std::shared_ptr<Client>>, error::Error> build_multiple(
      std::optional<NWInterface> iface) const;
};

class Client {
 public:
  static Builder builder() { return Builder(); }

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the idle connections; requests and bodies still running finish on their own.
  ~Client();

  // Waits for a slot, then sends and waits for the response head under request_timeout.
  boost::asio::awaitable<infra::Expected<Response, error::Error>> request(Request req) const;
  // Reads the whole body into one buffer under its own request_timeout; takes no slot
  // and counts nothing.
  boost::asio::awaitable<infra::Expected<Body, error::Error>> fetch_body(ResponseBody body) const;

  static uint64_t calculate_headers_size(const HeaderMap& h);
  uint64_t calculate_request_size(const Request& r) const;
  uint64_t calculate_response_size(const Response& r) const;
  void add_data_sizes(uint64_t request_size, uint64_t response_size) const;
  HttpStats http_stats() const;

  std::string get_interface_name() const;
  std::string get_interface_uniqid() const;
  std::optional<NWInterface> get_interface() const { return iface_; }
  uint64_t request_timeout() const { return request_timeout_; }

 private:
  friend class Builder;
  Client() = default;
  static boost::asio::awaitable<infra::Expected<Response, Error>> send(std::shared_ptr<detail::Pool> pool,
                                                                        const Request& req);

  std::shared_ptr<detail::Pool> pool_;
  std::optional<NWInterface> iface_;
  std::shared_ptr<infra::sync::Semaphore> slots_;
  std::shared_ptr<std::atomic<uint64_t>> request_bytes_;
  std::shared_ptr<std::atomic<uint64_t>> response_bytes_;
  uint64_t request_timeout_ = 0;
};

namespace detail {
// Test seam: when set, build_multiple asks it before each client (by index) and fails
// with its error.
extern std::function<std::optional<error::Error>(uint64_t)> g_build_fault;
// Pools alive now (clients and bodies not yet released).
uint64_t live_pools();
}  // namespace detail

}  // namespace qnconnector::client
