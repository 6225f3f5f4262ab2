// The connector against the in-process TLS sink, each beside the plain Asio form:
//   BM_Connect_QnConnector vs BM_Connect_PlainAsio: connections per second (items_per_second),
//     the same SSL_CTX, the same verification and ALPN offer; goal >= 0.9.
//   BM_Write_QnStream vs BM_Write_RawSslStream: bulk writes with the infinite limiter
//     (bytes_per_second); goal >= 0.95.
//   BM_FourStreamsSharingLimit: four streams of one client under L = 100 MB/s; the
//     ratio_to_L counter is the achieved rate over L; goal within 5 %.
// Certificates come from a per-run CA (testing/test-ca.sh) in a folder removed at exit.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "infra/runtime.h"
#include "qnconnector/connector.h"
#include "tls_echo.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using qnconnector::connector::Builder;
using qnconnector::connector::QnConnector;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kBulkBytes = 64ull << 20;   // per iteration of the bulk writes
constexpr uint64_t kLimit = 100'000'000;       // L for the shared-limit run, bytes/s
constexpr uint64_t kPerStream = 50'000'000;    // four of them: about 2 s at L

const infra::runtime::SpannedRuntime& rt() {
  static auto r = infra::runtime::get_runtime(4, 8, {}).value();
  return r;
}

template <class T>
T block_on(asio::awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt().executor(), std::move(aw), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

// The per-run CA, one sink server and a connector trusting the CA.
struct Peer {
  fs::path dir;
  std::unique_ptr<testpeer::TlsEcho> sink;
  std::string uri;
  Peer() {
    char tmpl[] = "/tmp/velmar-bench-ca-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string cmd =
        "bash " + std::string(VELMAR_SOURCE_DIR) + "/testing/test-ca.sh init " + dir.string() + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    ::setenv("LU_SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    sink = std::make_unique<testpeer::TlsEcho>((dir / "localhost-chain.pem").string(), (dir / "localhost.key").string(),
                                               "h2", "127.0.0.1", testpeer::TlsEcho::Mode::Sink);
    uri = "https://127.0.0.1:" + std::to_string(sink->port()) + "/";
  }
  ~Peer() {
    sink.reset();
    fs::remove_all(dir);
  }
};
Peer& peer() {
  static Peer p;
  return p;
}

QnConnector connector(uint64_t connect_timeout, uint64_t rate = 0) {
  Builder b;
  b.options.connect_timeout = connect_timeout;
  b.options.limiter.set_rate(rate);
  return b.build().value();
}

// What the connector does for 127.0.0.1, written plainly: connect, then the handshake
// with peer verification, the IP check and the same ALPN offer.
asio::awaitable<std::unique_ptr<TlsStream>> plain_connect(std::shared_ptr<asio::ssl::context> ctx, uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  auto tls = std::make_unique<TlsStream>(std::move(s), *ctx);
  SSL* ssl = tls->native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  const unsigned char ip[4] = {127, 0, 0, 1};
  X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), ip, 4);
  co_await tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return tls;
}

void BM_Connect_QnConnector(benchmark::State& st) {
  auto& p = peer();
  const auto c = connector(static_cast<uint64_t>(st.range(0)));
  for (auto _ : st) {
    auto s = block_on(c.call(p.uri));
    if (!s) st.SkipWithError(s.error().debug().c_str());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_Connect_PlainAsio(benchmark::State& st) {
  auto& p = peer();
  const auto ctx = connector(0).ssl_context();
  const uint16_t port = p.sink->port();
  for (auto _ : st) {
    auto s = block_on([](std::shared_ptr<asio::ssl::context> ctx, uint16_t port) -> asio::awaitable<bool> {
      auto tls = co_await plain_connect(ctx, port);
      co_return tls != nullptr;
    }(ctx, port));
    benchmark::DoNotOptimize(s);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_Write_QnStream(benchmark::State& st) {
  auto& p = peer();
  auto s = block_on(connector(0).call(p.uri)).value();
  const std::string chunk(kChunk, 'q');
  for (auto _ : st) {
    const bool ok = block_on([](std::shared_ptr<qnconnector::conn::QnStream> s, const std::string& chunk)
                                 -> asio::awaitable<bool> {
      for (uint64_t sent = 0; sent < kBulkBytes;) {
        auto n = co_await s->write_some(asio::buffer(chunk));
        if (!n) co_return false;
        sent += *n;
      }
      co_return true;
    }(s, chunk));
    if (!ok) st.SkipWithError("write failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBulkBytes));
}

void BM_Write_RawSslStream(benchmark::State& st) {
  auto& p = peer();
  std::shared_ptr<TlsStream> tls = block_on(plain_connect(connector(0).ssl_context(), p.sink->port()));
  const std::string chunk(kChunk, 'r');
  for (auto _ : st) {
    const bool ok = block_on([](std::shared_ptr<TlsStream> tls, const std::string& chunk) -> asio::awaitable<bool> {
      for (uint64_t sent = 0; sent < kBulkBytes;) {
        boost::system::error_code ec;
        sent += co_await tls->async_write_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      co_return true;
    }(tls, chunk));
    if (!ok) st.SkipWithError("write failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBulkBytes));
}

asio::awaitable<bool> write_n(std::shared_ptr<qnconnector::conn::QnStream> s, uint64_t total) {
  const std::string chunk(kChunk, 'l');
  for (uint64_t sent = 0; sent < total;) {
    auto n = co_await s->write_some(asio::buffer(chunk.data(), std::min<uint64_t>(chunk.size(), total - sent)));
    if (!n) co_return false;
    sent += *n;
  }
  co_return true;
}

void BM_FourStreamsSharingLimit(benchmark::State& st) {
  auto& p = peer();
  const auto c = connector(0, kLimit);
  std::vector<std::shared_ptr<qnconnector::conn::QnStream>> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(block_on(c.call(p.uri)).value());
  double seconds = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<infra::runtime::JoinHandle<bool>> hs;
    for (auto& s : streams) hs.push_back(rt().spawn(write_n(s, kPerStream)));
    for (auto& h : hs) {
      auto r = block_on(h.join());
      if (!r || !*r) st.SkipWithError("write failed");
    }
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    seconds += d.count();
    // Let the last booked waits run out so the next iteration starts on a clean budget.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double bytes = static_cast<double>(st.iterations() * 4 * kPerStream);
  st.counters["achieved_MBps"] = bytes / seconds / 1e6;
  st.counters["ratio_to_L"] = bytes / seconds / static_cast<double>(kLimit);
}

BENCHMARK(BM_Connect_QnConnector)->Arg(0)->Arg(30000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Connect_PlainAsio)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Write_QnStream)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Write_RawSslStream)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FourStreamsSharingLimit)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
