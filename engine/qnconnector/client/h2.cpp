// HTTP/2 on nghttp2's in-memory client: frames read from and written to QnStream by
// our own loops, so every byte still goes through the connector, TLS and the shared
// limiter.
#include "qnconnector/client/h2.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstring>
#include <functional>

namespace qnconnector::client::detail {

namespace asio = boost::asio;
using infra::unexpected;

namespace {
constexpr size_t kReadChunk = 64 * 1024;
// Small frames are gathered up to this before one write through QnStream.
constexpr size_t kWriteBuf = 256 * 1024;
constexpr uint64_t kPreallocCap = 64ull * 1024 * 1024;

Error with_reason(Error::Kind k, std::string text) { return Error(k).with_cause(Reason{std::move(text)}); }

bool is_eof(const error::Error& e) {
  const auto* s = e.ssl();
  return s && !s->has_cause() && s->code() == static_cast<int>(ssl::ErrorCode::Syscall);
}

Error io_error(const error::Error& e) {
  if (const auto* s = e.ssl())
    if (const auto* io = s->io_error()) return Error(Error::Kind::Io).with_cause(*io);
  if (const auto* io = e.io()) return Error(Error::Kind::Io).with_cause(*io);
  return Error(Error::Kind::Io).with_cause(e);
}

// A fatal nghttp2 return as the HTTP/2 code it stands for.
uint32_t code_of(int rv) {
  switch (rv) {
    case NGHTTP2_ERR_FLOODED: return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_NOMEM:
    case NGHTTP2_ERR_CALLBACK_FAILURE: return NGHTTP2_INTERNAL_ERROR;
    default: return NGHTTP2_PROTOCOL_ERROR;
  }
}

// Connection-specific fields have no place in HTTP/2 (a peer treats them as malformed).
bool connection_specific(std::string_view name, std::string_view value) {
  if (name == "te") return value != "trailers";
  return name == "host" || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

nghttp2_nv nv(std::string_view n, std::string_view v) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
}

H2Conn* self_of(void* user) { return static_cast<H2Conn*>(user); }
}  // namespace

H2Conn::H2Conn(ConnPtr c, asio::any_io_executor ex, std::weak_ptr<Pool> pool, std::string key,
               uint64_t idle_timeout_ms, bool replay)
    : conn_(std::move(c)), strand_(asio::make_strand(ex)), pool_(std::move(pool)), key_(std::move(key)),
      idle_timeout_ms_(idle_timeout_ms), replay_(replay), idle_timer_(strand_) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Conn::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &H2Conn::on_frame_not_send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Conn::send_data);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows are given back as fetch_body takes the bytes, not as they arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeadLimit)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  if (replay_) {
    limit_ = 1;
    slots_->add_permits(1);
  }
}

H2Conn::~H2Conn() { nghttp2_session_del(session_); }

std::shared_ptr<H2Conn> H2Conn::start(ConnPtr c, asio::any_io_executor ex, std::weak_ptr<Pool> pool, std::string key,
                                      uint64_t idle_timeout_ms, bool replay) {
  if (c->stream) {
    // Writes are already gathered per turn of the write loop; Nagle would only hold
    // back a small frame behind an unacknowledged one.
    boost::system::error_code ec;
    c->stream->tls().next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  }
  std::shared_ptr<H2Conn> self(
      new H2Conn(std::move(c), std::move(ex), std::move(pool), std::move(key), idle_timeout_ms, replay));
  asio::co_spawn(self->strand_, [self]() { return self->read_loop(); }, asio::detached);
  asio::co_spawn(self->strand_, [self]() { return self->write_loop(); }, asio::detached);
  self->write_wake_.notify_one();
  return self;
}

// ---- callbacks: all run inside nghttp2 calls made under mu_ ----

H2Stream* H2Conn::stream_locked(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int H2Conn::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* st = self_of(user)->stream_locked(frame->hd.stream_id);
  if (!st || st->head_done || st->error) return 0;  // trailers and late fields are not ours to keep
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  st->head_bytes += namelen + valuelen;
  if (st->head_bytes > kHeadLimit) {
    st->error = with_reason(Error::Kind::ResponseParse, "response head too large");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  if (n == ":status") {
    unsigned s = 0;
    std::from_chars(v.data(), v.data() + v.size(), s);
    st->status = static_cast<uint16_t>(s);  // nghttp2 checked it is three digits
    return 0;
  }
  if (!st->headers.append(n, v)) {
    st->error = with_reason(Error::Kind::ResponseParse, "invalid header");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Conn::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2Conn* self = self_of(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) self->apply_settings_locked();
      return 0;
    case NGHTTP2_GOAWAY:
      self->goaway_last_ = frame->goaway.last_stream_id;
      self->remote_code_ = frame->goaway.error_code;
      self->goaway_locked();
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      H2Stream* st = self->stream_locked(frame->hd.stream_id);
      if (!st) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS && !st->head_done && st->status != 0) {
        if (st->status >= 100 && st->status < 200) {
          // An interim response: the final one follows.
          st->status = 0;
          st->headers = HeaderMap();
          st->head_bytes = 0;
        } else {
          st->head_done = true;
        }
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->end_stream = true;
      st->wake.notify_one();
      return 0;
    }
    default: return 0;
  }
}

int H2Conn::on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                          void* user) {
  H2Stream* st = self_of(user)->stream_locked(id);
  if (!st || st->abandoned) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  st->data.insert(st->data.end(), data, data + len);
  st->unconsumed += len;
  st->wake.notify_one();
  return 0;
}

// Never a fatal return here: older nghttp2 leaks the stream when it gets one.
int H2Conn::on_stream_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  H2Conn* self = self_of(user);
  H2Stream* st = self->stream_locked(id);
  if (!st) return 0;
  std::optional<Error> err;
  if (code != NGHTTP2_NO_ERROR) err = Error::http2(code);
  self->finish_locked(*st, std::move(err));
  return 0;
}

int H2Conn::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2Conn* self = self_of(user);
  if (frame->hd.type == NGHTTP2_HEADERS) {
    // Frames drained after the socket ended never left: their requests stay resendable.
    H2Stream* st = self->stream_locked(frame->hd.stream_id);
    if (st && !self->discard_) st->headers_sent = true;
    if (self->replay_) self->replay_go_.notify_one();
  } else if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    self->local_code_ = frame->goaway.error_code;
  }
  return 0;
}

int H2Conn::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
  H2Conn* self = self_of(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // The stream never opened (GOAWAY came first): the peer never saw the request.
  if (H2Stream* st = self->stream_locked(frame->hd.stream_id))
    self->finish_locked(*st, with_reason(Error::Kind::NotReady, "stream not opened"));
  return 0;
}

ssize_t H2Conn::read_source(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  const size_t n = std::min(length, st->body.size() - st->body_read);
  st->body_read += n;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (st->body_read == st->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The DATA frame's payload goes from the caller's buffer straight into the write buffer
// (TLS needs the plaintext contiguous; nghttp2 keeps no copy of its own).
int H2Conn::send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user) {
  H2Conn* self = self_of(user);
  auto* st = static_cast<H2Stream*>(source->ptr);
  auto& w = self->wbuf_;
  const size_t pad = frame->data.padlen;
  if (self->discard_) {
    st->body_sent += length;
    return 0;
  }
  if (!w.empty() && w.size() + 9 + length + pad > kWriteBuf) return NGHTTP2_ERR_WOULDBLOCK;
  w.insert(w.end(), framehd, framehd + 9);
  if (pad > 0) w.push_back(static_cast<uint8_t>(pad - 1));
  w.insert(w.end(), st->body.data() + st->body_sent, st->body.data() + st->body_sent + length);
  st->body_sent += length;
  if (pad > 1) w.insert(w.end(), pad - 1, uint8_t{0});
  return 0;
}

// ---- state, under mu_ ----

void H2Conn::apply_settings_locked() {
  got_settings_ = true;
  const uint32_t want = std::min(
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), kMaxStreams);
  if (dead_ || replay_) return;
  if (want > limit_) {
    uint32_t more = want - limit_;
    const uint32_t paid = std::min(more, debt_);
    debt_ -= paid;
    more -= paid;
    if (more > 0) slots_->add_permits(more);
  } else {
    debt_ += limit_ - want;
  }
  limit_ = want;
}

void H2Conn::release_slot_locked() {
  if (debt_ > 0) --debt_;
  else slots_->add_permits(1);
}

void H2Conn::finish_locked(H2Stream& st, std::optional<Error> err) {
  if (st.closed) return;
  st.closed = true;
  if (err && !st.error) st.error = std::move(err);
  if (st.holds_slot) {
    st.holds_slot = false;
    release_slot_locked();
  }
  st.wake.notify_one();
  const int32_t id = st.id;
  auto keep = streams_.find(id);
  if (keep != streams_.end()) {
    auto owner = std::move(keep->second);  // `st` may be this one's only owner
    streams_.erase(keep);
    arm_idle_locked();
  }
}

void H2Conn::goaway_locked() {
  if (usable_.exchange(false)) {
    slots_->close();  // waiters never opened a stream: they go elsewhere
  }
}

void H2Conn::fail_locked(Error err) {
  if (dead_) return;
  dead_ = true;
  error_ = err;
  goaway_locked();
  idle_timer_.cancel();
  auto all = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : all) {
    st->closed = true;
    st->holds_slot = false;
    if (!st->error) st->error = err;
    st->wake.notify_one();
  }
}

bool H2Conn::finished_locked() const {
  return dead_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

Error H2Conn::end_error_locked() const {
  if (local_code_ != NGHTTP2_NO_ERROR) return Error::http2(local_code_);
  if (remote_code_ != NGHTTP2_NO_ERROR) return Error::http2(remote_code_);
  return Error(Error::Kind::IncompleteMessage);
}

void H2Conn::arm_idle_locked() {
  if (!streams_.empty() || waiting_ > 0 || dead_ || replay_ || !usable_.load()) return;
  const uint64_t gen = ++idle_gen_;
  idle_timer_.expires_after(std::chrono::milliseconds(std::min<uint64_t>(idle_timeout_ms_, uint64_t{1} << 40)));
  idle_timer_.async_wait([weak = weak_from_this(), gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    bool closing = false;
    {
      std::lock_guard lk(self->mu_);
      if (gen != self->idle_gen_ || !self->streams_.empty() || self->waiting_ > 0 || self->dead_) return;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
      self->goaway_locked();
      closing = true;
    }
    if (closing) {
      self->gone();
      self->write_wake_.notify_one();
    }
  });
}

void H2Conn::gone() {
  if (auto p = pool_.lock()) p->h2_gone(key_, this);
}

void H2Conn::close_socket() {
  if (socket_closed_.exchange(true)) return;
  // A plain shutdown ends the other loop's pending read or write from any thread.
  if (conn_->stream) ::shutdown(conn_->stream->tls().next_layer().native_handle(), SHUT_RDWR);
  write_wake_.notify_one();
  replay_go_.notify_one();
}

// ---- loops ----

int H2Conn::fill_locked() {
  while (!dead_ && wbuf_.size() < kWriteBuf) {
    const uint8_t* p = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    wbuf_.insert(wbuf_.end(), p, p + n);
  }
  return 0;
}

asio::awaitable<void> H2Conn::read_loop() {
  auto self = shared_from_this();
  if (replay_) co_await replay_go_.notified();
  std::vector<uint8_t> buf(kReadChunk);
  for (;;) {
    asio::mutable_buffer into(buf.data(), buf.size());
    auto n = co_await conn_->read_some(into);
    std::optional<Error> err;
    if (!n) {
      if (!is_eof(n.error())) err = io_error(n.error());
    } else if (*n > 0) {
      bool end = false;
      {
        std::lock_guard lk(mu_);
        if (dead_) break;
        const ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), *n);
        if (rv < 0) fail_locked(Error::http2(code_of(static_cast<int>(rv))));
        end = finished_locked();
      }
      if (!usable()) gone();
      write_wake_.notify_one();
      if (end) break;
      continue;
    }
    std::lock_guard lk(mu_);
    // The frames nghttp2 still has queued are dropped, not sent, but they carry what it
    // decided about the last bytes it read (a reset stream, a GOAWAY with its code).
    discard_ = true;
    for (int i = 0; i < 1 << 16 && !dead_; ++i) {
      const uint8_t* p = nullptr;
      if (nghttp2_session_mem_send(session_, &p) <= 0) break;
    }
    fail_locked(err ? std::move(*err) : end_error_locked());
    break;
  }
  {
    std::lock_guard lk(mu_);
    fail_locked(end_error_locked());
  }
  gone();
  close_socket();
}

asio::awaitable<void> H2Conn::write_loop() {
  auto self = shared_from_this();
  for (;;) {
    bool end = false;
    {
      std::lock_guard lk(mu_);
      const int rv = fill_locked();
      if (rv < 0) fail_locked(Error::http2(code_of(rv)));
      end = wbuf_.empty() && finished_locked();
    }
    if (!wbuf_.empty()) {
      size_t off = 0;
      std::optional<Error> err;
      while (off < wbuf_.size()) {
        auto w = co_await conn_->write_some(asio::const_buffer(wbuf_.data() + off, wbuf_.size() - off));
        if (!w) {
          err = io_error(w.error());
          break;
        }
        if (*w == 0) {
          err = with_reason(Error::Kind::Io, "write zero");
          break;
        }
        off += *w;
      }
      wbuf_.clear();
      if (wbuf_.capacity() > kWriteBuf * 2) wbuf_.shrink_to_fit();
      if (err) {
        std::lock_guard lk(mu_);
        fail_locked(std::move(*err));
        break;
      }
      continue;
    }
    if (end || socket_closed_.load()) break;
    co_await write_wake_.notified();
  }
  {
    std::lock_guard lk(mu_);
    fail_locked(end_error_locked());
  }
  gone();
  close_socket();
}

// ---- requests ----

namespace {
// Undoes a stream the caller left before it ended (time-out, cancellation).
struct Abandon {
  H2Conn* conn;
  std::shared_ptr<H2Stream> st;
  ~Abandon() {
    if (st) conn->abandon(st);
  }
};

// Counts a request waiting for a slot; the idle timer stays off meanwhile.
struct Waiting {
  std::mutex& mu;
  size_t& n;
  std::function<void()> on_last;
  ~Waiting() {
    std::lock_guard lk(mu);
    if (--n == 0) on_last();
  }
};
}  // namespace

asio::awaitable<infra::Expected<Response, Error>> H2Conn::exchange(std::shared_ptr<Pool> pool, std::string key,
                                                                  const Request& req, bool& unprocessed) {
  auto self = shared_from_this();
  unprocessed = false;
  const auto not_sent = [&] {
    unprocessed = true;
    return unexpected(with_reason(Error::Kind::NotReady, "connection closed before the stream opened"));
  };
  std::optional<infra::sync::Semaphore::Permit> permit;
  {
    {
      std::lock_guard lk(mu_);
      if (dead_ || !usable()) co_return not_sent();
      ++waiting_;
      ++idle_gen_;  // a pending idle close stands down
    }
    Waiting w{mu_, waiting_, [this] { arm_idle_locked(); }};
    auto slots = slots_;
    permit = co_await slots->acquire(1);
  }
  if (!permit) co_return not_sent();
  permit->forget();  // given back by finish_locked when the stream closes

  const std::string method = req.method;
  const std::string scheme = req.url.scheme;
  const std::string authority = req.url.authority();
  const std::string path = req.target();
  std::vector<nghttp2_nv> nva;
  nva.reserve(req.headers.size() + 5);
  nva.push_back(nv(":method", method));
  nva.push_back(nv(":scheme", scheme));
  nva.push_back(nv(":authority", authority));
  nva.push_back(nv(":path", path));
  for (const auto& f : req.headers.fields()) {
    if (connection_specific(f.name, f.value)) continue;
    nva.push_back(nv(f.name, f.value));
    if (f.sensitive) nva.back().flags |= NGHTTP2_NV_FLAG_NO_INDEX;
  }
  const bool needs_length = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  const std::string length = std::to_string(req.body.size());
  if (needs_length && !req.headers.contains("content-length")) nva.push_back(nv("content-length", length));

  auto st = std::make_shared<H2Stream>();
  st->body = req.body;
  {
    std::lock_guard lk(mu_);
    if (dead_ || !usable()) {
      release_slot_locked();
      co_return not_sent();
    }
    nghttp2_data_provider prd;
    prd.source.ptr = st.get();
    prd.read_callback = &H2Conn::read_source;
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                              req.body.empty() ? nullptr : &prd, st.get());
    if (id < 0) {
      release_slot_locked();
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
        goaway_locked();
        co_return not_sent();
      }
      co_return unexpected(with_reason(Error::Kind::Io, nghttp2_strerror(id)));
    }
    st->id = id;
    st->holds_slot = true;
    streams_[id] = st;
  }
  if (!usable()) gone();
  write_wake_.notify_one();

  Abandon guard{this, st};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (st->head_done && !st->error) break;
      if (st->closed || st->error) {
        guard.st.reset();
        // Resent only when the peer certainly never saw it.
        if (!st->headers_sent || (goaway_last_ >= 0 && st->id > goaway_last_)) co_return not_sent();
        if (st->error) co_return unexpected(*st->error);
        co_return unexpected(Error(Error::Kind::IncompleteMessage));
      }
    }
    co_await st->wake.notified();
  }
  guard.st.reset();

  Response resp;
  auto bs = std::make_unique<BodyState>();
  {
    std::lock_guard lk(mu_);
    resp.status = st->status;
    resp.headers = std::move(st->headers);
  }
  if (auto cl = resp.headers.get("content-length")) {
    uint64_t v = 0;
    const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec == std::errc() && p == cl->data() + cl->size()) bs->declared = v;
  }
  bs->pool = std::move(pool);
  bs->key = std::move(key);
  bs->framing = Framing::Length;
  bs->h2 = self;
  bs->h2_stream = std::move(st);
  resp.body = ResponseBody(std::move(bs));
  co_return resp;
}

asio::awaitable<infra::Expected<Body, Error>> H2Conn::read_body(std::shared_ptr<H2Stream> st,
                                                               std::optional<uint64_t> declared) {
  auto self = shared_from_this();
  Abandon guard{this, st};
  {
    std::lock_guard lk(mu_);
    // Preallocated from the declared length only up to the cap: the length is the server's word.
    if (declared) st->data.reserve(static_cast<size_t>(std::min<uint64_t>(*declared, kPreallocCap)));
  }
  for (;;) {
    bool update = false;
    {
      std::lock_guard lk(mu_);
      if (st->unconsumed > 0 && !dead_) {
        nghttp2_session_consume(session_, st->id, st->unconsumed);
        update = true;
      }
      st->unconsumed = 0;
      if (st->closed) {
        guard.st.reset();
        if (st->error) co_return unexpected(*st->error);
        if (!st->end_stream) co_return unexpected(Error(Error::Kind::IncompleteMessage));
        co_return Body::from_vector(std::move(st->data));
      }
    }
    if (update) write_wake_.notify_one();
    co_await st->wake.notified();
  }
}

void H2Conn::abandon(const std::shared_ptr<H2Stream>& st) {
  {
    std::lock_guard lk(mu_);
    if (st->abandoned) return;
    st->abandoned = true;
    if (!dead_) {
      if (st->unconsumed > 0) nghttp2_session_consume(session_, st->id, st->unconsumed);
      if (!st->closed && st->id > 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    }
    st->unconsumed = 0;
    st->data = {};
  }
  write_wake_.notify_one();
}

void H2Conn::shutdown() {
  {
    std::lock_guard lk(mu_);
    if (dead_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    goaway_locked();
  }
  write_wake_.notify_one();
}

size_t H2Conn::buffered(const H2Stream& st) {
  std::lock_guard lk(mu_);
  return st.data.size();
}

BodyState::~BodyState() {
  if (h2 && h2_stream) h2->abandon(h2_stream);
}

asio::awaitable<infra::Expected<Body, Error>> h2_read_body(std::unique_ptr<BodyState> st) {
  auto conn = st->h2;
  auto stream = std::move(st->h2_stream);
  co_return co_await conn->read_body(std::move(stream), st->declared);
}

asio::awaitable<infra::Expected<std::pair<uint16_t, Body>, Error>> h2_replay(std::string server_bytes,
                                                                            const Request& req) {
  auto c = std::make_shared<Conn>();
  c->scripted = std::move(server_bytes);
  c->protocol = conn::Protocol::Http2;
  auto ex = co_await asio::this_coro::executor;
  auto h2 = H2Conn::start(std::move(c), ex, {}, "replay", 90000, true);
  bool unprocessed = false;
  auto r = co_await h2->exchange(nullptr, "replay", req, unprocessed);
  if (!r) {
    h2->shutdown();
    co_return unexpected(std::move(r).error());
  }
  auto bs = take_state(r->body);
  auto b = co_await h2->read_body(std::move(bs->h2_stream), bs->declared);
  h2->shutdown();
  if (!b) co_return unexpected(std::move(b).error());
  co_return std::make_pair(r->status, std::move(*b));
}

}  // namespace qnconnector::client::detail
