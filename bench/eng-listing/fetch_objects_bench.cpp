// The rebuild's lister over a large listing from the storage-service double (pages of
// 1,000 items, 4 chunks each, a consumer that drains at once), beside a plain loop of the
// REST client's POST and decode over the same pages. Compare items_per_second of the pair
// (goal: the lister at least 0.9x the plain loop) and peak_rss_mib (flat between them).
// VELMAR_BENCH_ITEMS sets the listing's size (200000 by default).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "infra/runtime.h"
#include "qnspec/endpoints.h"
#include "restsdk/generic.h"
#include "storage_double.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/rd/params.h"
#include "syncer/rst/restore_lib/fetch_objects.h"

namespace {

namespace rs = qnspec::restore_spec;
using nlohmann::json;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<doubles::StorageDouble> dbl;
  std::shared_ptr<syncer::context::Context> ctx;
  qnspec::session::Session session;
  std::string snap;
  uint64_t items = 0;
  Fixture() = default;
  Fixture(Fixture&&) noexcept = default;
  ~Fixture() {
    if (!dbl) return;  // moved from
    dbl.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    const char* n = std::getenv("VELMAR_BENCH_ITEMS");
    x.items = n ? std::strtoull(n, nullptr, 10) : 200000;
    char tmpl[] = "/tmp/velmar-listbench-XXXXXX";
    x.dir = ::mkdtemp(tmpl);
    x.dbl = std::make_unique<doubles::StorageDouble>((x.dir / "d").string(), 0,
                                                     std::vector<std::string>{"--ca-dir", (x.dir / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", x.dbl->CaFile().c_str(), 1);
    auto ctl = [&](const std::string& m, const std::string& p, const json& b) {
      auto r = x.dbl->Control(m, p, b.dump());
      if (r.status != 200) throw std::runtime_error(p + ": " + r.body);
      return json::parse(r.body);
    };
    ctl("PUT", "/profiles/7/12", {{"pageSize", 1000}});
    x.snap = ctl("POST", "/snapshots/7/12", {{"generate", {{"count", x.items}, {"chunks", 4}, {"prefix", "/s"}}}})["id"];
    const json s = ctl("POST", "/sessions", {{"type", 2}, {"storageId", 7}, {"csetId", 12}});
    x.session.refresh_token = qnspec::SecretString(s["refreshToken"].get<std::string>());
    x.session.access_token = qnspec::SecretString(s["accessToken"].get<std::string>());
    x.session.session_id = s["id"];
    x.session.token_type = qnspec::session::TokenType::Access;
    auto rt = std::move(*infra::runtime::get_runtime(4, 8, {}));
    auto p = syncer::rd::ReadParams::new_(x.dbl->ServiceHost(), 7, 12, "", x.session, "t", 1, "endpoint");
    x.ctx = *syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                 .with_runtime(rt)
                 .with_client_factory(std::make_shared<syncer::context::RestClientFactory>())
                 .build();
    return x;
  }();
  return f;
}

template <class T>
T run(boost::asio::awaitable<T> aw) {
  std::promise<T> done;
  boost::asio::co_spawn(fixture().ctx->runtime().executor(), std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    done.set_value(std::move(v));
  });
  return done.get_future().get();
}

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

boost::asio::awaitable<uint64_t> plain_loop() {
  auto& f = fixture();
  const auto* api = *syncer::context::rest_qn_api(f.ctx->session().api());
  const auto& rc = api->client();
  uint64_t n = 0;
  std::string cookie;
  do {
    rs::ListObjectsRequest req;
    req.snapshot_id = f.snap;
    req.path = "/s";
    req.cookie = cookie;
    req.fetch_bmap = true;
    req.recurse = true;
    req.storage_id = 7;
    req.cset_id = 12;
    auto client = rc.select_client();
    const restsdk::restclient::generic::RequestHeaderOptions opts{true, rc.codec(),
                                                                  qnspec::session::TokenType::Access};
    auto op = restsdk::restclient::generic::post<rs::ListObjectsResponse>(
        *client, qnspec::endpoints::data_url(rc.base_url(), qnspec::endpoints::DataCall::FetchObject), f.session,
        opts, req);
    auto page = co_await std::move(op);
    if (!page) throw std::runtime_error(page.error().debug());
    n += page->paths.size();
    cookie = page->next_cookie;
  } while (!cookie.empty());
  co_return n;
}

boost::asio::awaitable<uint64_t> lister() {
  auto& f = fixture();
  auto [tx, rx] = infra::sync::mpsc::channel<syncer::rst::restore_lib::ListedMsg>(1000);
  auto sem = std::make_shared<infra::sync::Semaphore>(32000);
  syncer::rst::restore_lib::FetchObjectsArgs args{"/s", f.snap, "", std::nullopt, true, false, false};
  boost::asio::co_spawn(f.ctx->runtime().executor(),
                        syncer::rst::restore_lib::fetch_objects(f.ctx, std::move(args), std::move(tx), sem),
                        boost::asio::detached);
  uint64_t n = 0;
  while (auto m = co_await rx.recv()) {
    if (!*m) throw std::runtime_error(m->error().debug());
    ++n;
  }
  co_return n;
}

void report(benchmark::State& state, uint64_t items) {
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_PlainPostAndDecode(benchmark::State& state) {
  uint64_t items = 0;
  for (auto _ : state) items += run(plain_loop());
  report(state, items);
}
void BM_FetchObjects(benchmark::State& state) {
  uint64_t items = 0;
  for (auto _ : state) items += run(lister());
  report(state, items);
}

BENCHMARK(BM_PlainPostAndDecode)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchObjects)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
