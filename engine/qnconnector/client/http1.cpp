// The idle pool and HTTP/1.1 over QnStream: our own request head, Beast's parser for
// the response head and chunked bodies, fixed and close-delimited bodies read straight
// into the result buffer.
#include <sys/mman.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "qnconnector/client/h2.h"
#include "qnconnector/client/pool.h"

namespace qnconnector::client::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using infra::unexpected;

namespace {
std::atomic<uint64_t> g_live_pools{0};

constexpr size_t kHeadLimit = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr uint64_t kPreallocCap = 64ull * 1024 * 1024;
// Bodies up to this size go out in the same write as the head.
constexpr size_t kCoalesce = 16 * 1024;

Error with_reason(Error::Kind k, std::string text) { return Error(k).with_cause(Reason{std::move(text)}); }

// A body's bytes as they arrive. Room is not zero-filled: every byte the body ends up
// with is written by a copy from the connection's buffer, a read or the chunk parser
// first, and only those bytes are handed on. Zeroing a multi-megabyte body before the
// read overwrites it was a whole extra pass over it on the I/O thread.
//
// Rooms from kMapFrom get pages of their own, unmapped when the last holder lets go. From
// malloc they stayed, once freed, in the arena of the thread that freed them; with bags
// freed on many threads a long restore's peak memory grew with its length.
class BodyBytes {
 public:
  static constexpr size_t kMapFrom = 1 << 20;

  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return size_; }
  // At least `n` bytes of room, the first `keep` kept.
  void grow(size_t n, size_t keep) {
    if (n <= size_) return;
    auto more = room(n);
    if (keep > 0) std::memcpy(more.get(), bytes_.get(), keep);
    bytes_ = std::move(more);
    size_ = n;
  }
  // The first `len` bytes, owned by the body.
  Body take(size_t len) {
    if (len == 0) return Body::from_vector({});
    std::shared_ptr<const void> owner(std::move(bytes_));
    size_ = 0;
    const auto* p = static_cast<const uint8_t*>(owner.get());
    return Body::view(std::move(owner), p, len);
  }

 private:
  static std::shared_ptr<uint8_t> room(size_t n) {
    if (n >= kMapFrom) {
      void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) return {static_cast<uint8_t*>(p), [n](uint8_t* q) { ::munmap(q, n); }};
    }
    return {new uint8_t[n], std::default_delete<uint8_t[]>()};
  }

  std::shared_ptr<uint8_t> bytes_;
  size_t size_ = 0;
};

bool is_eof(const error::Error& e) {
  const auto* s = e.ssl();
  return s && !s->has_cause() && s->code() == static_cast<int>(ssl::ErrorCode::Syscall);
}

// A failure on an open connection: end-of-stream is the caller's to judge; an OS
// error (reset, broken pipe) is the Io kind with it as the cause.
Error io_error(const error::Error& e) {
  if (const auto* s = e.ssl())
    if (const auto* io = s->io_error()) return Error(Error::Kind::Io).with_cause(*io);
  if (const auto* io = e.io()) return Error(Error::Kind::Io).with_cause(*io);
  return Error(Error::Kind::Io).with_cause(e);
}

// Reads more bytes into the connection's buffer; 0 at end-of-stream.
asio::awaitable<infra::Expected<size_t, Error>> fill(Conn& c) {
  if (c.pos == c.end) c.pos = c.end = 0;
  if (c.buf.size() - c.end < kReadChunk / 4) {
    if (c.pos > 0) {
      std::memmove(c.buf.data(), c.buf.data() + c.pos, c.end - c.pos);
      c.end -= c.pos;
      c.pos = 0;
    }
    if (c.buf.size() - c.end < kReadChunk / 4) c.buf.resize(std::max(c.buf.size() * 2, kReadChunk));
  }
  asio::mutable_buffer b(c.buf.data() + c.end, c.buf.size() - c.end);
  auto n = co_await c.read_some(b);
  if (!n) {
    if (is_eof(n.error())) co_return 0;
    co_return unexpected(io_error(n.error()));
  }
  if (*n == 0) co_return 0;
  c.end += *n;
  co_return *n;
}

// The error, if any.
asio::awaitable<std::optional<Error>> write_all(Conn& c, const uint8_t* p, size_t n, bool& wrote) {
  while (n > 0) {
    auto w = co_await c.write_some(asio::const_buffer(p, n));
    if (!w) co_return io_error(w.error());
    if (*w == 0) co_return with_reason(Error::Kind::Io, "write zero");
    wrote = true;
    p += *w;
    n -= *w;
  }
  co_return std::nullopt;
}

std::string request_head(const Request& req) {
  std::string h;
  h.reserve(256);
  h += req.method;
  h += ' ';
  h += req.target();
  h += " HTTP/1.1\r\nhost: ";
  h += req.url.authority();
  h += "\r\n";
  for (const auto& f : req.headers.fields()) {
    if (f.name == "host") continue;
    h += f.name;
    h += ": ";
    h += f.value;
    h += "\r\n";
  }
  const bool needs_length = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (needs_length && !req.headers.contains("content-length")) {
    h += "content-length: " + std::to_string(req.body.size()) + "\r\n";
  }
  h += "\r\n";
  return h;
}
}  // namespace

uint64_t live_pools() { return g_live_pools.load(); }

std::unique_ptr<BodyState> take_state(ResponseBody& b) { return std::move(b.state_); }

asio::awaitable<infra::Expected<size_t, error::Error>> Conn::read_some(asio::mutable_buffer b) {
  if (stream) co_return co_await stream->read_some(b);
  const size_t n = std::min(b.size(), scripted.size() - scripted_pos);
  if (n == 0 && b.size() > 0) co_return unexpected(error::Error(ssl::Error(static_cast<int>(ssl::ErrorCode::Syscall))));
  std::memcpy(b.data(), scripted.data() + scripted_pos, n);
  scripted_pos += n;
  co_return n;
}

asio::awaitable<infra::Expected<size_t, error::Error>> Conn::write_some(asio::const_buffer b) {
  if (stream) co_return co_await stream->write_some(b);
  co_return b.size();
}

bool Conn::idle_clean() const {
  if (buffered() > 0 || !stream) return false;
  auto& tls = stream->tls();
  if (SSL_pending(tls.native_handle()) > 0) return false;
  uint8_t b = 0;
  const ssize_t n = ::recv(tls.next_layer().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  return false;  // 0: end-of-stream; >0: bytes nobody asked for
}

Pool::Pool(connector::QnConnector c, uint64_t idle_timeout_ms, size_t max_idle, bool offer_h2)
    : connector_(std::move(c)), idle_timeout_ms_(idle_timeout_ms), max_idle_(max_idle), offer_h2_(offer_h2) {
  g_live_pools.fetch_add(1);
}

Pool::~Pool() {
  close();
  g_live_pools.fetch_sub(1);
}

std::string Pool::key_of(const qnspec::Url& url) {
  return url.scheme + "://" + url.host.value_or("") + ":" + std::to_string(url.port_or_default());
}

ConnPtr Pool::take_idle_locked(const std::string& key, std::vector<ConnPtr>& stale) {
  ConnPtr found;
  auto it = idle_.find(key);
  while (it != idle_.end() && !it->second.empty()) {
    Idle e = std::move(it->second.back());
    it->second.pop_back();
    e.timer->cancel();
    if (e.conn->idle_clean()) {
      found = std::move(e.conn);
      break;
    }
    stale.push_back(std::move(e.conn));
  }
  if (it != idle_.end() && it->second.empty()) idle_.erase(it);
  return found;
}

asio::awaitable<infra::Expected<ConnPtr, Error>> Pool::open(const qnspec::Url& url) {
  // The connector takes host and port from an https URI whatever the scheme.
  std::string target = "https://" + url.host.value_or("") + ":" + std::to_string(url.port_or_default());
  auto s = co_await connector_.call(std::move(target));
  if (!s) co_return unexpected(Error(Error::Kind::Connect).with_cause(std::move(s).error()));
  auto c = std::make_shared<Conn>();
  c->stream = std::move(*s);
  c->protocol = c->stream->connected();
  c->id = next_id_.fetch_add(1);
  co_return c;
}

asio::awaitable<infra::Expected<ConnPtr, Error>> Pool::checkout(const std::string& key, const qnspec::Url& url) {
  std::vector<ConnPtr> stale;  // closed outside the lock
  ConnPtr found;
  {
    std::lock_guard lk(mu_);
    found = take_idle_locked(key, stale);
  }
  stale.clear();
  if (found) {
    found->reused = true;
    co_return found;
  }
  co_return co_await open(url);
}

asio::awaitable<infra::Expected<Lease, Error>> Pool::acquire(const std::string& key, const qnspec::Url& url) {
  bool waited = false;
  bool opener = false;
  std::shared_ptr<infra::sync::Semaphore> opening;
  for (;;) {
    std::vector<ConnPtr> stale;
    ConnPtr idle;
    std::shared_ptr<infra::sync::Semaphore> wait_on;
    {
      std::lock_guard lk(mu_);
      auto it = h2_.find(key);
      if (it != h2_.end() && it->second.conn && it->second.conn->usable()) co_return Lease{nullptr, it->second.conn};
      idle = take_idle_locked(key, stale);
      if (!idle && offer_h2_ && !waited && !closed_) {
        if (it != h2_.end() && it->second.opening) {
          wait_on = it->second.opening;
        } else if (!known_h1_.contains(key)) {
          opening = std::make_shared<infra::sync::Semaphore>(0);
          h2_[key].opening = opening;
          opener = true;
        }
      }
    }
    stale.clear();
    if (idle) {
      idle->reused = true;
      co_return Lease{std::move(idle), nullptr};
    }
    if (!wait_on) break;
    // The first connection's outcome decides: shared h2, or each its own.
    auto settled = co_await wait_on->acquire(1);  // closed, never granted
    (void)settled;
    waited = true;
  }

  // Whatever happens below, the requests waiting on this opening learn of it.
  struct Settle {
    Pool* pool;
    const std::string& key;
    std::shared_ptr<infra::sync::Semaphore> opening;
    ~Settle() {
      if (!opening) return;
      {
        std::lock_guard lk(pool->mu_);
        auto it = pool->h2_.find(key);
        if (it != pool->h2_.end() && it->second.opening == opening) {
          it->second.opening.reset();
          if (!it->second.conn) pool->h2_.erase(it);
        }
      }
      opening->close();
    }
  } settle{this, key, opener ? opening : nullptr};

  auto c = co_await open(url);
  if (!c) co_return unexpected(std::move(c).error());
  ConnPtr conn = std::move(*c);
  if (conn->protocol != conn::Protocol::Http2) {
    if (opener) {
      std::lock_guard lk(mu_);
      known_h1_.insert(key);
    }
    co_return Lease{std::move(conn), nullptr};
  }
  auto ex = co_await asio::this_coro::executor;
  auto h2 = H2Conn::start(std::move(conn), ex, weak_from_this(), key, idle_timeout_ms_);
  {
    std::lock_guard lk(mu_);
    known_h1_.erase(key);
    auto& e = h2_[key];
    // A second h2 connection (opened by a request that did not wait) serves only its own request.
    if (!closed_ && (!e.conn || !e.conn->usable())) e.conn = h2;
    else if (!e.conn && !e.opening) h2_.erase(key);
  }
  co_return Lease{nullptr, std::move(h2)};
}

void Pool::h2_gone(const std::string& key, const H2Conn* c) {
  std::shared_ptr<H2Conn> drop;  // let go outside the lock
  std::lock_guard lk(mu_);
  auto it = h2_.find(key);
  if (it == h2_.end() || it->second.conn.get() != c) return;
  drop = std::move(it->second.conn);
  if (!it->second.opening) h2_.erase(it);
}

void Pool::checkin(const std::string& key, ConnPtr c) {
  if (c->buffered() > 0 || !c->stream) return;  // stray bytes after a response: not reusable
  std::lock_guard lk(mu_);
  if (closed_ || max_idle_ == 0) return;
  auto& list = idle_[key];
  if (list.size() >= max_idle_) {
    if (list.empty()) idle_.erase(key);
    return;  // c closes when the caller lets go, outside the lock
  }
  auto timer = std::make_shared<asio::steady_timer>(c->stream->tls().get_executor());
  timer->expires_after(std::chrono::milliseconds(std::min<uint64_t>(idle_timeout_ms_, uint64_t{1} << 40)));
  timer->async_wait([weak = weak_from_this(), key, id = c->id](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto p = weak.lock()) p->expire(key, id);
  });
  list.push_back(Idle{std::move(c), std::move(timer)});
}

void Pool::expire(const std::string& key, uint64_t id) {
  ConnPtr gone;
  std::lock_guard lk(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->conn->id == id) {
      gone = std::move(e->conn);
      list.erase(e);
      break;
    }
  }
  if (list.empty()) idle_.erase(it);
  // `gone` closes after the lock is released (declared first, destroyed last).
}

void Pool::close() {
  std::map<std::string, std::deque<Idle>> all;
  std::map<std::string, H2Entry> h2;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.swap(idle_);
    h2.swap(h2_);
  }
  for (auto& [k, list] : all)
    for (auto& e : list) e.timer->cancel();
  // Streams still running finish; no new ones open.
  for (auto& [k, e] : h2) {
    if (e.conn) e.conn->shutdown();
    if (e.opening) e.opening->close();
  }
}

asio::awaitable<infra::Expected<Response, Error>> http1_exchange(std::shared_ptr<Pool> pool, std::string key,
                                                                 ConnPtr c, const Request& req, bool& wrote) {
  wrote = false;
  // Head, and a small body in the same write; a large body straight from its buffer.
  std::string head = request_head(req);
  const bool coalesce = req.body.size() <= kCoalesce;
  if (coalesce) head.append(req.body.text());
  {
    auto w = co_await write_all(*c, reinterpret_cast<const uint8_t*>(head.data()), head.size(), wrote);
    if (w) co_return unexpected(std::move(*w));
  }
  if (!coalesce) {
    auto w = co_await write_all(*c, req.body.data(), req.body.size(), wrote);
    if (w) co_return unexpected(std::move(*w));
  }

  // Head; 1xx interim responses are skipped.
  auto parser = std::make_unique<Http1Parser>();
  const bool head_request = req.method == "HEAD";
  const auto fresh = [&] {
    parser = std::make_unique<Http1Parser>();
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);
    parser->eager(false);
    if (head_request) parser->skip(true);
  };
  fresh();
  for (;;) {
    if (c->buffered() > 0) {
      boost::beast::error_code ec;
      const size_t used = parser->put(asio::const_buffer(c->buf.data() + c->pos, c->buffered()), ec);
      c->pos += used;
      if (ec && ec != http::error::need_more)
        co_return unexpected(Error(Error::Kind::ResponseParse).with_cause(Reason{ec.message()}));
      if (parser->is_header_done()) {
        const unsigned status = parser->get().result_int();
        if (status >= 100 && status < 200) {
          if (status == 101) co_return unexpected(with_reason(Error::Kind::ResponseParse, "unexpected protocol switch"));
          fresh();
          continue;
        }
        break;
      }
      if (used > 0) continue;
    }
    auto n = co_await fill(*c);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return unexpected(Error(Error::Kind::IncompleteMessage));
  }

  auto& msg = parser->get();
  Response resp;
  resp.status = static_cast<uint16_t>(msg.result_int());
  for (const auto& f : msg) {
    if (!resp.headers.append(f.name_string(), f.value()))
      co_return unexpected(with_reason(Error::Kind::ResponseParse, "invalid header"));
  }
  auto st = std::make_unique<BodyState>();
  st->pool = std::move(pool);
  st->key = std::move(key);
  st->keep_alive = parser->keep_alive();
  if (parser->is_done()) {
    st->framing = Framing::Done;
  } else if (parser->chunked()) {
    st->framing = Framing::Chunked;
  } else if (auto cl = parser->content_length()) {
    st->framing = Framing::Length;
    st->declared = *cl;
    st->remaining = *cl;
  } else {
    st->framing = Framing::Close;
    st->keep_alive = false;
  }
  if (st->framing == Framing::Chunked) st->parser = std::move(parser);
  // A body known to be empty frees the connection now.
  if (st->framing == Framing::Done || (st->framing == Framing::Length && st->remaining == 0)) {
    if (st->framing == Framing::Length) st->framing = Framing::Done;
    if (st->keep_alive) st->pool->checkin(st->key, std::move(c));
  } else {
    st->conn = std::move(c);
  }
  resp.body = ResponseBody(std::move(st));
  co_return resp;
}

asio::awaitable<infra::Expected<Body, Error>> http1_read_body(std::unique_ptr<BodyState> st) {
  if (st->framing == Framing::Done) co_return Body();
  Conn& c = *st->conn;
  BodyBytes out;
  size_t len = 0;  // bytes of `out` holding body
  const auto room = [&](uint64_t want) {
    if (out.size() - len >= want) return;
    const uint64_t grow = std::max<uint64_t>({want, out.size(), kReadChunk});
    out.grow(len + static_cast<size_t>(std::min<uint64_t>(grow, kPreallocCap)), len);
  };

  if (st->framing == Framing::Length) {
    // Preallocated from the declared length only up to the cap: the length is the server's word.
    out.grow(static_cast<size_t>(std::min<uint64_t>(st->remaining, kPreallocCap)), 0);
    const size_t have = static_cast<size_t>(std::min<uint64_t>(c.buffered(), st->remaining));
    std::memcpy(out.data(), c.buf.data() + c.pos, have);
    c.pos += have;
    len = have;
    st->remaining -= have;
    while (st->remaining > 0) {
      room(std::min<uint64_t>(st->remaining, kReadChunk));
      const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size() - len, st->remaining));
      auto n = co_await c.read_some(asio::mutable_buffer(out.data() + len, want));
      if (!n) {
        if (is_eof(n.error())) co_return unexpected(Error(Error::Kind::IncompleteMessage));
        co_return unexpected(io_error(n.error()));
      }
      if (*n == 0) co_return unexpected(Error(Error::Kind::IncompleteMessage));
      len += *n;
      st->remaining -= *n;
    }
    // More bytes than declared cannot be the next response (we never pipeline).
    if (c.buffered() > 0) co_return unexpected(with_reason(Error::Kind::IncompleteMessage, "body longer than declared"));
  } else if (st->framing == Framing::Close) {
    room(std::max<size_t>(c.buffered(), kReadChunk));
    std::memcpy(out.data(), c.buf.data() + c.pos, c.buffered());
    len = c.buffered();
    c.pos = c.end = 0;
    for (;;) {
      room(kReadChunk / 4);
      auto n = co_await c.read_some(asio::mutable_buffer(out.data() + len, out.size() - len));
      if (!n) {
        if (is_eof(n.error())) break;
        co_return unexpected(io_error(n.error()));
      }
      if (*n == 0) break;
      len += *n;
    }
  } else {
    Http1Parser& p = *st->parser;
    bool need_more = c.buffered() == 0;
    for (;;) {
      if (need_more) {
        auto n = co_await fill(c);
        if (!n) co_return unexpected(std::move(n).error());
        if (*n == 0) co_return unexpected(Error(Error::Kind::IncompleteMessage));
      }
      room(kReadChunk / 4);
      p.get().body().data = out.data() + len;
      p.get().body().size = out.size() - len;
      boost::beast::error_code ec;
      const size_t used = p.put(asio::const_buffer(c.buf.data() + c.pos, c.buffered()), ec);
      c.pos += used;
      len = out.size() - p.get().body().size;
      if (p.is_done()) break;
      need_more = false;
      if (ec == http::error::need_buffer) continue;  // room grows on the next turn
      if (ec == http::error::need_more || (!ec && (used == 0 || c.buffered() == 0))) {
        need_more = true;
        continue;
      }
      if (ec) co_return unexpected(Error(Error::Kind::ResponseParse).with_cause(Reason{ec.message()}));
    }
    if (c.buffered() > 0) co_return unexpected(with_reason(Error::Kind::IncompleteMessage, "bytes after the last chunk"));
  }
  if (st->keep_alive) st->pool->checkin(st->key, std::move(st->conn));
  co_return out.take(len);
}

asio::awaitable<infra::Expected<std::pair<uint16_t, Body>, Error>> http1_replay(std::shared_ptr<Pool> pool,
                                                                                std::string server_bytes,
                                                                                const Request& req) {
  auto c = std::make_shared<Conn>();
  c->scripted = std::move(server_bytes);
  bool wrote = false;
  auto r = co_await http1_exchange(std::move(pool), "replay", std::move(c), req, wrote);
  if (!r) co_return unexpected(std::move(r).error());
  auto b = co_await http1_read_body(take_state(r->body));
  if (!b) co_return unexpected(std::move(b).error());
  co_return std::make_pair(r->status, std::move(*b));
}

}  // namespace qnconnector::client::detail
