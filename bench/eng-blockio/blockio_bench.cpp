// Block decoding: 1 MiB blocks (zstd level 3, zlib level 6) through `decompress` as CPU-pool
// jobs of the operation, beside ZSTD_decompress and libdeflate on N plain threads writing
// into one reused buffer each (goal: at least 0.95 of them).
//
//   eng_blockio_bench [MiB, default 1024] [threads, default the core count]
//
// Prints the rates, the ratios, the allocator's bytes at the end and the load average.

#include <libdeflate.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "infra/cpu_pool.h"
#include "infra/runtime.h"
#include "syncer/bkp/batch/compress.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"

namespace {

using Clock = std::chrono::steady_clock;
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

double mbps(uint64_t bytes, Clock::duration d) {
  return double(bytes) / double(kMiB) / std::chrono::duration<double>(d).count();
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

// The engine's road: one CPU-pool job per block, 2n in flight, each into a new buffer.
boost::asio::awaitable<void> worker(const syncer::context::Context& ctx, const std::vector<qnconnector::client::Body>& stored,
                                    std::string algo, std::atomic<uint64_t>& next, uint64_t blocks) {
  for (uint64_t i; (i = next.fetch_add(1)) < blocks;) {
    auto op = syncer::blockio::decompress_job(ctx, stored[i % stored.size()], algo, "Block", kMiB, 1);
    auto r = co_await std::move(op);
    if (!r) std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
  const unsigned n = argc > 2 ? unsigned(std::atoi(argv[2])) : std::max(1u, std::thread::hardware_concurrency());
  const uint64_t blocks = total / kMiB;
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);

  (void)infra::runtime::get_cpu_task_executor(n);
  bkptest::Options o;
  o.mem_limit_mib = 64;
  o.cpu_threads = n;
  auto s = bkptest::make_session(o);
  const uint64_t start_permits = s->ctx->allocator().available_permits();

  std::printf("blocks=%llu threads=%u loadavg=%s\n", (unsigned long long)blocks, n, load.c_str());
  for (const char* algo : {"ZStd", "ZLib"}) {
    const bool zstd = std::string(algo) == "ZStd";
    std::vector<qnconnector::client::Body> stored;
    for (const auto& p : patterns()) {
      auto c = syncer::bkp::batch::compress::compress_buf(algo, zstd ? 3 : 6, p);
      if (!c) std::abort();
      stored.push_back(qnconnector::client::Body::from_vector(std::move(*c)));
    }
    const auto ref = plain(stored, zstd, blocks, n);
    const auto ref_fresh = plain(stored, zstd, blocks, n, true);
    std::atomic<uint64_t> next{0};
    const auto t0 = Clock::now();
    s->run([&]() -> boost::asio::awaitable<void> {
      std::vector<infra::runtime::JoinHandle<void>> hs;
      for (unsigned k = 0; k < 2 * n; ++k) hs.push_back(s->ctx->runtime().spawn(worker(*s->ctx, stored, algo, next, blocks)));
      for (auto& h : hs) (void)co_await h.join();
    }());
    const auto ours = Clock::now() - t0;
    const double r = mbps(total, ref), e = mbps(total, ours);
    std::printf("%s decompress_jobs_MBps=%.1f plain_threads_MBps=%.1f ratio=%.3f (goal >= 0.95) "
                "plain_threads_new_buffer_MBps=%.1f\n",
                algo, e, r, e / r, mbps(total, ref_fresh));
  }
  std::printf("allocator_back_at_start=%s\n", s->ctx->allocator().available_permits() == start_permits ? "yes" : "no");
  s->shutdown();
  return 0;
}
