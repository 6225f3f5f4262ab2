#pragma once
// The connector of one HTTP client: the options of all its connections and one
// OpenSSL client context; numbers each connection and bounds it by the connect
// time-out.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnconnector/conn.h"
#include "qnconnector/error.h"
#include "qnconnector/stream.h"

namespace qnconnector {

// Each new connection's req_id; process-wide, only grows.
extern std::atomic<uint64_t> REQ_ID_COUNTER;

namespace connector {

class QnConnector {
 public:
  QnConnector(conn::StreamOptions opts, std::shared_ptr<boost::asio::ssl::context> ctx)
      : opts_(std::move(opts)), ctx_(std::move(ctx)) {}

  const conn::StreamOptions& options() const { return opts_; }
  // The OpenSSL client context every connection of this connector is made from.
  const std::shared_ptr<boost::asio::ssl::context>& ssl_context() const { return ctx_; }
  // The request URI's host (IPv6 keeps its brackets) and port (443 when none, whatever
  // the scheme); a URI without a host is refused before any socket.
  boost::asio::awaitable<infra::Expected<std::shared_ptr<conn::QnStream>, error::Error>> call(std::string uri) const;

 private:
  conn::StreamOptions opts_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

class Builder {
 public:
  conn::StreamOptions options;
  // The TLS context (options, modes, default trust paths, cipher list, peer
  // verification) plus the certificates of LU_SSL_CERT_FILE; a bad file only warns.
  infra::Expected<QnConnector, error::Error> build() const;
};

// host and port of an absolute URI ("https://h:8443/p", "[::1]"), port 443 by default.
infra::Expected<std::pair<std::string, uint16_t>, error::Error> host_port_of(const std::string& uri);

}  // namespace connector
}  // namespace qnconnector
