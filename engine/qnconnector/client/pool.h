#pragma once
// Internal to the client: pooled connections and the HTTP/1.1 exchange over them; the
// shared HTTP/2 connections are in h2.h.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "qnconnector/client/client.h"
#include "infra/sync/semaphore.h"
#include "qnconnector/connector.h"

namespace qnconnector::client::detail {

// One connection; used by one request (and then its body) at a time.
struct Conn {
  std::shared_ptr<conn::QnStream> stream;
  conn::Protocol protocol = conn::Protocol::Http1;
  uint64_t id = 0;
  bool reused = false;
  // Bytes read but not yet taken: [pos, end) of buf.
  std::vector<uint8_t> buf;
  size_t pos = 0;
  size_t end = 0;

  // Test and fuzz seam: with no stream, reads come from these bytes and then end of
  // stream; writes are taken whole and dropped.
  std::string scripted;
  size_t scripted_pos = 0;

  size_t buffered() const { return end - pos; }
  boost::asio::awaitable<infra::Expected<size_t, error::Error>> read_some(boost::asio::mutable_buffer b);
  boost::asio::awaitable<infra::Expected<size_t, error::Error>> write_some(boost::asio::const_buffer b);
  // True when the socket shows neither end-of-stream nor unread bytes.
  bool idle_clean() const;
};

using ConnPtr = std::shared_ptr<Conn>;

enum class Framing { Done, Length, Chunked, Close };

class H2Conn;
struct H2Stream;

using Http1Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

struct BodyState {
  std::shared_ptr<Pool> pool;
  std::string key;
  ConnPtr conn;
  Framing framing = Framing::Done;
  std::optional<uint64_t> declared;
  uint64_t remaining = 0;          // Length framing
  std::unique_ptr<Http1Parser> parser;  // Chunked framing
  bool keep_alive = false;
  // HTTP/2: the stream the body comes on; an unread body resets it when dropped.
  std::shared_ptr<H2Conn> h2;
  std::shared_ptr<H2Stream> h2_stream;

  BodyState() = default;
  BodyState(const BodyState&) = delete;
  BodyState& operator=(const BodyState&) = delete;
  ~BodyState();
};

// What a request goes out on: its own HTTP/1.1 connection or the destination's shared
// HTTP/2 one.
struct Lease {
  ConnPtr h1;
  std::shared_ptr<H2Conn> h2;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `offer_h2`: connections may come back as HTTP/2 (ALPN), so the first one to a
  // destination is awaited by the requests behind it.
  Pool(connector::QnConnector c, uint64_t idle_timeout_ms, size_t max_idle, bool offer_h2 = false);
  ~Pool();

  // The destination's HTTP/2 connection when one is usable, else an idle HTTP/1.1 one,
  // else a new connection. While the first connection to a destination is opening with
  // h2 offered, the others wait for its outcome instead of opening their own.
  boost::asio::awaitable<infra::Expected<Lease, Error>> acquire(const std::string& key, const qnspec::Url& url);
  // The HTTP/2 connection took GOAWAY or ended: no new requests go to it.
  void h2_gone(const std::string& key, const H2Conn* c);

  // An idle connection to the destination that still looks open, else a new one from
  // the connector (its failure as the Connect kind).
  boost::asio::awaitable<infra::Expected<ConnPtr, Error>> checkout(const std::string& key, const qnspec::Url& url);
  // Back to the idle list, unless closed or full.
  void checkin(const std::string& key, ConnPtr c);
  // Closes every idle connection and keeps no more.
  void close();

  static std::string key_of(const qnspec::Url& url);

 private:
  struct Idle {
    ConnPtr conn;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  void expire(const std::string& key, uint64_t id);
  // An idle HTTP/1.1 connection that still looks open; closed ones go into `stale`.
  ConnPtr take_idle_locked(const std::string& key, std::vector<ConnPtr>& stale);
  boost::asio::awaitable<infra::Expected<ConnPtr, Error>> open(const qnspec::Url& url);

  struct H2Entry {
    std::shared_ptr<H2Conn> conn;                           // usable until GOAWAY or close
    std::shared_ptr<infra::sync::Semaphore> opening;        // closed when the first connection's outcome is known
  };

  connector::QnConnector connector_;
  uint64_t idle_timeout_ms_;
  size_t max_idle_;
  std::atomic<uint64_t> next_id_{1};
  std::mutex mu_;
  bool closed_ = false;                           // under mu_
  std::map<std::string, std::deque<Idle>> idle_;  // under mu_; oldest first
  bool offer_h2_;
  std::map<std::string, H2Entry> h2_;  // under mu_
  std::set<std::string> known_h1_;     // under mu_: destinations that answered h2 with HTTP/1.1
};

// Sends the request and reads the response head on `c`. `wrote` tells whether any
// byte of the request was accepted by the connection.
boost::asio::awaitable<infra::Expected<Response, Error>> http1_exchange(std::shared_ptr<Pool> pool, std::string key,
                                                                       ConnPtr c, const Request& req, bool& wrote);
// Reads the rest of the body; gives the connection back when it can serve again.
boost::asio::awaitable<infra::Expected<Body, Error>> http1_read_body(std::unique_ptr<BodyState> st);

// The rest of an HTTP/2 body (h2.cpp).
boost::asio::awaitable<infra::Expected<Body, Error>> h2_read_body(std::unique_ptr<BodyState> st);

// The request against scripted server bytes (no socket): status and whole body. For
// the fuzzer and tests of what a bad server may send.
boost::asio::awaitable<infra::Expected<std::pair<uint16_t, Body>, Error>> http1_replay(std::shared_ptr<Pool> pool,
                                                                                      std::string server_bytes,
                                                                                      const Request& req);

}  // namespace qnconnector::client::detail
