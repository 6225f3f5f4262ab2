// Direct block reads into caller buffers from the storage-service double: N MiB (default
// 1024) of 1 MiB blocks (ZStd) in 4 MiB bags, read 64 blocks per request into the same
// 64 buffers, beside a bare loop over the same bags: one GET per bag with the engine's
// block download, each block cut out by its offset and decoded straight into the buffer,
// one task per bag. Goal: read_blocks at least 0.9 of the bare loop, peak RSS flat.
//
//   eng_readblocks_bench [MiB, default 1024] [rounds, default 2]

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "double_bench.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "infra/test_util.h"
#include "storage_double.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/rd/read_inner.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr uint64_t kMiB = 1 << 20;
constexpr size_t kPerRequest = 64;

struct Bag {
  std::string url;
  struct Block {
    std::string id;
    uint64_t offset, csize;
  };
  std::vector<Block> blocks;
};

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

boost::asio::awaitable<bool> bare_bag(std::shared_ptr<syncer::context::Context> ctx, const Bag& bag,
                                      std::vector<std::vector<uint8_t>>* bufs, size_t first) {
  qnspec::restore_spec::DownloadInfo info{"Bag", std::nullopt, qnspec::SecretString(bag.url), "S3"};
  auto dl = syncer::blockio::download_block(ctx, 1, info);
  auto body = co_await std::move(dl);
  if (!body) co_return false;
  for (size_t k = 0; k < bag.blocks.size(); ++k) {
    const auto& b = bag.blocks[k];
    auto& out = (*bufs)[first + k];
    auto r = syncer::blockio::decompress_inner({body->data() + b.offset, b.csize}, "ZStd", out);
    if (!r) co_return false;
  }
  co_return true;
}

// One request's bags, one task each, joined.
boost::asio::awaitable<bool> bare_round(std::shared_ptr<syncer::context::Context> ctx, const std::vector<Bag>* bags,
                                        size_t from, size_t to, std::vector<std::vector<uint8_t>>* bufs) {
  std::vector<infra::runtime::JoinHandle<bool>> tasks;
  size_t slot = 0;
  for (size_t i = from; i < to; ++i) {
    tasks.push_back(ctx->runtime().spawn(bare_bag(ctx, (*bags)[i], bufs, slot)));
    slot += (*bags)[i].blocks.size();
  }
  bool ok = true;
  for (auto& t : tasks) {
    auto r = co_await t.join();
    ok = ok && r && *r;
  }
  co_return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  char tmpl[] = "/tmp/velmar-readblocks-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  int rc = 0;
  {
    doubles::StorageDouble dbl((dir / "d").string(), 0, {"--ca-dir", (dir / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", dbl.CaFile().c_str(), 1);
    benchdouble::bag_file1m_blocks(dbl, 4);

    std::filesystem::create_directories(dir / "src");
    benchdouble::write_compressible(dir / "src" / "data", mib);
    const auto t_seed = Clock::now();
    const json seeded = benchdouble::control(
        dbl, "POST", "/snapshots/7/12",
        {{"from", {{"dir", (dir / "src").string()}, {"syncMethod", "File1M"}, {"compression", "ZStd"}, {"prefix", "/b"}}}});
    std::filesystem::remove_all(dir / "src");
    std::vector<Bag> bags;
    std::vector<std::string> ids;
    uint64_t stored = 0;
    for (const auto& o : seeded["manifest"]) {
      Bag b{o["url"], {}};
      for (const auto& x : o["blocks"]) {
        b.blocks.push_back({x["blockId"], x["blockOffset"], x["csize"]});
        ids.push_back(x["blockId"]);
        stored += x["csize"].get<uint64_t>();
      }
      bags.push_back(std::move(b));
    }
    std::printf("seeded %zu blocks in %zu bags, %.1f MiB stored, in %.1f s\n", ids.size(), bags.size(),
                double(stored) / kMiB, std::chrono::duration<double>(Clock::now() - t_seed).count());

    auto sess = benchdouble::open_session(dbl, 2);
    auto rt = infra::testing::test_runtime();
    auto p = syncer::rd::ReadParams::new_(dbl.ServiceHost(), 7, 12, seeded["id"], sess, "t", 1, "endpoint");
    p->cpu_threads = 4;
    auto ctx = *syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                    .with_runtime(rt)
                    .with_client_factory(std::make_shared<syncer::context::RestClientFactory>())
                    .build();
    if (auto r = ctx->set_sync_config(qnspec::cset::GetSyncConfigRsp::default_config()); !r)
      throw std::runtime_error(r.error().debug());
    auto rd = std::make_shared<syncer::rd::read::ReadInner>(ctx, syncer::chdrd::types::CachedReadDataLimit(0, 0));

    std::vector<std::vector<uint8_t>> bufs(kPerRequest, std::vector<uint8_t>(kMiB));
    const uint64_t bytes = uint64_t(ids.size()) * kMiB;
    auto engine = [&] {
      const auto t0 = Clock::now();
      for (size_t i = 0; i < ids.size(); i += kPerRequest) {
        syncer::rd::read::ReadBlocksRequest req;
        for (size_t k = i; k < std::min(ids.size(), i + kPerRequest); ++k)
          req[ids[k]] = infra::mem::CallerBuffer{bufs[k - i].data(), kMiB};
        auto r = infra::testing::block_on(rt, rd->read_blocks(std::move(req)));
        if (!r) throw std::runtime_error(r.error().debug());
      }
      return Clock::now() - t0;
    };
    auto bare = [&] {
      const auto t0 = Clock::now();
      const size_t per = kPerRequest / 4;
      for (size_t i = 0; i < bags.size(); i += per)
        if (!infra::testing::block_on(rt, bare_round(ctx, &bags, i, std::min(bags.size(), i + per), &bufs)))
          throw std::runtime_error("bare read failed");
      return Clock::now() - t0;
    };
    auto mbps = [&](Clock::duration d) { return double(bytes) / kMiB / std::chrono::duration<double>(d).count(); };
    for (int r = 0; r < rounds; ++r) {
      const double b = mbps(bare());
      const long rss_b = peak_rss_kib();
      const double e = mbps(engine());
      const long rss_e = peak_rss_kib();
      std::printf("round %d: read_blocks %.0f MB/s, bare GET+decode %.0f MB/s, ratio %.2f; peak RSS %ld MiB after bare, "
                  "%ld MiB after read_blocks\n",
                  r + 1, e, b, e / b, rss_b / 1024, rss_e / 1024);
    }
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    ctx->session().set_session_ended();
  }
  std::filesystem::remove_all(dir);
  return rc;
}
