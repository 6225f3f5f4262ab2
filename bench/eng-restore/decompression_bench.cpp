// The restore's decompression stage alone: 1 MiB zstd blocks of one file sent through the
// stage's queue, decoded and checked against their SHA-256 on the CPU pool and read off the
// file's queue, beside one-shot ZSTD_decompress of the same blocks on N plain threads (and
// the same with the SHA-256 of each block, which the stage also computes). Goal: at least
// 0.9 of the plain decode.
//
//   eng_restore_decompression_bench [MiB, default 1024] [threads, default the core count] [rounds, default 3]
//
// Rounds alternate which side goes first and print the CPU seconds of each side (the
// machine is shared).
//
// BENCH_BLOCK_KIB=K uses blocks of K KiB instead of 1 MiB (small blocks weigh the per-block
// hand-offs). BENCH_NO_SUM=1 sends the blocks without their checksums, which leaves the check out;
// BENCH_STAGE_ONLY=1 runs the stage alone and BENCH_REF_ONLY=1 the reference with the
// checksum alone (for a profile); BENCH_NO_REUSE=1 frees each
// decoded buffer rather than handing it back for the next block; BENCH_RT_THREADS=N runs the
// runtime with N workers instead of the tests' 4 (its idle workers woken per hand-off are
// most of the stage's sleeps per block).

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/resource.h>
#include <thread>

#include "measure.h"
#include "engtest/recording_clients.h"
#include "infra/digest.h"
#include "infra/test_util.h"
#include "syncer/context/context.h"
#include "syncer/context/task_params.h"
#include "syncer/rd/params.h"
#include "syncer/rst/pipeline/decompression/decompression.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/restore_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchmeasure::cpu_s;
using benchmeasure::mbps;
using Bytes = std::vector<uint8_t>;
namespace rs = qnspec::restore_spec;
using namespace syncer;
constexpr uint64_t kMiB = 1 << 20;
uint64_t block_bytes = kMiB;  // BENCH_BLOCK_KIB

// Voluntary context switches of the whole process so far: a thread going to sleep, mostly
// for want of work.
uint64_t sleeps() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return uint64_t(u.ru_nvcsw);
}
double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration plain(const std::vector<Bytes>& stored, uint64_t blocks, unsigned n, bool hash) {
  const auto t0 = Clock::now();
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < n; ++t)
    ts.emplace_back([&] {
      for (uint64_t i; (i = next.fetch_add(1)) < blocks;) {
        const auto& s = stored[i % stored.size()];
        Bytes out(block_bytes);
        ZSTD_decompress(out.data(), out.size(), s.data(), s.size());
        if (hash) (void)infra::digest::digest(infra::digest::Algo::Sha256, out.data(), out.size());
      }
    });
  for (auto& t : ts) t.join();
  return Clock::now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const unsigned threads = argc > 2 ? unsigned(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  if (const char* kib = std::getenv("BENCH_BLOCK_KIB")) block_bytes = std::max<uint64_t>(1, std::strtoull(kib, nullptr, 10)) << 10;
  const uint64_t blocks = mib * kMiB / block_bytes;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  // Sixteen blocks, half of them nearly incompressible.
  std::vector<Bytes> plains, stored;
  std::vector<Bytes> sums;
  std::mt19937 g(7);
  for (int k = 0; k < 16; ++k) {
    Bytes b(block_bytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (k < 8 || int(i % 16) < k) ? uint8_t(g()) : uint8_t(i / 64);
    Bytes c(ZSTD_compressBound(b.size()));
    c.resize(ZSTD_compress(c.data(), c.size(), b.data(), b.size(), 3));
    sums.push_back(infra::digest::digest(infra::digest::Algo::Sha256, b.data(), b.size()));
    stored.push_back(std::move(c));
    plains.push_back(std::move(b));
  }

  // The runtime's worker count is fixed by its first caller.
  if (const char* rt = std::getenv("BENCH_RT_THREADS"))
    (void)infra::runtime::get_runtime(std::strtoull(rt, nullptr, 10), 8, {});
  qnspec::session::Session s;
  s.session_id = "sid";
  s.refresh_token = qnspec::SecretString("refresh");
  s.access_token = qnspec::SecretString("access");
  s.token_type = qnspec::session::TokenType::Access;
  auto p = rd::ReadParams::new_("qn.example:443", 3, 7, "snap", s, "tenant", 1, "vmware");
  p->cpu_threads = threads;
  auto ctx = *context::ContextBuilder::new_(context::TaskParams{std::move(*p)})
                  .with_runtime(infra::testing::test_runtime())
                  .with_client_factory(std::make_shared<engtest::RecordingFactory>())
                  .build();
  rst::restore_ckpt::RestoreCheckpoint ckpt("", 0, 0, rst::CheckpointMode::None);
  auto root = rst::restore_object::RstObj::dummy_folder(ctx, "", ckpt);
  auto rp = rst::restore_process::RestoreProcess::new_(ctx, ckpt, std::move(root), {"/r"}, rst::RestoreParams{});
  std::vector<rst::pipedefs::SharedBytes> views;
  for (auto& c : stored) views.push_back(rst::pipedefs::SharedBytes::of(std::make_shared<const Bytes>(c)));

  // One pass of the stage over `blocks` blocks of the file; every pass uses a fresh file.
  uint64_t pass = 0;
  auto stage_run = [&](uint64_t& got) {
    const std::string path = "/r/f" + std::to_string(pass++);
    rst::pipedefs::ObjectInfo info;
    info.path = path;
    info.parent_path = "/r";
    info.stat.sync_method = "File";
    (void)infra::testing::block_on(ctx->runtime(), rp->process_new_obj(std::move(info), "c", "/", std::nullopt, std::nullopt));
    auto obj = rp->maps().get_blk_tx(path)->ctx;
    for (uint64_t i = 0; i < blocks; ++i) obj->pre_block(i * block_bytes, "c", "/");
    obj->with_state([](rst::restore_object::ObjState& st) { st.blocks_listed = true; });
    waitg::waitgroup::WaitGroup wg;
    auto started = rst::pipeline::decompression::Decompressor::start(ctx, wg.add_work(), rp);
    const auto t0 = Clock::now();
    auto feed = ctx->runtime().spawn([](auto tx, std::string path, uint64_t blocks,
                                        const std::vector<rst::pipedefs::SharedBytes>* views,
                                        const std::vector<Bytes>* sums) -> boost::asio::awaitable<void> {
      for (uint64_t i = 0; i < blocks; ++i) {
        rst::pipedefs::CompressedDataBlock b;
        b.path = path;
        b.compression_algo = "ZStd";
        b.block_type = "Block";
        rs::FileChunk c;
        c.offset = i * block_bytes;
        c.size = block_bytes;
        if (!std::getenv("BENCH_NO_SUM")) c.checksum = (*sums)[i % sums->size()];
        b.chunk.kind = c;
        b.data = (*views)[i % views->size()];
        auto send = tx.send(std::move(b));
        (void)co_await std::move(send);
      }
    }(std::move(started.tx), path, blocks, &views, &sums));
    // The consumer reads on the runtime, as the service's pull commands do, and gives each
    // buffer back as the service does once it is written.
    const bool give_back = !std::getenv("BENCH_NO_REUSE");
    got = infra::testing::block_on(
        ctx->runtime(), [](rst::restore_object::ObjRef obj, uint64_t blocks, bool give_back) -> boost::asio::awaitable<uint64_t> {
          uint64_t n = 0;
          while (n < blocks) {
            auto next = obj->next_block();
            auto v = co_await std::move(next);
            if (!v || !*v) break;
            auto& h = **v;
            infra::mem::Buffer buf = h.data;
            obj->free_block_mem(h.data.ptr, h.len, h.offset, h.block_type, give_back ? &buf : nullptr);
            infra::mem::Buffer::free(buf);
            ++n;
          }
          co_return n;
        }(obj, blocks, give_back));
    const auto took = Clock::now() - t0;
    (void)infra::testing::block_on(ctx->runtime(), feed.join());
    return took;
  };

  uint64_t got = 0;
  if (std::getenv("BENCH_STAGE_ONLY")) {  // for profiling the stage alone
    const double c0 = cpu_s();
    const uint64_t s0 = sleeps();
    const auto stage = stage_run(got);
    const double cpu = cpu_s() - c0;
    std::printf("decompression stage: %llu of %llu blocks, %.0f MB/s, cpu %.2fs, cores %.1f, sleeps/block %.1f | load %.2f\n",
                (unsigned long long)got, (unsigned long long)blocks, mbps(blocks * block_bytes, stage), cpu, cpu / secs(stage),
                double(sleeps() - s0) / double(blocks), benchmeasure::load1());
    return got == blocks ? 0 : 1;
  }
  if (std::getenv("BENCH_REF_ONLY")) {  // for profiling the reference alone
    const auto ref = plain(stored, blocks, threads, true);
    std::printf("zstd+sha-256: %.0f MB/s\n", mbps(blocks * block_bytes, ref));
    return 0;
  }
  // Rounds alternate which side goes first; CPU seconds show the work apart from the load.
  std::vector<double> ratios, ratios_hash;
  bool all = true;
  for (int r = 0; r < rounds; ++r) {
    Clock::duration stage{}, ref{}, ref_hash{};
    double stage_cpu = 0, ref_cpu = 0, hash_cpu = 0;
    uint64_t stage_sleeps = 0, hash_sleeps = 0;
    for (int side = 0; side < 2; ++side) {
      const double c0 = cpu_s();
      const uint64_t s0 = sleeps();
      if ((side == 0) == (r % 2 == 0)) {
        stage = stage_run(got);
        stage_cpu = cpu_s() - c0;
        stage_sleeps = sleeps() - s0;
        all = all && got == blocks;
      } else {
        ref = plain(stored, blocks, threads, false);
        ref_cpu = cpu_s() - c0;
        const uint64_t s1 = sleeps();
        ref_hash = plain(stored, blocks, threads, true);
        hash_cpu = cpu_s() - c0 - ref_cpu;
        hash_sleeps = sleeps() - s1;
      }
    }
    ratios.push_back(double(ref.count()) / double(stage.count()));
    ratios_hash.push_back(double(ref_hash.count()) / double(stage.count()));
    // Cores busy (CPU seconds over wall seconds) and sleeps per block show how well each side
    // keeps its threads fed.
    std::printf("round %d | stage %.0f MB/s (cpu %.2fs, %.1f cores, %.1f sleeps/block) | plain zstd %.0f MB/s (cpu %.2fs) "
                "ratio %.2f | zstd+sha-256 %.0f MB/s (cpu %.2fs, %.1f cores, %.1f sleeps/block) ratio %.2f\n",
                r, mbps(blocks * block_bytes, stage), stage_cpu, stage_cpu / secs(stage), double(stage_sleeps) / double(blocks),
                mbps(blocks * block_bytes, ref), ref_cpu, ratios.back(), mbps(blocks * block_bytes, ref_hash), hash_cpu,
                hash_cpu / secs(ref_hash), double(hash_sleeps) / double(blocks), ratios_hash.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(ratios_hash.begin(), ratios_hash.end());
  std::printf("threads %u, %llu MiB | median ratio to plain zstd %.2f, to zstd+sha-256 %.2f (goal >= 0.9) | load %.2f\n",
              threads, (unsigned long long)mib, ratios[ratios.size() / 2], ratios_hash[ratios_hash.size() / 2], benchmeasure::load1());
  return all ? 0 : 1;
}
