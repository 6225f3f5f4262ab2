// Cached read over the storage-service double: a 1 GiB "File1M" file (VELMAR_BENCH_MIB)
// stored in bags of 4 blocks, read front to back in 1 MiB pieces with read-ahead 4 (256
// cache entries) and at random in 64 KiB pieces, beside the bare road over the same blocks
// (download information for all of them, then download-and-decode of each unit, 4 units
// in flight, nothing cached) and `restic dump` of the same file from a local repository.
// The sequential read, the bare road and restic alternate for VELMAR_BENCH_ROUNDS rounds
// (3 by default; the machine is shared, so each ratio is taken within one round); prints
// each round (with the CPU seconds the bench process spent on the sequential read and on
// the bare road), the medians and spreads of MB/s and ratios (goals: sequential >= 0.8 of the
// bare road and >= 1.5x restic), the peak RSS and the load average. Each sequential round
// also prints how long its reads waited (median, 90th percentile, the longest, and the share
// of the time spent in reads over 2 ms) and the block cache's hits, misses and in-flight hits.
// VELMAR_BENCH_ONLY=seq runs the sequential rounds alone (for profiling).
//
//   eng_cachedread_bench

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>

#include "engtest/double_session.h"
#include "measure.h"
#include "infra/runtime.h"
#include "infra/sync/semaphore.h"
#include "storage_double.h"
#include "syncer/chdrd/cached_read.h"
#include "syncer/chdrd/caches/cache.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/task_params.h"
#include "syncer/rd/params.h"
#include "syncer/rd/read_lib_download.h"
#include "syncer/rst/restore_lib/download_info.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using benchmeasure::mbps;
constexpr uint64_t kMiB = 1 << 20;

template <class T>
T run(const infra::runtime::SpannedRuntime& rt, boost::asio::awaitable<T> aw) {
  std::promise<T> done;
  boost::asio::co_spawn(rt.executor(), std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    done.set_value(std::move(v));
  });
  return done.get_future().get();
}

// Half of each block random, half a repeating pattern: about 2:1 compressed.
void write_source(const fs::path& p, uint64_t mib) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(11);
  std::string block(kMiB, '\0');
  for (uint64_t b = 0; b < mib; ++b) {
    for (size_t i = 0; i < kMiB; ++i) block[i] = i < kMiB / 2 ? char(rng() | 1) : char('a' + (i + b) % 23);
    out.write(block.data(), kMiB);
  }
}

boost::asio::awaitable<uint64_t> bare(std::shared_ptr<syncer::context::Context> ctx, std::vector<std::string> ids,
                                      uint64_t block_size) {
  namespace rl = syncer::rst::restore_lib;
  namespace rd = syncer::rd::read_lib;
  std::vector<rl::FileChunkInfo> chunks;
  for (auto& id : ids) {
    qnspec::restore_spec::FileChunk fc;
    fc.block_id = id;
    fc.size = block_size;
    chunks.push_back(rl::FileChunkInfo{"", qnspec::restore_spec::DataChunk{std::move(fc)}, 0});
  }
  auto [meta_tx, meta_rx] = infra::sync::mpsc::channel<rl::BmetaResult>(10);
  auto [block_tx, block_rx] = infra::sync::mpsc::channel<rd::BlockResult>(10);
  (void)ctx->runtime().spawn(rl::fetch_download_info(1, ctx, std::move(meta_tx), std::move(chunks), true));
  std::vector<syncer::rst::pipedefs::BlockMeta> units;
  for (;;) {
    auto u = co_await meta_rx.recv();
    if (!u) break;
    if (!*u) throw std::runtime_error(u->error().debug());
    units.push_back(std::move(**u));
  }
  // At most 16 blocks (4 bags) in flight: a block's permit goes back when it has been taken.
  auto slots = std::make_shared<infra::sync::Semaphore>(16);
  auto feeder = [](std::shared_ptr<syncer::context::Context> c, std::vector<syncer::rst::pipedefs::BlockMeta> us,
                   rd::BlockSender tx, std::shared_ptr<infra::sync::Semaphore> sem) -> boost::asio::awaitable<void> {
    for (auto& u : us) {
      auto p = co_await sem->acquire(u.blocks.size());
      p->forget();
      (void)c->runtime().spawn(rd::download_and_decompress(c, std::move(u), tx, std::nullopt));
    }
  };
  (void)ctx->runtime().spawn(feeder(ctx, std::move(units), std::move(block_tx), slots));
  uint64_t bytes = 0;
  for (;;) {
    auto b = co_await block_rx.recv();
    if (!b) break;
    if (!*b || !(*b)->data) throw std::runtime_error("bare road: a block failed");
    bytes += (*b)->data->size();
    slots->add_permits(1);
  }
  co_return bytes;
}

}  // namespace

int main() {
  const char* env = std::getenv("VELMAR_BENCH_MIB");
  const uint64_t mib = env ? std::strtoull(env, nullptr, 10) : 1024;
  char tmpl[] = "/tmp/velmar-crbench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  auto dbl = std::make_unique<doubles::StorageDouble>((dir / "d").string(), 0,
                                                      std::vector<std::string>{"--ca-dir", (dir / "ca").string()});
  ::setenv("LU_SSL_CERT_FILE", dbl->CaFile().c_str(), 1);
  auto ctl = [&](const std::string& m, const std::string& p, const json& b) {
    auto r = dbl->Control(m, p, b.is_null() ? "" : b.dump());
    if (r.status != 200) throw std::runtime_error(p + ": " + r.body);
    return json::parse(r.body);
  };
  fs::create_directories(dir / "src");
  const fs::path file = dir / "src" / "big";
  write_source(file, mib);
  json cfg = ctl("GET", "/profiles/7/12", json())["syncConfig"];
  cfg["bagInfo"]["default"]["maxBlockCount"] = 4;
  cfg["bagInfo"]["syncMethods"]["File1M"] = {{"maxBlockCount", 4}};
  ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Bag"}, {"syncConfig", cfg}});
  const json seeded = ctl("POST", "/snapshots/7/12",
                          {{"from", {{"dir", (dir / "src").string()}, {"syncMethod", "File1M"}, {"compression", "ZLib"},
                                     {"prefix", "/b"}}}});
  std::vector<std::string> ids;
  for (const auto& o : seeded["manifest"])
    for (const auto& b : o["blocks"]) ids.push_back(b["blockId"]);

  auto rt = std::move(*infra::runtime::get_runtime(4, 8, {}));
  auto make_ctx = [&] {
    const json s = ctl("POST", "/sessions", {{"type", 2}, {"storageId", 7}, {"csetId", 12}});
    auto session = engtest::to_session(s);
    auto p = syncer::rd::ReadParams::new_(dbl->ServiceHost(), 7, 12, seeded["id"], session, "t", 1, "endpoint");
    auto ctx = *syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                    .with_runtime(rt)
                    .with_client_factory(std::make_shared<syncer::context::RestClientFactory>())
                    .build();
    if (auto r = ctx->set_sync_config(qnspec::cset::GetSyncConfigRsp::default_config()); !r)
      throw std::runtime_error(r.error().debug());
    return ctx;
  };
  const uint64_t total = mib * kMiB;
  const syncer::chdrd::CacheParams params{256, 64, 4};
  auto open = [&](syncer::chdrd::CacheParams p) {
    auto ctx = make_ctx();
    return syncer::chdrd::CachedRead::new_(ctx, p, syncer::chdrd::types::CachedReadDataLimit(32 * kMiB, 32 * kMiB));
  };
  std::vector<uint8_t> buf(kMiB);
  auto read = [&](const syncer::chdrd::CachedRead& cr, uint64_t off, uint64_t n) {
    auto r = run(rt, cr.read_file("/b/big", std::nullopt, off, n, infra::mem::CallerBuffer{buf.data(), n}));
    if (!r) throw std::runtime_error(r.error().debug());
  };

  auto gets = [&] {
    size_t n = 0;
    for (auto& e : ctl("GET", "/log", json())) n += e["listener"] == "store" && e["method"] == "GET";
    return n;
  };
  const char* only_env = std::getenv("VELMAR_BENCH_ONLY");
  const bool seq_only = only_env && std::string(only_env) == "seq";
  // restic's repository, made once; each round dumps the file.
  bool have_restic = false;
  const std::string repo = (dir / "restic").string();
  const std::string env_pw = "RESTIC_PASSWORD=bench ";
  if (!seq_only && std::system("command -v restic >/dev/null || (apt-get install -y restic >/dev/null 2>&1)") == 0) {
    const std::string prep = env_pw + "restic -q init -r " + repo + " >/dev/null && " + env_pw + "restic -q -r " + repo +
                             " backup " + file.string() + " >/dev/null";
    have_restic = std::system(prep.c_str()) == 0;
  }
  auto restic_dump = [&]() -> double {
    if (!have_restic) return 0;
    const auto t = Clock::now();
    const std::string dump = env_pw + "restic -q -r " + repo + " dump latest " + file.string() + " >/dev/null";
    return std::system(dump.c_str()) == 0 ? mbps(total, Clock::now() - t) : 0;
  };

  const char* rounds_env = std::getenv("VELMAR_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  std::vector<double> seq_v, bare_v, restic_v, seq_bare_v, seq_restic_v;
  size_t seq_gets = 0;
  double warm_r = 0;
  for (int round = 0; round < rounds; ++round) {
    // Sequential, with read-ahead.
    const size_t gets_before = gets();
    auto seq = open(params);
    std::vector<double> waits;  // ms per read
    waits.reserve(total / kMiB);
    const double c0 = benchmeasure::cpu_s();
    auto t0 = Clock::now();
    for (uint64_t off = 0; off < total; off += kMiB) {
      const auto r0 = Clock::now();
      read(seq, off, kMiB);
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - r0).count());
    }
    const double seq_r = mbps(total, Clock::now() - t0);
    const double seq_cpu = benchmeasure::cpu_s() - c0;
    {
      double all = 0, slow = 0;
      for (double w : waits) {
        all += w;
        if (w > 2) slow += w;
      }
      std::sort(waits.begin(), waits.end());
      const auto bs = run(rt, seq.stats());
      std::printf("round %d reads: median %.2f ms, p90 %.2f ms, longest %.1f ms, %.0f%% of the time in reads over 2 ms; "
                  "blocks: %llu hits, %llu misses, %llu in flight\n",
                  round + 1, waits[waits.size() / 2], waits[waits.size() * 9 / 10], waits.back(),
                  all > 0 ? 100 * slow / all : 0.0, bs ? (unsigned long long)bs->first.hits : 0ull,
                  bs ? (unsigned long long)bs->first.misses : 0ull, bs ? (unsigned long long)bs->first.inflight_hits : 0ull);
    }
    if (round == 0) {
      // The last quarter again, all of it cached: what the read's own path costs.
      t0 = Clock::now();
      for (uint64_t off = total - total / 4; off < total; off += kMiB) read(seq, off, kMiB);
      warm_r = mbps(total / 4, Clock::now() - t0);
    }
    (void)run(rt, seq.cache()->end());
    if (round == 0) seq_gets = gets() - gets_before;
    if (seq_only) {
      std::printf("round %d: sequential %.1f MB/s, CPU %.2f s\n", round + 1, seq_r, seq_cpu);
      seq_v.push_back(seq_r);
      continue;
    }

    // The bare road over the same blocks.
    auto bctx = make_ctx();
    const double b0 = benchmeasure::cpu_s();
    t0 = Clock::now();
    const uint64_t bare_bytes = run(rt, bare(bctx, ids, kMiB));
    const double bare_r = mbps(bare_bytes, Clock::now() - t0);
    const double bare_cpu = benchmeasure::cpu_s() - b0;

    const double restic_r = restic_dump();
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::printf("round %d: sequential %.1f MB/s, bare %.1f MB/s, restic %.1f MB/s; seq/bare %.2f, seq/restic %.2f; "
                "CPU seq %.2f s, bare %.2f s; load %.1f\n",
                round + 1, seq_r, bare_r, restic_r, seq_r / bare_r, restic_r > 0 ? seq_r / restic_r : 0.0, seq_cpu,
                bare_cpu, load[0]);
    seq_v.push_back(seq_r);
    bare_v.push_back(bare_r);
    restic_v.push_back(restic_r);
    seq_bare_v.push_back(seq_r / bare_r);
    seq_restic_v.push_back(restic_r > 0 ? seq_r / restic_r : 0.0);
  }

  if (seq_only) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::sort(seq_v.begin(), seq_v.end());
    std::printf("cached read, sequential 1 MiB : %8.1f MB/s (median); peak RSS %.1f MiB\n", seq_v[seq_v.size() / 2],
                double(ru.ru_maxrss) / 1024.0);
    dbl.reset();
    fs::remove_all(dir);
    return 0;
  }
  // The same with a window of 16 blocks, to show how the depth of read-ahead sets the rate.
  auto wide = open({256, 64, 16});
  auto t0 = Clock::now();
  for (uint64_t off = 0; off < total; off += kMiB) read(wide, off, kMiB);
  const auto wide_t = Clock::now() - t0;
  (void)run(rt, wide.cache()->end());

  // Random 64 KiB pieces over a fresh session, as many bytes as a quarter of the file.
  auto rnd = open(params);
  std::mt19937_64 rng(5);
  const uint64_t pieces = total / 4 / (64 << 10);
  t0 = Clock::now();
  for (uint64_t i = 0; i < pieces; ++i) read(rnd, (rng() % (total - (64 << 10))), 64 << 10);
  const auto rnd_t = Clock::now() - t0;
  (void)run(rt, rnd.cache()->end());

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  // Median and spread (lowest..highest) over the rounds.
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto spread = [](const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char b[64];
    std::snprintf(b, sizeof b, "%.2f..%.2f", *lo, *hi);
    return std::string(b);
  };
  std::printf("file %llu MiB, File1M, zlib, bags of 4 blocks; read-ahead 4, 256 entries, budgets 32+32 MiB; %d rounds\n",
              (unsigned long long)mib, rounds);
  std::printf("cached read, sequential 1 MiB : %8.1f MB/s (%s)\n", med(seq_v), spread(seq_v).c_str());
  std::printf("cached read, random 64 KiB    : %8.1f MB/s\n", mbps(pieces * (64 << 10), rnd_t));
  std::printf("cached read, sequential, cached: %7.1f MB/s (round 1, the last quarter again)\n", warm_r);
  std::printf("cached read, sequential, ra 16: %8.1f MB/s\n", mbps(total, wide_t));
  std::printf("bare download+decode          : %8.1f MB/s (%s)\n", med(bare_v), spread(bare_v).c_str());
  std::printf("restic dump                   : %8.1f MB/s (%s)\n", med(restic_v), spread(restic_v).c_str());
  std::printf("sequential / bare             : %8.2f (%s; goal >= 0.8)\n", med(seq_bare_v), spread(seq_bare_v).c_str());
  if (have_restic)
    std::printf("sequential / restic           : %8.2f (%s; goal >= 1.5)\n", med(seq_restic_v),
                spread(seq_restic_v).c_str());
  std::printf("object GETs, sequential        : %8zu (of %zu objects)\n", seq_gets, seeded["manifest"].size());
  std::printf("peak RSS                      : %8.1f MiB\n", double(ru.ru_maxrss) / 1024.0);
  std::printf("load average                  : %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  dbl.reset();
  fs::remove_all(dir);
  return 0;
}
