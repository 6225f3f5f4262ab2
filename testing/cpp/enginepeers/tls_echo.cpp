#include "tls_echo.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

namespace testpeer {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TlsEcho::Impl {
  std::string alpn;
  Mode mode;
  std::atomic<size_t> open{0};  // before io: sessions still pending when io goes count down into it
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::string sni, peer;
  std::vector<std::string> offered;
  std::atomic<size_t> handshakes{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> close_notify{false};

  static int select(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<std::string> offer;
    for (unsigned i = 0; i < inlen; i += 1 + in[i]) offer.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lk(self->mu);
      self->offered = offer;
      self->sni = name ? name : "";
    }
    if (self->alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
    for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
      if (std::string(reinterpret_cast<const char*>(in + i + 1), in[i]) == self->alpn) {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  asio::awaitable<void> session(tcp::socket s) {
    // Declared before the stream, so the count drops only once the socket is closed.
    struct Closed {
      std::atomic<size_t>& n;
      ~Closed() { --n; }
    } closed{open};
    asio::ssl::stream<tcp::socket> tls(std::move(s), ctx);
    boost::system::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++handshakes;
    if (alpn.empty()) {
      // No ALPN callback ran for a client that offered nothing: SNI comes from here.
      const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lk(mu);
      if (name) sni = name;
    }
    for (;;) {
      char b[16384];
      const size_t n = co_await tls.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof && mode == Mode::Hold) {
        close_notify = true;
        asio::steady_timer never(io, std::chrono::hours(24));
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return;
      bytes += n;
      if (mode != Mode::Echo) continue;
      co_await asio::async_write(tls, asio::buffer(b, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        boost::system::error_code pec;
        const auto ep = s.remote_endpoint(pec);
        std::lock_guard lk(mu);
        peer = pec ? std::string() : ep.address().to_string() + ":" + std::to_string(ep.port());
      }
      ++open;
      asio::co_spawn(io, session(std::move(s)), asio::detached);
    }
  }
};

TlsEcho::TlsEcho(const std::string& chain_pem, const std::string& key_pem, std::string alpn, std::string ip, Mode mode)
    : impl_(std::make_unique<Impl>()) {
  impl_->alpn = std::move(alpn);
  impl_->mode = mode;
  impl_->ctx.use_certificate_chain_file(chain_pem);
  impl_->ctx.use_private_key_file(key_pem, asio::ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(impl_->ctx.native_handle(), &Impl::select, impl_.get());
  const auto addr = asio::ip::make_address(ip);
  impl_->acceptor.open(addr.is_v4() ? tcp::v4() : tcp::v6());
  impl_->acceptor.bind({addr, 0});
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsEcho::~TlsEcho() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t TlsEcho::port() const { return impl_->acceptor.local_endpoint().port(); }
size_t TlsEcho::handshakes() const { return impl_->handshakes; }
size_t TlsEcho::open_sessions() const { return impl_->open; }
std::string TlsEcho::sni() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sni;
}
std::vector<std::string> TlsEcho::offered() const {
  std::lock_guard lk(impl_->mu);
  return impl_->offered;
}
std::string TlsEcho::peer() const {
  std::lock_guard lk(impl_->mu);
  return impl_->peer;
}
uint64_t TlsEcho::bytes_received() const { return impl_->bytes; }
bool TlsEcho::got_close_notify() const { return impl_->close_notify; }

}  // namespace testpeer
