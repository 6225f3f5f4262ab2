// The listing stage over a seeded snapshot of 100,000 one-block files (VELMAR_BENCH_ITEMS) on
// the storage-service double: the consumer harness takes the objects and attributes from four
// threads and a sink drains the block-map queue. Beside it, in the same run, the same listing
// paged through with bare api_lib::fetch calls. Compare items_per_second of the pair (goal: the
// stage at least 0.7x the bare calls).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "double_bench.h"
#include "engtest/restore_consumer.h"
#include "infra/runtime.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/context/context.h"
#include "syncer/rst/pipeline/listobjbmap/listobjbmap.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/restore_process.h"

namespace {

namespace rs = qnspec::restore_spec;
using nlohmann::json;

struct Fixture {
  benchdouble::DoubleBench dbl{"listbench"};
  std::string snapshot;
  uint64_t items = benchdouble::items_from_env(100000);
  std::shared_ptr<syncer::context::Context> ctx;
  Fixture() {
    dbl.control("PUT", "/profiles/7/12", {{"pageSize", 1000}});
    snapshot = dbl.control("POST", "/snapshots/7/12",
                           {{"generate", {{"count", items}, {"chunks", 1}, {"prefix", "/g"}}}})["id"];
    dbl.connect(snapshot, true);
    ctx = dbl.ctx;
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

// The listing's requests, page after page, counting the items.
boost::asio::awaitable<uint64_t> bare() {
  auto& f = fixture();
  uint64_t items = 0;
  std::string cookie;
  for (;;) {
    rs::ListObjectsRequest req;
    req.path = "/g";
    req.cookie = cookie;
    req.snapshot_id = f.snapshot;
    req.fetch_bmap = true;
    req.recurse = true;
    req.fetch_attrs_at_path_start = true;
    auto op = syncer::api_lib::fetch(f.ctx, std::move(req));
    auto page = co_await std::move(op);
    if (!page) throw std::runtime_error(page.error().debug());
    items += page->paths.size();
    if (page->next_cookie.empty()) break;
    cookie = std::move(page->next_cookie);
  }
  co_return items;
}

// The block-map sink: records until the listing drops its sender.
boost::asio::awaitable<uint64_t> sink(infra::sync::mpsc::Receiver<syncer::rst::pipedefs::ObjectBMap> rx) {
  uint64_t n = 0;
  for (;;) {
    auto next = rx.recv();
    auto rec = co_await std::move(next);
    if (!rec) break;
    ++n;
  }
  co_return n;
}

void BM_BareListingPages(benchmark::State& state) {
  uint64_t items = 0;
  for (auto _ : state) items += run(bare());
  state.SetItemsProcessed(static_cast<int64_t>(items));
}

void BM_ListingStage(benchmark::State& state) {
  auto& f = fixture();
  uint64_t objects = 0;
  uint64_t blocks = 0;
  for (auto _ : state) {
    syncer::rst::restore_ckpt::RestoreCheckpoint ckpt("", 0, 0, syncer::rst::CheckpointMode::None);
    auto root = syncer::rst::restore_object::RstObj::dummy_folder(f.ctx, "", ckpt);
    auto root_ctx = root.obj_ctx;
    syncer::rst::RestoreParams params;
    params.checkpoint_mode = syncer::rst::CheckpointMode::None;
    auto router = syncer::rst::restore_process::RestoreProcess::new_(f.ctx, ckpt, std::move(root), {"/g"}, params);
    auto [tx, rx] = infra::sync::mpsc::channel<syncer::rst::pipedefs::ObjectBMap>(100);
    waitg::waitgroup::WaitGroup wg;
    auto drained = f.ctx->runtime().spawn(sink(std::move(rx)));
    auto task = syncer::rst::pipeline::listobjbmap::ListObjBMap::start(
        f.ctx, wg.add_work(), std::nullopt, router, std::move(tx), {"/g"}, std::nullopt, std::nullopt, params);
    engtest::RestoreConsumer consumer(f.ctx->runtime(), {.threads = 4, .read_blocks = false});
    auto ledger = consumer.walk(root_ctx);
    (void)run(task.join());
    blocks += *run(drained.join());
    objects += ledger.objects.size();
    if (router->fatal_error()) state.SkipWithError("the listing routed a restore-level error");
  }
  // The folder "/g" is a dummy the router adds; every file is one object and one block.
  if (blocks != state.iterations() * f.items) state.SkipWithError("blocks lost");
  state.SetItemsProcessed(static_cast<int64_t>(blocks));
  state.counters["objects"] = static_cast<double>(objects);
}

BENCHMARK(BM_BareListingPages)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingStage)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
