#include "qnconnector/client/client.h"

#include "infra/logger.h"
#include "qnconnector/client/h2.h"
#include "qnconnector/client/pool.h"
#include "qnconnector/timeout.h"

namespace qnconnector::client {

namespace asio = boost::asio;
using infra::unexpected;

namespace detail {
std::function<std::optional<error::Error>(uint64_t)> g_build_fault;
}  // namespace detail

namespace {
constexpr const char* kTarget = "qnconnector::client";

error::Error invalid(std::string why) {
  return error::Error(Error(Error::Kind::InvalidRequest).with_cause(Reason{std::move(why)}));
}

// What can be refused before any connection is opened.
std::optional<error::Error> check_request(const Request& req) {
  if (!HeaderMap::valid_name(req.method)) return invalid("invalid HTTP method");
  if (!req.url.host || (req.url.scheme != "https" && req.url.scheme != "http"))
    return invalid("not an absolute http(s) URI");
  for (const auto& f : req.headers.fields()) {
    if (!HeaderMap::valid_name(f.name) || !HeaderMap::valid_value(f.value)) return invalid("invalid header");
  }
  // The body is in memory: its framing is ours, and a caller's length must match it.
  if (req.headers.contains("transfer-encoding")) return invalid("transfer-encoding on an in-memory body");
  const auto lengths = req.headers.get_all("content-length");
  for (auto v : lengths) {
    if (v != std::to_string(req.body.size())) return invalid("content-length does not match the body");
  }
  return std::nullopt;
}

uint64_t method_len(const std::string& m) { return m.size(); }
}  // namespace

ResponseBody::ResponseBody() = default;
ResponseBody::ResponseBody(std::unique_ptr<detail::BodyState> s) : state_(std::move(s)) {}
ResponseBody::ResponseBody(ResponseBody&&) noexcept = default;
ResponseBody& ResponseBody::operator=(ResponseBody&&) noexcept = default;
ResponseBody::~ResponseBody() = default;

std::optional<uint64_t> ResponseBody::declared_length() const { return state_ ? state_->declared : std::nullopt; }

Builder& Builder::limiter(infra::RateLimiter l) {
  write_limiter = std::move(l);
  return *this;
}

Builder& Builder::proxy(std::vector<qnproxy::Proxy> p) {
  proxies = std::move(p);
  return *this;
}

infra::Expected<Client, error::Error> Builder::build(std::optional<NWInterface> iface) const {
  if (max_concurrent_requests == 0 || max_concurrent_requests > kMaxSlots) {
    return unexpected(error::Error(infra::io::Error::custom(
        infra::io::ErrorKind::InvalidInput,
        "max_concurrent_requests must be between 1 and " + std::to_string(kMaxSlots))));
  }
  connector::Builder cb;
  if (!proxies.empty()) cb.options.proxies = proxies;
  cb.options.nw_interface = iface;
  cb.options.limiter = write_limiter;
  cb.options.connect_timeout = connect_timeout;
  cb.options.ssl_insecure = ssl_insecure;
  cb.options.http1_only = http1_only;
  auto conn = cb.build();
  if (!conn) return unexpected(std::move(conn).error());

  Client c;
  c.pool_ = std::make_shared<detail::Pool>(std::move(*conn), pool_idle_timeout, pool_max_idle_per_host,
                                            !http1_only);
  c.iface_ = std::move(iface);
  c.slots_ = std::make_shared<infra::sync::Semaphore>(max_concurrent_requests);
  c.request_bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
  c.response_bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
  c.request_timeout_ = request_timeout;
  return c;
}

infra::Expected<std::vector<std::shared_ptr<Client>>, error::Error> Builder::build_multiple(
    std::optional<NWInterface> iface) const {
  std::vector<std::shared_ptr<Client>> out;
  for (uint64_t i = 0; i < client_count; ++i) {
    if (detail::g_build_fault) {
      if (auto e = detail::g_build_fault(i)) return unexpected(std::move(*e));  // `out` released here
    }
    Builder copy = *this;
    auto c = copy.build(iface);
    if (!c) return unexpected(std::move(c).error());
    out.push_back(std::make_shared<Client>(std::move(*c)));
  }
  return out;
}

Client::~Client() {
  if (pool_) pool_->close();
}

asio::awaitable<infra::Expected<Response, error::Error>> Client::request(Request req) const {
  if (auto bad = check_request(req)) co_return unexpected(std::move(*bad));
  auto pool = pool_;
  auto slots = slots_;
  auto permit = co_await slots->acquire(1);
  if (!permit) co_return unexpected(invalid("client closed"));
  const uint64_t size = calculate_request_size(req);
  VLOG_TRACE(kTarget)
      .message("triggering new http request of size=" + std::to_string(size))
      .field("request_timeout", request_timeout_);

  auto op = send(pool, req);
  infra::Expected<Response, Error> r = unexpected(Error(Error::Kind::NotReady));
  if (request_timeout_ == 0) {
    r = co_await std::move(op);
  } else {
    const auto limit = qnconnector::detail::millis(request_timeout_);
    auto got = co_await qnconnector::detail::with_timeout(std::move(op), limit);
    if (!got) co_return unexpected(error::Error::timeout());
    r = std::move(*got);
  }
  if (!r) co_return unexpected(error::Error(std::move(r).error()));
  add_data_sizes(size, calculate_response_size(*r));
  co_return std::move(*r);
}

asio::awaitable<infra::Expected<Response, Error>> Client::send(std::shared_ptr<detail::Pool> pool, const Request& req) {
  const std::string key = detail::Pool::key_of(req.url);
  // One resend, only when the request certainly never reached the peer: a reused
  // HTTP/1.1 connection that failed before accepting any byte of it, or an HTTP/2
  // stream that GOAWAY left unprocessed or that never opened.
  for (int attempt = 0;; ++attempt) {
    auto lease = co_await pool->acquire(key, req.url);
    if (!lease) co_return unexpected(std::move(lease).error());
    if (lease->h2) {
      auto h2 = std::move(lease->h2);
      bool unprocessed = false;
      auto r = co_await h2->exchange(pool, key, req, unprocessed);
      if (r || !unprocessed || attempt == 1) co_return r;
      continue;
    }
    detail::ConnPtr conn = std::move(lease->h1);
    const bool reused = conn->reused;
    bool wrote = false;
    auto r = co_await detail::http1_exchange(pool, key, std::move(conn), req, wrote);
    if (r || wrote || !reused || r.error().kind() != Error::Kind::Io) co_return r;
    if (attempt == 1) co_return unexpected(Error(Error::Kind::NotReady));
  }
}

asio::awaitable<infra::Expected<Body, error::Error>> Client::fetch_body(ResponseBody body) const {
  VLOG_TRACE(kTarget).message("triggering new http body fetch").field("request_timeout", request_timeout_);
  if (!body.state_) co_return Body();
  auto op = body.state_->h2 ? detail::h2_read_body(std::move(body.state_))
                           : detail::http1_read_body(std::move(body.state_));
  infra::Expected<Body, Error> r = Body();
  if (request_timeout_ == 0) {
    r = co_await std::move(op);
  } else {
    const auto limit = qnconnector::detail::millis(request_timeout_);
    auto got = co_await qnconnector::detail::with_timeout(std::move(op), limit);
    if (!got) co_return unexpected(error::Error::timeout());
    r = std::move(*got);
  }
  if (!r) co_return unexpected(error::Error(std::move(r).error()));
  co_return std::move(*r);
}

uint64_t Client::calculate_headers_size(const HeaderMap& h) {
  uint64_t n = 0;
  for (const auto& f : h.fields()) n += f.name.size() + f.value.size();
  return n;
}

uint64_t Client::calculate_request_size(const Request& r) const {
  return r.uri().size() + calculate_headers_size(r.headers) + r.body.size() + method_len(r.method);
}

uint64_t Client::calculate_response_size(const Response& r) const {
  return calculate_headers_size(r.headers) + r.body.declared_length().value_or(0) + 3;
}

void Client::add_data_sizes(uint64_t request_size, uint64_t response_size) const {
  request_bytes_->fetch_add(request_size, std::memory_order_relaxed);
  response_bytes_->fetch_add(response_size, std::memory_order_relaxed);
}

HttpStats Client::http_stats() const {
  return HttpStats{slots_->available_permits(), request_bytes_->load(std::memory_order_relaxed),
                   response_bytes_->load(std::memory_order_relaxed)};
}

std::string Client::get_interface_name() const { return iface_ ? iface_->name : std::string(); }
std::string Client::get_interface_uniqid() const { return iface_ ? iface_->get_unique_id() : std::string(); }

}  // namespace qnconnector::client
