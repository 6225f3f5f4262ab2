// The rebuild's lister over a large listing from the storage-service double (pages of
// 1,000 items, 4 chunks each, a consumer that drains at once), beside a plain loop of the
// REST client's POST and decode over the same pages. Compare items_per_second of the pair
// (goal: the lister at least 0.9x the plain loop) and peak_rss_mib (flat between them).
// VELMAR_BENCH_ITEMS sets the listing's size (200000 by default). The peak is the process's:
// run each benchmark alone (--benchmark_filter) to compare the two.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "double_bench.h"
#include "qnspec/endpoints.h"
#include "restsdk/generic.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/rst/restore_lib/fetch_objects.h"

namespace {

namespace rs = qnspec::restore_spec;
using nlohmann::json;

struct Fixture {
  benchdouble::DoubleBench dbl{"listbench"};
  std::string snap;
  uint64_t items = benchdouble::items_from_env(200000);
  Fixture() {
    dbl.control("PUT", "/profiles/7/12", {{"pageSize", 1000}});
    snap = dbl.control("POST", "/snapshots/7/12",
                       {{"generate", {{"count", items}, {"chunks", 4}, {"prefix", "/s"}}}})["id"];
    dbl.connect("", false);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class T>
T run(boost::asio::awaitable<T> aw) {
  return fixture().dbl.run(std::move(aw));
}

boost::asio::awaitable<uint64_t> plain_loop() {
  auto& f = fixture();
  const auto* api = *syncer::context::rest_qn_api(f.dbl.ctx->session().api());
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
        *client, qnspec::endpoints::data_url(rc.base_url(), qnspec::endpoints::DataCall::FetchObject), f.dbl.session,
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
  boost::asio::co_spawn(f.dbl.ctx->runtime().executor(),
                        syncer::rst::restore_lib::fetch_objects(f.dbl.ctx, std::move(args), std::move(tx), sem),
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
  state.counters["peak_rss_mib"] = benchdouble::peak_rss_mib();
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

BENCHMARK(BM_PlainPostAndDecode)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchObjects)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
