#include "qnconnector/connector.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>


#include <cstdlib>
#include <fstream>
#include <sstream>

#include "infra/logger.h"
#include "qnconnector/timeout.h"
#include "unicode/unicode.h"

namespace qnconnector {

std::atomic<uint64_t> REQ_ID_COUNTER{0};

namespace connector {

namespace asio = boost::asio;
using infra::unexpected;

namespace {
constexpr const char* kTarget = "qnconnector::connector";
constexpr const char* kCipherList = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Adds the certificates of LU_SSL_CERT_FILE to the store; every failure only warns.
void add_extra_certs(SSL_CTX* ctx) {
  const char* op = "build";
  const char* env = std::getenv("LU_SSL_CERT_FILE");
  if (!env || !unicode::is_valid_utf8(env)) {
    VLOG_WARN(kTarget).field("op", op).field("status", "LU_SSL_CERT_FILE not set, using SSL_CERT_FILE");
    return;
  }
  const std::string path = env;
  VLOG_DEBUG(kTarget).field("op", op).field("LU_SSL_CERT_FILE", path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (!in || !unicode::is_valid_utf8(text)) {
    VLOG_WARN(kTarget).field("op", op).field("status", "failed to read, skipping").field("LU_SSL_CERT_FILE", path).field(
        "error", std::string(in ? "stream did not contain valid UTF-8" : "No such file or readable file"));
    return;
  }
  // The whole file parses or nothing is added.
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  ERR_clear_error();
  for (;;) {
    X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (c) {
      certs.push_back(c);
      continue;
    }
    const unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      break;
    }
    const std::string err = ssl::ErrorStack::get().debug();
    for (X509* x : certs) X509_free(x);
    certs.clear();
    BIO_free(bio);
    VLOG_WARN(kTarget).field("op", op).field("status", "failed to parse, skipping").field("LU_SSL_CERT_FILE", path).field(
        "error", err);
    return;
  }
  BIO_free(bio);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* c : certs) {
    if (X509_STORE_add_cert(store, c) != 1) {
      const std::string err = ssl::ErrorStack::get().debug();
      if (err.find("cert already in hash table") == std::string::npos) {
        VLOG_WARN(kTarget)
            .field("op", op)
            .field("status", "failed to add certificate to store, skipping")
            .field("LU_SSL_CERT_FILE", path)
            .field("error", err);
      }
    }
    X509_free(c);
  }
}
}  // namespace

infra::Expected<QnConnector, error::Error> Builder::build() const {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return unexpected(error::Error(ssl::ErrorStack::get()));
  const auto fail = [&] {
    SSL_CTX_free(ctx);
    return unexpected(error::Error(ssl::ErrorStack::get()));
  };
  SSL_CTX_set_options(ctx, 0x82020050);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY |
                            SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail();
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return fail();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  add_extra_certs(ctx);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  // asio's context takes over this reference; streams hold their own through SSL_new.
  return QnConnector(options, std::make_shared<asio::ssl::context>(ctx));
}

infra::Expected<std::pair<std::string, uint16_t>, error::Error> host_port_of(const std::string& uri) {
  std::string rest = uri;
  if (const auto s = rest.find("://"); s != std::string::npos) rest = rest.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host = rest;
  std::optional<uint64_t> port = 443;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return unexpected(error::Error::invalid_target(uri));
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return unexpected(error::Error::invalid_target(uri));
      port = infra::net::parse_decimal(rest.substr(close + 2), 65535);
    }
  } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = infra::net::parse_decimal(rest.substr(colon + 1), 65535);
  }
  if (host.empty() || host == "[]" || !port || host.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
    return unexpected(error::Error::invalid_target(uri));
  return std::make_pair(host, static_cast<uint16_t>(*port));
}

asio::awaitable<infra::Expected<std::shared_ptr<conn::QnStream>, error::Error>> QnConnector::call(std::string uri) const {
  conn::StreamOptions opts = opts_;
  auto ctx = ctx_;
  const uint64_t req_id = REQ_ID_COUNTER.fetch_add(1);
  auto hp = host_port_of(uri);
  if (!hp) co_return unexpected(std::move(hp).error());
  auto [host, port] = *hp;
  VLOG_DEBUG(kTarget).field("op", "new_connection").field("req_id", req_id).field("host", host).field("port", port).field(
      "connect_timeout", opts.connect_timeout);
  if (opts.connect_timeout == 0) co_return co_await conn::QnStream::connect(host, port, opts, ctx, req_id);
  auto r = co_await detail::with_timeout(conn::QnStream::connect(host, port, opts, ctx, req_id),
                                        detail::millis(opts.connect_timeout));
  if (r) co_return std::move(*r);
  VLOG_ERROR(kTarget)
      .field("op", "new_connection")
      .field("req_id", req_id)
      .field("status", "connect_timeout")
      .field("host", host)
      .field("port", port)
      .field("connect_timeout", opts.connect_timeout)
      .field("error", error::Elapsed{});
  co_return unexpected(error::Error::timeout());
}

}  // namespace connector
}  // namespace qnconnector
