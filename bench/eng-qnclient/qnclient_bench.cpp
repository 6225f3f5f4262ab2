// The HTTP client against the Node peer (testing/h2peer over TLS), each run beside
// libcurl's multi interface on the same peer, CA and runtime host. One source, built
// twice: eng_qnclient_bench speaks HTTP/1.1, eng_qnclient_h2_bench (VELMAR_QNCLIENT_H2=1)
// HTTP/2; they differ only where kH2 is read.
//   BM_Get_*: 1,000 concurrent 1 KiB GETs.
//     HTTP/1.1: the client with the data settings (500 slots, HTTP/1.1 only), libcurl with
//     up to 500 connections. A slot is held until the response head, not the body, so the
//     client may open more connections than it has slots.
//     HTTP/2: the client with the meta settings (230 slots, HTTP/2 offered), libcurl
//     multiplexing at most 230 transfers on one connection; the peer's stream and
//     connection windows enlarged to 16 MiB, the same for both clients.
//   BM_Put_*: PUTs of 8 MiB bodies to the peer's discarding sink, 32 in flight
//     (HTTP/1.1) or 8 over one connection (HTTP/2).
//   Counters: req_per_s or MBps, connections (opened at the peer during the run), closed
//   (HTTP/1.1, during the run), peer_cpu_s, own_cpu_s (this process, all threads).
// Every response is checked (status, length, bytes); a wrong one fails the run.
// After the runs the ratios client/libcurl are printed (goal >= 1).
// Sizes for a quick run: QNCLIENT_BENCH_GETS (default 1000), QNCLIENT_BENCH_PUT_MIB
// (default 2048, rounded down to whole bodies).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "h2peer.h"
#include "infra/runtime.h"
#include "qnconnector/client/client.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qnconnector::client::Body;
using qnconnector::client::Client;
using qnconnector::client::RequestBuilder;

constexpr bool kH2 = VELMAR_QNCLIENT_H2 != 0;
constexpr size_t kGetSize = 1024;
constexpr size_t kGetSlots = kH2 ? 230 : 500;
constexpr size_t kPutBody = 8u << 20;
constexpr size_t kPutInFlight = kH2 ? 8 : 32;
constexpr const char* kPeerWindow = "16777216";
constexpr auto kRunLimit = std::chrono::minutes(10);  // a hang ends the run instead of the machine's patience

uint64_t env_or(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : dflt;
}
uint64_t get_count() { return env_or("QNCLIENT_BENCH_GETS", 1000); }
uint64_t put_count() { return env_or("QNCLIENT_BENCH_PUT_MIB", 2048) * (1u << 20) / kPutBody; }

// Figures of each run by name, for the ratios printed at the end.
std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

const infra::runtime::SpannedRuntime& rt() {
  static auto r = infra::runtime::get_runtime(4, 8, {}).value();
  return r;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return s;
}

// The per-run CA and one peer of the protocol, removed at exit.
struct Env {
  fs::path dir;
  std::unique_ptr<testpeer::H2Peer> peer;
  std::string ca;
  Env() {
    char tmpl[] = "/tmp/velmar-bench-ca-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string cmd =
        "bash " + std::string(VELMAR_SOURCE_DIR) + "/testing/test-ca.sh init " + dir.string() + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    ca = (dir / "ca.pem").string();
    ::setenv("LU_SSL_CERT_FILE", ca.c_str(), 1);
    peer = std::make_unique<testpeer::H2Peer>(VELMAR_SOURCE_DIR, (dir / "localhost-chain.pem").string(),
                                              (dir / "localhost.key").string(), kH2 ? "h2" : "h1", "127.0.0.1",
                                              kH2 ? std::vector<std::string>{"--window", kPeerWindow}
                                                  : std::vector<std::string>{});
  }
  ~Env() {
    peer.reset();
    fs::remove_all(dir);
  }
};
Env& env() {
  static Env e;
  return e;
}

double own_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Peer counters and this process's CPU time (all threads) around one run.
struct PeerWindow {
  double cpu0;
  double own0;
  PeerWindow() {
    env().peer->reset();
    cpu0 = env().peer->stats()["cpu_us"].get<double>();
    own0 = own_cpu_s();
  }
  void report(benchmark::State& st, const std::string& name) const {
    st.counters["own_cpu_s"] = own_cpu_s() - own0;
    const auto s = env().peer->stats();
    st.counters["connections"] = s["connections"].get<double>();
    if (!kH2) st.counters["closed"] = s["closed"].get<double>();  // during the run, either side
    st.counters["peer_cpu_s"] = (s["cpu_us"].get<double>() - cpu0) / 1e6;
    results()[name + ".connections"] = s["connections"].get<double>();
  }
};

// Runs `n` tasks made by `make(i)` on the runtime at once and waits for all of them;
// returns how many failed.
template <class F>
uint64_t run_all(uint64_t n, F make) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  auto left = std::make_shared<std::atomic<uint64_t>>(n);
  auto failed = std::make_shared<std::atomic<uint64_t>>(0);
  if (n == 0) return 0;
  for (uint64_t i = 0; i < n; ++i) {
    asio::co_spawn(rt().executor(), make(i), [done, left, failed](std::exception_ptr e, bool ok) {
      if (e || !ok) failed->fetch_add(1);
      if (left->fetch_sub(1) == 1) done->set_value();
    });
  }
  if (fut.wait_for(kRunLimit) != std::future_status::ready) {
    std::fprintf(stderr, "run did not finish in time: %llu of %llu left\n",
                 static_cast<unsigned long long>(left->load()), static_cast<unsigned long long>(n));
    std::abort();
  }
  return failed->load();
}

// HTTP/2: the meta settings (230 slots, 230 idle, 90 s, HTTP/2 offered).
// HTTP/1.1: the data settings (500 slots, HTTP/1.1 only).
Client bench_client() {
  auto b = Client::builder();
  b.max_concurrent_requests = kGetSlots;
  if (kH2) {
    b.pool_max_idle_per_host = kGetSlots;
    b.pool_idle_timeout = 90000;
  } else {
    b.http1_only = true;
  }
  return std::move(b.build(std::nullopt).value());
}

asio::awaitable<bool> client_get(const Client& c, std::string uri, const std::string& want) {
  auto req = RequestBuilder("GET", uri).build();
  if (!req) co_return false;
  auto r = co_await c.request(std::move(*req));
  if (!r || r->status != 200) co_return false;
  auto b = co_await c.fetch_body(std::move(r->body));
  co_return b && b->text() == want;
}

void BM_Get_QnClient(benchmark::State& st) {
  const uint64_t n = get_count();
  const std::string uri = env().peer->url("/size/" + std::to_string(kGetSize));
  const std::string want = pattern(kGetSize);
  for (auto _ : st) {
    st.PauseTiming();
    PeerWindow w;
    auto c = std::make_shared<Client>(bench_client());
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t failed =
        run_all(n, [&](uint64_t) -> asio::awaitable<bool> { return client_get(*c, uri, want); });
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    st.PauseTiming();
    if (failed) st.SkipWithError((std::to_string(failed) + " GETs failed").c_str());
    st.counters["req_per_s"] = static_cast<double>(n) / d.count();
    results()["get.client"] = static_cast<double>(n) / d.count();
    w.report(st, "get.client");
    c.reset();
    st.ResumeTiming();
  }
}

// libcurl side -----------------------------------------------------------------------

struct Easy {
  CURL* h = nullptr;
  std::string got;
  const std::string* upload = nullptr;
  size_t sent = 0;
};

size_t on_write(char* p, size_t, size_t n, void* user) {
  static_cast<Easy*>(user)->got.append(p, n);
  return n;
}
size_t on_read(char* p, size_t size, size_t n, void* user) {
  auto* e = static_cast<Easy*>(user);
  const size_t k = std::min(size * n, e->upload->size() - e->sent);
  std::memcpy(p, e->upload->data() + e->sent, k);
  e->sent += k;
  return k;
}

// One multi handle with a shared TLS session and DNS cache, as a libcurl program would
// set it up; `max_conns` limits the connections, the rest of the handles queue.
struct Multi {
  CURLM* m = curl_multi_init();
  CURLSH* share = curl_share_init();
  std::vector<std::unique_ptr<Easy>> easies;
  size_t in_flight;
  // HTTP/2: multiplexing on one connection, `limit` transfers at most at a time.
  // HTTP/1.1: `limit` connections at most; every handle is added at once and the rest queue.
  explicit Multi(size_t limit) : in_flight(kH2 ? limit : SIZE_MAX) {
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (kH2) {
      curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(limit));
    } else {
      curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(limit));
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(limit));
    }
  }
  ~Multi() {
    for (auto& e : easies) {
      curl_multi_remove_handle(m, e->h);
      curl_easy_cleanup(e->h);
    }
    curl_multi_cleanup(m);
    curl_share_cleanup(share);
  }
  Easy& add(const std::string& url, curl_slist* headers) {
    auto e = std::make_unique<Easy>();
    e->h = curl_easy_init();
    curl_easy_setopt(e->h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e->h, CURLOPT_SHARE, share);
    curl_easy_setopt(e->h, CURLOPT_CAINFO, env().ca.c_str());
    if (kH2) {
      curl_easy_setopt(e->h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      curl_easy_setopt(e->h, CURLOPT_PIPEWAIT, 1L);
    } else {
      curl_easy_setopt(e->h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    }
    curl_easy_setopt(e->h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e->h, CURLOPT_WRITEDATA, e.get());
    curl_easy_setopt(e->h, CURLOPT_NOSIGNAL, 1L);
    if (headers) curl_easy_setopt(e->h, CURLOPT_HTTPHEADER, headers);
    easies.push_back(std::move(e));
    return *easies.back();
  }
  // Runs every handle to the end; returns how many failed `check`.
  template <class Check>
  uint64_t run(Check check) {
    size_t added = 0;
    for (; added < easies.size() && added < in_flight; ++added) curl_multi_add_handle(m, easies[added]->h);
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    uint64_t failed = 0;
    int running = 1;
    while (running || added < easies.size()) {
      if (curl_multi_perform(m, &running) != CURLM_OK) std::abort();
      int q = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &q)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Easy* e = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &e);
        long code = 0;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
        long version = 0;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_HTTP_VERSION, &version);
        if (msg->data.result != CURLE_OK || code != 200 || (kH2 && version != CURL_HTTP_VERSION_2_0) || !check(*e)) ++failed;
        if (added < easies.size()) {
          curl_multi_add_handle(m, easies[added++]->h);
          running = 1;
        }
      }
      if (running) curl_multi_poll(m, nullptr, 0, 100, nullptr);
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "libcurl run did not finish in time\n");
        std::abort();
      }
    }
    return failed;
  }
};

void set_private(Easy& e) { curl_easy_setopt(e.h, CURLOPT_PRIVATE, &e); }

void BM_Get_Curl(benchmark::State& st) {
  const uint64_t n = get_count();
  const std::string uri = env().peer->url("/size/" + std::to_string(kGetSize));
  const std::string want = pattern(kGetSize);
  for (auto _ : st) {
    st.PauseTiming();
    PeerWindow w;
    auto multi = std::make_unique<Multi>(kGetSlots);
    for (uint64_t i = 0; i < n; ++i) set_private(multi->add(uri, nullptr));
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t failed = multi->run([&](const Easy& e) { return e.got == want; });
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    st.PauseTiming();
    if (failed) st.SkipWithError((std::to_string(failed) + " GETs failed").c_str());
    st.counters["req_per_s"] = static_cast<double>(n) / d.count();
    results()["get.curl"] = static_cast<double>(n) / d.count();
    w.report(st, "get.curl");
    multi.reset();
    st.ResumeTiming();
  }
}

// PUTs ---------------------------------------------------------------------------------

std::string sink_answer() { return "{\"bytes\":" + std::to_string(kPutBody) + "}"; }

void BM_Put_QnClient(benchmark::State& st) {
  const uint64_t n = put_count();
  const std::string uri = env().peer->url("/sink?discard=1");
  const auto bytes = std::make_shared<const std::vector<uint8_t>>(kPutBody, uint8_t{0x5a});
  const std::string want = sink_answer();
  for (auto _ : st) {
    st.PauseTiming();
    PeerWindow w;
    auto c = std::make_shared<Client>(bench_client());
    auto next = std::make_shared<std::atomic<uint64_t>>(0);
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // kPutInFlight workers, each sending the next body until all are sent.
    const uint64_t failed = run_all(kPutInFlight, [&](uint64_t) -> asio::awaitable<bool> {
      return [](std::shared_ptr<Client> c, std::string uri, Body body, std::shared_ptr<std::atomic<uint64_t>> next,
                uint64_t n, std::string want) -> asio::awaitable<bool> {
        while (next->fetch_add(1) < n) {
          auto req = RequestBuilder("PUT", uri).body(body).build();
          if (!req) co_return false;
          auto r = co_await c->request(std::move(*req));
          if (!r || r->status != 200) co_return false;
          auto b = co_await c->fetch_body(std::move(r->body));
          if (!b || b->text() != want) co_return false;
        }
        co_return true;
      }(c, uri, Body::shared(bytes), next, n, want);
    });
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    st.PauseTiming();
    if (failed) st.SkipWithError((std::to_string(failed) + " PUT workers failed").c_str());
    const double mbps = static_cast<double>(n * kPutBody) / d.count() / 1e6;
    st.counters["MBps"] = mbps;
    results()["put.client"] = mbps;
    w.report(st, "put.client");
    c.reset();
    st.ResumeTiming();
  }
}

void BM_Put_Curl(benchmark::State& st) {
  const uint64_t n = put_count();
  const std::string uri = env().peer->url("/sink?discard=1");
  const std::string bytes(kPutBody, '\x5a');
  const std::string want = sink_answer();
  // No "Expect: 100-continue" round trip: our client does not wait for one either.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (auto _ : st) {
    st.PauseTiming();
    PeerWindow w;
    auto multi = std::make_unique<Multi>(kPutInFlight);
    for (uint64_t i = 0; i < n; ++i) {
      Easy& e = multi->add(uri, headers);
      set_private(e);
      e.upload = &bytes;
      curl_easy_setopt(e.h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kPutBody));
      curl_easy_setopt(e.h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e.h, CURLOPT_READDATA, &e);
      curl_easy_setopt(e.h, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
    }
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t failed = multi->run([&](const Easy& e) { return e.got == want; });
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    st.PauseTiming();
    if (failed) st.SkipWithError((std::to_string(failed) + " PUTs failed").c_str());
    const double mbps = static_cast<double>(n * kPutBody) / d.count() / 1e6;
    st.counters["MBps"] = mbps;
    results()["put.curl"] = mbps;
    w.report(st, "put.curl");
    multi.reset();
    st.ResumeTiming();
  }
  curl_slist_free_all(headers);
}

BENCHMARK(BM_Get_QnClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get_Curl)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Put_QnClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Put_Curl)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_ratio(const char* what, const char* a, const char* b) {
  const auto& r = results();
  if (!r.count(a) || !r.count(b) || r.at(b) == 0) return;
  std::printf("%-34s %.3f (goal >= 1)\n", what, r.at(a) / r.at(b));
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratio("GET req/s, client / libcurl:", "get.client", "get.curl");
  print_ratio("PUT MB/s, client / libcurl:", "put.client", "put.curl");
  const auto& r = results();
  for (const char* k : {"get.client.connections", "get.curl.connections", "put.client.connections",
                        "put.curl.connections"})
    if (r.count(k)) std::printf("%-34s %.0f\n", k, r.at(k));
  curl_global_cleanup();
  return 0;
}
