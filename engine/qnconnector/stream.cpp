#include "qnconnector/stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/logger.h"
#include "infra/sync/sleep.h"
#include "qnconnector/timeout.h"
#include "unicode/unicode.h"

namespace qnconnector::conn {

namespace asio = boost::asio;
using infra::unexpected;

std::atomic<uint64_t> SEQUENCE_COUNTER{0};

namespace {
constexpr const char* kTarget = "qnconnector::conn";

error::Error io_err(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return error::Error(infra::io::Error::from_errno(ec.value()));
  if (ec == asio::error::eof) return error::Error(infra::io::Error::from_kind(infra::io::ErrorKind::UnexpectedEof));
  return error::Error(infra::io::Error::custom(infra::io::ErrorKind::Other, ec.message()));
}

// A TLS failure from Asio's SSL category: the error stack entry it carries.
error::Error tls_err(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    ssl::StackEntry e;
    e.code = static_cast<unsigned long>(ec.value());
    if (const char* s = ERR_lib_error_string(e.code)) e.library = s;
    if (const char* s = ERR_reason_error_string(e.code)) e.reason = s;
    return error::Error(ssl::Error(SSL_ERROR_SSL, ssl::ErrorStack({e})));
  }
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) return error::Error(ssl::Error(SSL_ERROR_SYSCALL));
  return error::Error(ssl::Error(SSL_ERROR_SYSCALL, *io_err(ec).io()));
}

std::optional<std::string> pem_of(X509* cert, std::string& failure) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_X509(bio, cert) != 1) {
    if (bio) BIO_free(bio);
    failure = "failed to get pem. Err: " + ssl::ErrorStack::get().debug();
    return std::nullopt;
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  if (!unicode::is_valid_utf8(pem)) {
    failure = "failed to get string from UTF8 pem. Err: invalid utf-8 sequence";
    return std::nullopt;
  }
  return pem;
}
}  // namespace

int verify_callback(int preverify_ok, void* raw) {
  auto* ctx = static_cast<X509_STORE_CTX*>(raw);
  const uint64_t seq_id = SEQUENCE_COUNTER.fetch_add(1);
  const bool ok = preverify_ok != 0;
  const char* op = "verify_callback";
  if (X509* cert = X509_STORE_CTX_get_current_cert(ctx)) {
    const int err = X509_STORE_CTX_get_error(ctx);
    const std::string text = X509_verify_cert_error_string(err);
    if (text == "ok") {
      if (ok) return preverify_ok;
    } else {
      std::string failure;
      if (auto pem = pem_of(cert, failure)) {
        VLOG_ERROR(kTarget)
            .field("message", "pem: " + infra::debugfmt::quoted(*pem))
            .field("op", op)
            .field("seq_id", seq_id)
            .field("preverify_ok", ok)
            .field("error", text)
            .field("error_depth", X509_STORE_CTX_get_error_depth(ctx));
      } else {
        VLOG_ERROR(kTarget).field("message", failure).field("op", op).field("seq_id", seq_id).field("preverify_ok", ok);
      }
    }
  } else {
    VLOG_ERROR(kTarget).field("message", "no current certificate.").field("op", op).field("seq_id", seq_id).field(
        "preverify_ok", ok);
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  if (!chain) {
    VLOG_ERROR(kTarget).field("message", "there's no valid chain").field("op", "verify_callback_chain").field(
        "seq_id", seq_id).field("preverify_ok", ok);
    return preverify_ok;
  }
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (!c) break;
    std::string failure;
    if (auto pem = pem_of(c, failure)) {
      VLOG_INFO(kTarget)
          .field("message", "pem: " + infra::debugfmt::quoted(*pem))
          .field("op", "verify_callback_chain")
          .field("seq_id", seq_id)
          .field("preverify_ok", ok)
          .field("depth", i);
    } else {
      VLOG_ERROR(kTarget).field("message", failure).field("op", op).field("seq_id", seq_id).field("preverify_ok", ok);
    }
  }
  return preverify_ok;
}

namespace {
int verify_trampoline(int ok, X509_STORE_CTX* ctx) { return verify_callback(ok, ctx); }
}  // namespace

asio::awaitable<infra::Expected<std::shared_ptr<QnStream>, error::Error>> QnStream::connect(
    std::string host, uint16_t port, const StreamOptions& opts, std::shared_ptr<asio::ssl::context> ctx,
    uint64_t req_id) {
  auto tcp = co_await connect_tcp(host + ":" + std::to_string(port), opts, req_id);
  if (!tcp) co_return unexpected(std::move(tcp).error());

  ERR_clear_error();
  auto tls = std::make_unique<TlsStream>(std::move(*tcp), *ctx);
  SSL* ssl = tls->native_handle();
  if (opts.ssl_insecure) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, &verify_trampoline);
  }
  static const unsigned char kAlpnH2[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const unsigned char* alpn = opts.http1_only ? kAlpnH2 + 3 : kAlpnH2;
  const unsigned alpn_len = opts.http1_only ? 9 : 12;
  if (SSL_set_alpn_protos(ssl, alpn, alpn_len) != 0) co_return unexpected(error::Error(ssl::ErrorStack::get()));
  // An IPv6 literal may come bracketed from the URI; SNI and the check use the bare text.
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const auto ip = infra::net::IpAddr::parse(bare);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool set_ok;
  if (ip) {
    set_ok = X509_VERIFY_PARAM_set1_ip(param, ip->bytes().data(), ip->is_v4() ? 4 : 16) == 1;
  } else {
    set_ok = SSL_set_tlsext_host_name(ssl, bare.c_str()) == 1 && X509_VERIFY_PARAM_set1_host(param, bare.c_str(), 0) == 1;
  }
  if (!set_ok) co_return unexpected(error::Error(ssl::ErrorStack::get()));

  boost::system::error_code ec;
  co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    error::Error e = tls_err(ec);
    VLOG_ERROR(kTarget)
        .field("message", "connect error: " + e.ssl()->debug() + ", ssl_version: " + infra::debugfmt::quoted(SSL_get_version(ssl)))
        .field("op", "connect_tls")
        .field("req_id", req_id);
    co_return unexpected(std::move(e));
  }
  const unsigned char* sel = nullptr;
  unsigned sel_len = 0;
  SSL_get0_alpn_selected(ssl, &sel, &sel_len);
  std::string selected = sel ? std::string(reinterpret_cast<const char*>(sel), sel_len) : std::string();
  if (!opts.http1_only && selected != "h2") {
    std::optional<std::string> issuer;
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char buf[512];
      X509_NAME_oneline(X509_get_issuer_name(peer), buf, sizeof buf);
      issuer = buf;
      X509_free(peer);
    }
    boost::system::error_code pec;
    const auto rep = tls->lowest_layer().remote_endpoint(pec);
    VLOG_WARN(kTarget)
        .field("op", "connect_tls")
        .field("req_id", req_id)
        .field("status", "peer did not select h2")
        .field("host", host)
        .field("alpn", sel ? std::optional<std::string>(selected) : std::nullopt)
        .field("tls", std::string(SSL_get_version(ssl)))
        .field("issuer", issuer)
        .field("peer", pec ? pec.message() : rep.address().to_string() + ":" + std::to_string(rep.port()));
  }
  co_return std::make_shared<QnStream>(std::move(ctx), std::move(tls), opts.limiter, opts.http1_only,
                                       std::move(selected));
}

asio::awaitable<infra::Expected<size_t, error::Error>> QnStream::read_some(asio::mutable_buffer b) {
  boost::system::error_code ec;
  const size_t n = co_await tls_->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(tls_err(ec));
  co_return n;
}

asio::awaitable<infra::Expected<size_t, error::Error>> QnStream::write_some(asio::const_buffer b) {
  if (pending_) {
    if (infra::clock::now() < *pending_) co_await infra::sync::sleep_until(*pending_);
    pending_.reset();
  }
  boost::system::error_code ec;
  const size_t n = co_await tls_->async_write_some(b, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(tls_err(ec));
  if (n > 0) {
    const auto wait = limiter_.charge(n);
    if (wait > std::chrono::nanoseconds::zero()) pending_ = infra::clock::now() + wait;
  }
  co_return n;
}

namespace {
asio::awaitable<bool> tls_shutdown(QnStream::TlsStream& tls) {
  boost::system::error_code ec;
  co_await tls.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  co_return true;
}
}  // namespace

asio::awaitable<void> QnStream::shutdown() {
  // Our close_notify goes out at once; a peer that never answers with its own only
  // holds us for the bound.
  co_await detail::with_timeout(tls_shutdown(*tls_), kShutdownWait);
  boost::system::error_code ec;
  tls_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace qnconnector::conn
