#pragma once
// The TLS connection of the engine: TCP through the proxy list (conn.h), TLS over our
// own SSL_CTX with SNI, host check without partial wildcards and ALPN, and every
// completed write charged to the client's shared write-rate limiter, the wait paid
// before the next write.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "infra/clock.h"
#include "infra/expected.h"
#include "qnconnector/conn.h"
#include "qnconnector/error.h"

namespace qnconnector::conn {

// Counts verify_callback calls; each call's events carry its seq_id.
extern std::atomic<uint64_t> SEQUENCE_COUNTER;

// Which protocol the HTTP client speaks on a connection.
enum class Protocol { Http1, Http2 };

class QnStream {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // TCP through the proxy list, then TLS. `ctx` is the connector's context.
  static boost::asio::awaitable<infra::Expected<std::shared_ptr<QnStream>, error::Error>> connect(
      std::string host, uint16_t port, const StreamOptions& opts, std::shared_ptr<boost::asio::ssl::context> ctx,
      uint64_t req_id);

  QnStream(std::shared_ptr<boost::asio::ssl::context> ctx, std::unique_ptr<TlsStream> tls, infra::RateLimiter limiter,
           bool http1_only, std::string alpn)
      : ctx_(std::move(ctx)), tls_(std::move(tls)), limiter_(std::move(limiter)), http1_only_(http1_only),
        alpn_(std::move(alpn)) {}

  // Reads what TLS has; never limited.
  boost::asio::awaitable<infra::Expected<size_t, error::Error>> read_some(boost::asio::mutable_buffer b);
  // Pays the pending wait, writes (TLS may accept part), charges what was accepted.
  boost::asio::awaitable<infra::Expected<size_t, error::Error>> write_some(boost::asio::const_buffer b);
  // Writes only the first non-empty buffer; charged like write_some.
  template <class Buffers>
  boost::asio::awaitable<infra::Expected<size_t, error::Error>> write_vectored(const Buffers& bufs) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) return write_some(b);
    }
    return write_some(boost::asio::const_buffer());
  }
  // close_notify, waiting at most kShutdownWait for the peer's, then the TCP send side.
  boost::asio::awaitable<void> shutdown();
  static constexpr std::chrono::seconds kShutdownWait{5};

  // HTTP/2 exactly when HTTP/1 is not forced and ALPN chose "h2".
  Protocol connected() const { return !http1_only_ && alpn_ == "h2" ? Protocol::Http2 : Protocol::Http1; }
  const std::string& alpn() const { return alpn_; }
  bool has_pending_wait() const { return pending_.has_value(); }
  TlsStream& tls() { return *tls_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::unique_ptr<TlsStream> tls_;
  infra::RateLimiter limiter_;
  bool http1_only_;
  std::string alpn_;
  std::optional<infra::clock::TimePoint> pending_;  // no write before this
};

// OpenSSL's verify callback: logs the failing certificate and the chain as PEM,
// returns `preverify_ok` unchanged.
int verify_callback(int preverify_ok, void* x509_store_ctx);

}  // namespace qnconnector::conn
