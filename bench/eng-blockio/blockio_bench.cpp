// Block decoding: 1 MiB blocks (zstd level 3, zlib level 6) through `decompress` as CPU-pool
// jobs of the operation, beside ZSTD_decompress and libdeflate on N plain threads writing
// into one reused buffer each (goal: at least 0.95 of them).
//
//   eng_blockio_bench [MiB, default 1024] [threads, default the core count] [rounds, default 3]
//                     [codec: ZStd or ZLib, default both] [ab: also the road that takes the spare
//                     before the hop to the pool, as a third side]
//
// Rounds alternate which side goes first. Prints per round the rates, the ratio and the CPU
// seconds each side used (the machine is shared), the median ratio, whether the allocator is
// back at its start and the load average.

#include <libdeflate.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <thread>

#include "measure.h"
#include "infra/cpu_pool.h"
#include "infra/runtime.h"
#include "syncer/bkp/batch/compress.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"
#include "syncer/context/cpu_task.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchmeasure::mbps;
using benchmeasure::cpu_s;
constexpr uint64_t kMiB = 1 << 20;

// Sixteen blocks from nearly incompressible to highly compressible.
std::vector<std::vector<uint8_t>> patterns() {
  std::vector<std::vector<uint8_t>> out;
  std::mt19937 g(7);
  for (int k = 0; k < 16; ++k) {
    std::vector<uint8_t> b(kMiB);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (int(i % 16) < k) ? uint8_t(i / 64) : uint8_t(g());
    out.push_back(std::move(b));
  }
  return out;
}

// The reference: n plain threads, one reused destination each.
Clock::duration plain(const std::vector<qnconnector::client::Body>& stored, bool zstd, uint64_t blocks, unsigned n,
                      bool fresh = false) {
  const auto t0 = Clock::now();
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < n; ++t)
    ts.emplace_back([&] {
      std::vector<uint8_t> out(kMiB);
      libdeflate_decompressor* d = libdeflate_alloc_decompressor();
      for (uint64_t i; (i = next.fetch_add(1)) < blocks;) {
        const auto& s = stored[i % stored.size()];
        if (fresh) out = std::vector<uint8_t>(kMiB);  // a zeroed buffer per block, as the engine hands on
        if (zstd) {
          if (ZSTD_decompress(out.data(), out.size(), s.data(), s.size()) != kMiB) std::abort();
        } else {
          size_t got = 0;
          if (libdeflate_zlib_decompress(d, s.data(), s.size(), out.data(), out.size(), &got) != LIBDEFLATE_SUCCESS) std::abort();
        }
      }
      libdeflate_free_decompressor(d);
    });
  for (auto& t : ts) t.join();
  return Clock::now() - t0;
}

// The engine's road: one CPU-pool job per block, 2n in flight, each buffer released as the
// restore's consumers release it.
boost::asio::awaitable<void> worker(const syncer::context::Context& ctx, const std::vector<qnconnector::client::Body>& stored,
                                    std::string algo, std::atomic<uint64_t>& next, uint64_t blocks) {
  for (uint64_t i; (i = next.fetch_add(1)) < blocks;) {
    auto op = syncer::blockio::decompress_job(ctx, stored[i % stored.size()], algo, "Block", kMiB, 1);
    auto r = co_await std::move(op);
    if (!r) std::abort();
    // A consumer done with the block gives it back (nothing was reserved for it here).
    syncer::blockio::release_block(ctx, std::move(*r), 0, "Block");
  }
}

// The same jobs with the spare taken on the calling thread before the hop, so a queued job
// holds one and it was last written on whichever core: for comparison only ("ab").
boost::asio::awaitable<void> worker_spare_first(const syncer::context::Context& ctx,
                                                const std::vector<qnconnector::client::Body>& stored, std::string algo,
                                                std::atomic<uint64_t>& next, uint64_t blocks) {
  for (uint64_t i; (i = next.fetch_add(1)) < blocks;) {
    auto spare = ctx.allocator().take_spare(kMiB, 1);
    auto op = syncer::context::cpu_task(ctx, [&stored, i, algo, spare = std::move(spare)]() mutable {
      return syncer::blockio::decompress(stored[i % stored.size()], algo, "Block", kMiB, 1, std::move(spare));
    });
    auto r = co_await std::move(op);
    if (!r || !*r) std::abort();
    syncer::blockio::release_block(ctx, std::move(**r), 0, "Block");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
  const unsigned n = argc > 2 ? unsigned(std::atoi(argv[2])) : std::max(1u, std::thread::hardware_concurrency());
  const uint64_t blocks = total / kMiB;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);

  (void)infra::runtime::get_cpu_task_executor(n);
  bkptest::Options o;
  o.mem_limit_mib = 64;
  o.cpu_threads = n;
  auto s = bkptest::make_session(o);
  const uint64_t start_permits = s->ctx->allocator().available_permits();

  std::printf("blocks=%llu threads=%u loadavg=%s\n", (unsigned long long)blocks, n, load.c_str());
  const std::string only = argc > 4 ? argv[4] : "";
  const bool ab = argc > 5 && std::string(argv[5]) == "ab";
  for (const char* algo : {"ZStd", "ZLib"}) {
    if (!only.empty() && only != algo) continue;
    const bool zstd = std::string(algo) == "ZStd";
    std::vector<qnconnector::client::Body> stored;
    for (const auto& p : patterns()) {
      auto c = syncer::bkp::batch::compress::compress_buf(algo, zstd ? 3 : 6, p);
      if (!c) std::abort();
      stored.push_back(qnconnector::client::Body::from_vector(std::move(*c)));
    }
    auto ours = [&](bool spare_first) {
      std::atomic<uint64_t> next{0};
      const auto t0 = Clock::now();
      s->run([&]() -> boost::asio::awaitable<void> {
        std::vector<infra::runtime::JoinHandle<void>> hs;
        for (unsigned k = 0; k < 2 * n; ++k)
          hs.push_back(s->ctx->runtime().spawn(spare_first ? worker_spare_first(*s->ctx, stored, algo, next, blocks)
                                                           : worker(*s->ctx, stored, algo, next, blocks)));
        for (auto& h : hs) (void)co_await h.join();
      }());
      return Clock::now() - t0;
    };
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      const int sides = ab ? 3 : 2;
      Clock::duration ref{}, eng{}, alt{};
      double ref_cpu = 0, eng_cpu = 0, alt_cpu = 0;
      for (int k = 0; k < sides; ++k) {
        const int side = (k + r) % sides;  // each round starts with the next side
        const double c0 = cpu_s();
        if (side == 1) {
          eng = ours(false);
          eng_cpu = cpu_s() - c0;
        } else if (side == 0) {
          ref = plain(stored, zstd, blocks, n);
          ref_cpu = cpu_s() - c0;
        } else {
          alt = ours(true);
          alt_cpu = cpu_s() - c0;
        }
      }
      const double rr = mbps(total, ref), e = mbps(total, eng);
      ratios.push_back(e / rr);
      std::printf("%s round %d | decompress_jobs %.0f MB/s (cpu %.2fs) | plain_threads %.0f MB/s (cpu %.2fs) | ratio %.3f",
                  algo, r, e, eng_cpu, rr, ref_cpu, e / rr);
      if (ab) std::printf(" | spare_before_hop %.0f MB/s (cpu %.2fs)", mbps(total, alt), alt_cpu);
      std::printf("\n");
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s median ratio %.3f (goal >= 0.95) | plain_threads_new_buffer %.0f MB/s\n", algo,
                ratios[ratios.size() / 2], mbps(total, plain(stored, zstd, blocks, n, true)));
  }
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("allocator_back_at_start=%s loadavg_at_end=%s\n",
              s->ctx->allocator().available_permits() == start_permits ? "yes" : "no", load.c_str());
  s->shutdown();
  return 0;
}
