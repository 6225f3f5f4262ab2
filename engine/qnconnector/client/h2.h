#pragma once
// Internal to the client: one HTTP/2 connection on nghttp2's in-memory interface,
// shared by every request to its destination. One read loop and one write loop per
// connection, both on one strand (the TLS stream is not safe for concurrent use); the
// session itself is only touched under `mu_`, callbacks included.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <mutex>

#include "infra/sync/notify.h"
#include "infra/sync/semaphore.h"
#include "qnconnector/client/pool.h"

namespace qnconnector::client::detail {

// One request's stream. Fields after `id` are under the connection's `mu_`.
struct H2Stream {
  int32_t id = -1;
  Body body;              // request body, sent as DATA straight from its buffer
  size_t body_read = 0;   // handed to nghttp2
  size_t body_sent = 0;   // copied into the write buffer
  uint16_t status = 0;
  HeaderMap headers;
  size_t head_bytes = 0;
  bool head_done = false;
  bool headers_sent = false;  // our HEADERS left nghttp2: the peer may have seen the request
  bool end_stream = false;    // the peer's END_STREAM arrived
  bool closed = false;
  bool abandoned = false;
  bool holds_slot = false;
  std::optional<Error> error;
  std::vector<uint8_t> data;  // received body bytes not yet handed out
  size_t unconsumed = 0;      // received but not yet given back to the windows
  infra::sync::Notify wake;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  // Receive windows we offer; an unread body holds at most one stream window.
  static constexpr int32_t kStreamWindow = 4 << 20;
  static constexpr int32_t kConnWindow = 64 << 20;
  // Streams beyond this are not opened even when the peer allows more.
  static constexpr uint32_t kMaxStreams = 1 << 14;
  static constexpr size_t kHeadLimit = 64 * 1024;

  // Starts the loops on a strand of `ex`. `replay`: scripted server bytes; one stream
  // may open before the peer's SETTINGS and reads wait for it.
  static std::shared_ptr<H2Conn> start(ConnPtr c, boost::asio::any_io_executor ex, std::weak_ptr<Pool> pool,
                                       std::string key, uint64_t idle_timeout_ms, bool replay = false);
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;
  ~H2Conn();

  // New streams may go here: no GOAWAY either way, no error, not closed.
  bool usable() const { return usable_.load(); }
  uint64_t id() const { return conn_->id; }

  // Waits for a stream slot, sends the request and waits for its head. `unprocessed`:
  // the peer certainly never processed it (GOAWAY left it out, or it never opened).
  boost::asio::awaitable<infra::Expected<Response, Error>> exchange(std::shared_ptr<Pool> pool, std::string key,
                                                                   const Request& req, bool& unprocessed);
  // The rest of the body; window updates go out as it is taken.
  boost::asio::awaitable<infra::Expected<Body, Error>> read_body(std::shared_ptr<H2Stream> st,
                                                                std::optional<uint64_t> declared);
  // RST_STREAM(CANCEL) unless closed; what it buffered goes back to the connection window.
  void abandon(const std::shared_ptr<H2Stream>& st);
  // GOAWAY(NO_ERROR): open streams finish, then the connection closes.
  void shutdown();
  // Body bytes buffered for the stream and not yet taken (tests).
  size_t buffered(const H2Stream& st);

 private:
  H2Conn(ConnPtr c, boost::asio::any_io_executor ex, std::weak_ptr<Pool> pool, std::string key,
         uint64_t idle_timeout_ms, bool replay);

  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  // Serialises pending frames into the write buffer, up to its bound.
  int fill_locked();
  bool finished_locked() const;
  void finish_locked(H2Stream& st, std::optional<Error> err);
  void fail_locked(Error err);
  void release_slot_locked();
  void apply_settings_locked();
  void goaway_locked();
  void arm_idle_locked();
  void close_socket();
  void gone();
  H2Stream* stream_locked(int32_t id);
  Error end_error_locked() const;

  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t,
                       void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame*, int, void*);
  static int send_data(nghttp2_session*, nghttp2_frame*, const uint8_t*, size_t, nghttp2_data_source*, void*);
  static ssize_t read_source(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);

  ConnPtr conn_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::weak_ptr<Pool> pool_;
  std::string key_;
  uint64_t idle_timeout_ms_;
  bool replay_;
  std::atomic<bool> usable_{true};
  std::atomic<bool> socket_closed_{false};
  infra::sync::Notify write_wake_;
  infra::sync::Notify replay_go_;
  // Stream slots by the peer's MAX_CONCURRENT_STREAMS, granted in arrival order; none
  // before its first SETTINGS.
  std::shared_ptr<infra::sync::Semaphore> slots_ = std::make_shared<infra::sync::Semaphore>(0);
  std::vector<uint8_t> wbuf_;  // filled under mu_ by the write loop only, written outside it

  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  uint32_t limit_ = 0;  // slots the peer allows now
  uint32_t debt_ = 0;   // slots to withhold after the peer lowered its limit
  bool got_settings_ = false;
  bool discard_ = false;  // the socket is gone: DATA is dropped instead of buffered
  bool dead_ = false;
  std::optional<Error> error_;
  int32_t goaway_last_ = -1;      // last stream id of the peer's GOAWAY
  uint32_t remote_code_ = 0;      // the peer's GOAWAY code
  uint32_t local_code_ = 0;       // our GOAWAY code (a protocol error we found)
  size_t waiting_ = 0;            // requests waiting for a slot
  uint64_t idle_gen_ = 0;
  boost::asio::steady_timer idle_timer_;
};

// The request against scripted server bytes over HTTP/2: status and whole body. For the
// fuzzer and tests of what a bad server may send.
boost::asio::awaitable<infra::Expected<std::pair<uint16_t, Body>, Error>> h2_replay(std::string server_bytes,
                                                                                   const Request& req);

}  // namespace qnconnector::client::detail
