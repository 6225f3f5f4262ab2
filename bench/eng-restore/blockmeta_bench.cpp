// The block-metadata stage over a seeded snapshot on the storage-service double: 200,000
// block records (VELMAR_BENCH_ITEMS) through the stage with 4 workers (batches of 128), beside
// the same batches sent as bare download-information requests through the REST client, 4 at
// a time. Compare items_per_second of the pair (goal: the stage at least 0.9x the bare calls).

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "double_bench.h"
#include "infra/runtime.h"
#include "qnspec/endpoints.h"
#include "restsdk/generic.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/rst/pipeline/blockmeta/blockmeta.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/restore_process.h"

namespace {

namespace rs = qnspec::restore_spec;
namespace bm = syncer::rst::pipeline::blockmeta;
using nlohmann::json;

constexpr uint32_t kWorkers = 4;
constexpr size_t kBatch = 512 / kWorkers;

struct Fixture {
  benchdouble::DoubleBench dbl{"blkmetabench"};
  std::vector<std::string> ids;  // stored blocks
  uint64_t items = benchdouble::items_from_env(200000);
  std::shared_ptr<syncer::context::Context> ctx;
  Fixture() {
    // 512 distinct 64 KiB blocks in bags; the records ask for them again and again.
    std::filesystem::create_directories(dbl.dir / "src");
    std::mt19937_64 rng(7);
    for (int f = 0; f < 8; ++f) {
      std::string bytes(64 * 65536, '\0');
      for (auto& c : bytes) c = static_cast<char>(rng() | 1);
      std::ofstream(dbl.dir / "src" / ("f" + std::to_string(f)), std::ios::binary) << bytes;
    }
    dbl.control("PUT", "/profiles/7/12", {{"bagPolicy", "Bag"}});
    const json seeded = dbl.control(
        "POST", "/snapshots/7/12", {{"from", {{"dir", (dbl.dir / "src").string()}, {"compression", "ZLib"}, {"prefix", "/s"}}}});
    for (const auto& o : seeded["manifest"])
      for (const auto& b : o["blocks"]) ids.push_back(b["blockId"]);
    dbl.connect(seeded["id"], true);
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

const std::string& block_of(uint64_t i) {
  const auto& ids = fixture().ids;
  return ids[i % ids.size()];
}

// One bare worker: takes the next batch of 128 records and posts it until none is left.
boost::asio::awaitable<uint64_t> bare_worker(std::shared_ptr<std::atomic<uint64_t>> next) {
  auto& f = fixture();
  const auto* api = *syncer::context::rest_qn_api(f.ctx->session().api());
  const auto& rc = api->client();
  uint64_t blocks = 0;
  for (;;) {
    const uint64_t from = next->fetch_add(kBatch);
    if (from >= f.items) break;
    rs::DownloadInfoRequest req;
    for (uint64_t i = from; i < std::min<uint64_t>(from + kBatch, f.items); ++i) req.block_ids.push_back(block_of(i));
    auto client = rc.select_client();
    const restsdk::restclient::generic::RequestHeaderOptions opts{true, rc.codec(), qnspec::session::TokenType::Access};
    auto op = restsdk::restclient::generic::post<rs::DownloadInfoResponse>(
        *client, qnspec::endpoints::data_url(rc.base_url(), qnspec::endpoints::DataCall::DownloadInfo), f.dbl.session, opts,
        req);
    auto rsp = co_await std::move(op);
    if (!rsp) throw std::runtime_error(rsp.error().debug());
    blocks += req.block_ids.size();
  }
  co_return blocks;
}

boost::asio::awaitable<uint64_t> bare() {
  auto& f = fixture();
  auto next = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<infra::runtime::JoinHandle<uint64_t>> workers;
  for (uint32_t w = 0; w < kWorkers; ++w) workers.push_back(f.ctx->runtime().spawn(bare_worker(next)));
  uint64_t blocks = 0;
  for (auto& w : workers) {
    auto j = w.join();
    auto r = co_await std::move(j);
    blocks += *r;
  }
  co_return blocks;
}

boost::asio::awaitable<uint64_t> stage() {
  auto& f = fixture();
  syncer::rst::restore_ckpt::RestoreCheckpoint ckpt("", 0, 0, syncer::rst::CheckpointMode::None);
  auto root = syncer::rst::restore_object::RstObj::dummy_folder(f.ctx, "", ckpt);
  syncer::rst::RestoreParams params;
  params.download_meta_worker_count = kWorkers;
  auto router = syncer::rst::restore_process::RestoreProcess::new_(f.ctx, ckpt, std::move(root), {"/s"}, params);
  auto [tx, rx] = infra::sync::mpsc::channel<syncer::rst::pipedefs::BlockMeta>(100);
  waitg::waitgroup::WaitGroup wg;
  auto op = bm::BlockMetaFetch::start(f.ctx, wg.add_work(), std::move(tx), router, params);
  auto started = co_await std::move(op);
  if (!started) throw std::runtime_error(started.error().debug());
  auto feed = [](infra::sync::mpsc::Sender<syncer::rst::pipedefs::ObjectBMap> in) -> boost::asio::awaitable<void> {
    auto& fx = fixture();
    for (uint64_t i = 0; i < fx.items; ++i) {
      rs::FileChunk c;
      c.block_id = block_of(i);
      c.size = 65536;
      c.success = true;
      syncer::rst::pipedefs::ObjectBMap rec{"/s/f", rs::DataChunk{std::move(c)}, i + 1};
      auto send = in.send(std::move(rec));
      co_await std::move(send);
    }
  };
  boost::asio::co_spawn(f.ctx->runtime().executor(), feed(std::move(started->cache_tx)), boost::asio::detached);
  uint64_t blocks = 0;
  for (;;) {
    auto next = rx.recv();
    auto unit = co_await std::move(next);
    if (!unit) break;
    blocks += unit->blocks.size();
  }
  if (router->fatal_error()) throw std::runtime_error("the stage routed a restore-level error");
  co_return blocks;
}

void BM_BareDownloadInfoCalls(benchmark::State& state) {
  uint64_t items = 0;
  for (auto _ : state) items += run(bare());
  state.SetItemsProcessed(static_cast<int64_t>(items));
}
void BM_BlockMetaStage(benchmark::State& state) {
  uint64_t items = 0;
  for (auto _ : state) items += run(stage());
  if (items != state.iterations() * fixture().items) state.SkipWithError("blocks lost");
  state.SetItemsProcessed(static_cast<int64_t>(items));
}

BENCHMARK(BM_BareDownloadInfoCalls)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockMetaStage)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
