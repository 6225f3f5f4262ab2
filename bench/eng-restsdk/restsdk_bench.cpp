// The REST client's layer cost against the local storage double on loopback, each run beside
// the same traffic through a bare qnconnector::client::Client::request on the same double,
// CA and runtime:
//   BM_DataPut_*: DataApi::put of 4 MiB bodies (one shared buffer, never copied) from 8
//     concurrent tasks, beside bare PUTs of the same body.      Counter: MBps.
//   BM_DataGet_*: DataApi::get of a 4 MiB object from 8 tasks, beside bare GETs. MBps.
//   BM_Refresh_*: QnApi::refresh_token round trips from 8 tasks (one session each, the new
//     token carried into the next round), beside a bare POST of the same headers and body
//     whose reply is decoded with the same reader.               Counter: rps.
// Every reply is checked; a failure fails the run. At the end the ratios layer/bare are
// printed (goals: transfers >= 0.95, refresh >= 0.9). Service calls go over h2 (the double
// offers it, the meta settings take it), transfers over HTTP/1.1. Sizes: RESTSDK_BENCH_MIB (default 1024 per transfer run),
// RESTSDK_BENCH_REFRESHES (default 4000).

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engtest/double_session.h"
#include "infra/runtime.h"
#include "qnspec/endpoints.h"
#include "restsdk/api.h"
#include "restsdk/generic.h"
#include "storage_double.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using qnconnector::client::Body;
using qnconnector::client::Client;
using qnconnector::client::RequestBuilder;

constexpr size_t kBody = 4u << 20;
constexpr int kTasks = 8;

uint64_t env_or(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : dflt;
}
uint64_t transfers() { return std::max<uint64_t>(kTasks, env_or("RESTSDK_BENCH_MIB", 1024) * (1u << 20) / kBody); }
uint64_t refreshes() { return std::max<uint64_t>(kTasks, env_or("RESTSDK_BENCH_REFRESHES", 4000)); }

std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

const infra::runtime::SpannedRuntime& rt() {
  static auto r = infra::runtime::get_runtime(4, 8, {}).value();
  return r;
}

struct Env {
  fs::path dir;
  std::unique_ptr<doubles::StorageDouble> d;
  std::unique_ptr<restsdk::api::QnApi> qn;
  std::unique_ptr<restsdk::api::DataApi> data;
  std::shared_ptr<Client> bare_data;  // the data settings, outside any handle
  std::shared_ptr<Client> bare_meta;  // the meta settings
  Body body;
  std::string put_urls[kTasks];
  std::string get_url;

  Env() {
    char tmpl[] = "/tmp/velmar-restsdk-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    d = std::make_unique<doubles::StorageDouble>(dir.string(), 0);
    ::setenv("LU_SSL_CERT_FILE", d->CaFile().c_str(), 1);
    auto p = restsdk::restclient::RestClientParams::default_();
    qn = std::make_unique<restsdk::api::QnApi>(std::move(restsdk::restclient::RestClient::new_(d->ServiceHost(), p).value()));
    data = std::make_unique<restsdk::api::DataApi>(std::move(restsdk::api::QnApi::new_s3_api(p).value()));
    bare_data = data->client().pool().builder().build_multiple(std::nullopt).value().front();
    bare_meta = qn->client().pool().builder().build_multiple(std::nullopt).value().front();
    std::string bytes(kBody, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
    body = Body::from_string(std::move(bytes));
    for (int i = 0; i < kTasks; ++i) put_urls[i] = mint("PUT", "bench/put" + std::to_string(i));
    // The object every GET reads.
    std::promise<bool> ok;
    auto f = ok.get_future();
    qnspec::objstart::PutUrl pu;
    pu.url = qnspec::SecretString(mint("PUT", "bench/get"));
    asio::co_spawn(rt().executor(), data->put(pu, body), [&ok](std::exception_ptr e, auto r) { ok.set_value(!e && r.has_value()); });
    if (!f.get()) std::abort();
    get_url = mint("GET", "bench/get");
  }
  ~Env() {
    qn.reset();
    data.reset();
    bare_data.reset();
    bare_meta.reset();
    d.reset();
    fs::remove_all(dir);
  }
  std::string mint(const std::string& method, const std::string& key) const {
    auto r = d->Control("POST", "/urls", json{{"style", "s3"}, {"method", method}, {"key", key}, {"expiresIn", 36000}}.dump());
    return json::parse(r.body)["url"];
  }
  qnspec::session::Session session() const {
    const json s = json::parse(d->Control("POST", "/sessions", R"({"type":1,"storageId":7,"csetId":12})").body);
    return engtest::to_session(s);
  }
};
Env& env() {
  static Env e;
  return e;
}

// Runs kTasks tasks, task i doing `per(i)` rounds of `round(i)`; false when any round failed.
template <class F>
bool run_tasks(uint64_t total, F round) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  auto left = std::make_shared<std::atomic<int>>(kTasks);
  auto failed = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kTasks; ++i) {
    const uint64_t n = total / kTasks + (static_cast<uint64_t>(i) < total % kTasks ? 1 : 0);
    asio::co_spawn(rt().executor(), round(i, n), [done, left, failed](std::exception_ptr e, bool ok) {
      if (e || !ok) failed->fetch_add(1);
      if (left->fetch_sub(1) == 1) done->set_value();
    });
  }
  fut.get();
  return failed->load() == 0;
}

void finish(benchmark::State& st, const std::string& name, double value, const char* unit) {
  st.counters[unit] = value;
  results()[name] = value;
}

template <class F>
void transfer_run(benchmark::State& st, const std::string& name, F round) {
  const uint64_t n = transfers();
  double secs = 0;
  // Connections opened and the double warmed outside the timed part.
  if (!run_tasks(kTasks, round)) {
    st.SkipWithError("a warm-up transfer failed");
    return;
  }
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_tasks(n, round)) {
      st.SkipWithError("a transfer failed");
      return;
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  finish(st, name, static_cast<double>(n * kBody) * static_cast<double>(st.iterations()) / secs / 1e6, "MBps");
}

void BM_DataPut_Layer(benchmark::State& st) {
  Env& e = env();
  transfer_run(st, "put.layer", [&e](int i, uint64_t n) -> asio::awaitable<bool> {
    qnspec::objstart::PutUrl pu;
    pu.url = qnspec::SecretString(e.put_urls[i]);
    for (uint64_t k = 0; k < n; ++k) {
      auto op = e.data->put(pu, e.body);
      auto r = co_await std::move(op);
      if (!r) co_return false;
    }
    co_return true;
  });
}

void BM_DataPut_Bare(benchmark::State& st) {
  Env& e = env();
  transfer_run(st, "put.bare", [&e](int i, uint64_t n) -> asio::awaitable<bool> {
    for (uint64_t k = 0; k < n; ++k) {
      RequestBuilder b("PUT", e.put_urls[i]);
      b.header("Content-Length", std::to_string(e.body.size()));
      b.body(e.body);
      auto req = b.build();
      if (!req) co_return false;
      auto op = e.bare_data->request(std::move(*req));
      auto rsp = co_await std::move(op);
      if (!rsp || rsp->status != 200) co_return false;
      auto read = e.bare_data->fetch_body(std::move(rsp->body));
      auto got = co_await std::move(read);
      if (!got || !rsp->headers.get("etag")) co_return false;
    }
    co_return true;
  });
}

void BM_DataGet_Layer(benchmark::State& st) {
  Env& e = env();
  transfer_run(st, "get.layer", [&e](int, uint64_t n) -> asio::awaitable<bool> {
    qnspec::restore_spec::DownloadInfo info;
    info.url = qnspec::SecretString(e.get_url);
    for (uint64_t k = 0; k < n; ++k) {
      auto op = e.data->get(info);
      auto r = co_await std::move(op);
      if (!r || r->size() != kBody) co_return false;
    }
    co_return true;
  });
}

void BM_DataGet_Bare(benchmark::State& st) {
  Env& e = env();
  transfer_run(st, "get.bare", [&e](int, uint64_t n) -> asio::awaitable<bool> {
    for (uint64_t k = 0; k < n; ++k) {
      RequestBuilder b("GET", e.get_url);
      b.header("Content-Type", "application/octet-stream");
      auto req = b.build();
      if (!req) co_return false;
      auto op = e.bare_data->request(std::move(*req));
      auto rsp = co_await std::move(op);
      if (!rsp || rsp->status != 200) co_return false;
      auto read = e.bare_data->fetch_body(std::move(rsp->body));
      auto got = co_await std::move(read);
      if (!got || got->size() != kBody) co_return false;
    }
    co_return true;
  });
}

template <class F>
void refresh_run(benchmark::State& st, const std::string& name, F round) {
  const uint64_t n = refreshes();
  double secs = 0;
  if (!run_tasks(kTasks * 4, round)) {
    st.SkipWithError("a warm-up refresh failed");
    return;
  }
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_tasks(n, round)) {
      st.SkipWithError("a refresh failed");
      return;
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  finish(st, name, static_cast<double>(n) * static_cast<double>(st.iterations()) / secs, "rps");
}

void BM_Refresh_Layer(benchmark::State& st) {
  Env& e = env();
  refresh_run(st, "refresh.layer", [&e](int, uint64_t n) -> asio::awaitable<bool> {
    auto s = e.session();
    const qnspec::session::RefreshTokenReq req{""};
    for (uint64_t k = 0; k < n; ++k) {
      auto op = e.qn->refresh_token(s, req);
      auto r = co_await std::move(op);
      if (!r) co_return false;
      s.refresh_token = r->refresh_token;
    }
    co_return true;
  });
}

void BM_Refresh_Bare(benchmark::State& st) {
  Env& e = env();
  refresh_run(st, "refresh.bare", [&e](int, uint64_t n) -> asio::awaitable<bool> {
    auto s = e.session();
    const std::string url = qnspec::session::refresh_url(e.d->ServiceHost(), s.session_id);
    const std::string body = "\x81\xa8tenantID\xa0";
    for (uint64_t k = 0; k < n; ++k) {
      RequestBuilder b("POST", url);
      b.header("Content-Type", "application/msgpack");
      b.header("Accept", "application/msgpack");
      b.header("X-Kzt-Refreshtoken-Jwt", s.refresh_token.expose());
      b.body(Body::from_string(body));
      auto req = b.build();
      if (!req) co_return false;
      auto op = e.bare_meta->request(std::move(*req));
      auto rsp = co_await std::move(op);
      if (!rsp || rsp->status != 200) co_return false;
      auto read = e.bare_meta->fetch_body(std::move(rsp->body));
      auto got = co_await std::move(read);
      if (!got) co_return false;
      auto r = qnspec::session::RefreshTokenRsp::read_msgpack(got->text());
      if (!r) co_return false;
      s.refresh_token = r.value().refresh_token;
    }
    co_return true;
  });
}

BENCHMARK(BM_DataPut_Layer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataPut_Bare)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataGet_Layer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataGet_Bare)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh_Layer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh_Bare)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = results();
  auto ratio = [&r](const char* what, const std::string& a, const std::string& b, double goal) {
    if (!r.count(a) || !r.count(b) || r[b] == 0) return;
    std::printf("%s layer/bare: %.3f (goal >= %.2f)\n", what, r[a] / r[b], goal);
  };
  ratio("DataApi::put 4 MiB x8", "put.layer", "put.bare", 0.95);
  ratio("DataApi::get 4 MiB x8", "get.layer", "get.bare", 0.95);
  ratio("refresh_token x8 (h2)", "refresh.layer", "refresh.bare", 0.9);
  return 0;
}
