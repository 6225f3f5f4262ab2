// The compression stage over mixed data in 1 MiB "Block" uploads with N = the core count,
// beside one-shot zstd of the same blocks (the same memory the stage is handed) on N plain
// threads, at the same level (goal: at least 0.9 of it).
//
//   eng_upload_bench [MiB, default 1024] [rounds, default 3] [zstd level, default -1]
//
// Each round fills fresh blocks, runs the reference over them, then the stage; prints both
// rates, the CPU seconds and cores kept busy, minor page faults and compressed bytes of each
// side (equal bytes: the same parameters), the ratio and the CPU ratio (reference over
// stage); then the median ratio and the load average at the start and the end.

#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <span>
#include <thread>

#include "measure.h"
#include "infra/cpu_pool.h"
#include "infra/runtime.h"
#include "syncer/bkp/batch/mod.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/comp.h"
#include "syncer/context/context.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchmeasure::cpu_s;
using benchmeasure::mbps;
constexpr uint64_t kMiB = 1 << 20;
namespace bkp = syncer::bkp;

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

uint64_t minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_minflt);
}

// With VELMAR_PERF_CTL set to the control fifo of `perf record -D -1 --control fifo:...`,
// only the stage's part of each round is recorded.
void perf_ctl(const char* cmd) {
  static const char* path = std::getenv("VELMAR_PERF_CTL");
  if (!path) return;
  std::ofstream(path) << cmd << std::endl;
}

std::string loadavg() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  return load;
}

// One-shot zstd of every block on n threads, each with an output buffer of its own; the
// compressed bytes in all go to *zsize.
Clock::duration reference(unsigned n, const std::vector<std::span<const uint8_t>>& blocks, int level,
                          uint64_t* zsize) {
  const auto t0 = Clock::now();
  std::atomic<uint64_t> next{0}, out_bytes{0};
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < n; ++t)
    ts.emplace_back([&] {
      std::vector<uint8_t> out(ZSTD_compressBound(kMiB));
      uint64_t mine = 0;
      for (uint64_t i; (i = next.fetch_add(1)) < blocks.size();)
        mine += ZSTD_compress(out.data(), out.size(), blocks[i].data(), blocks[i].size(), level);
      out_bytes += mine;
    });
  for (auto& t : ts) t.join();
  *zsize = out_bytes.load();
  return Clock::now() - t0;
}

boost::asio::awaitable<void> sink(infra::sync::mpsc::Receiver<bkp::batch::upload::UploadBatch> rx,
                                  std::atomic<uint64_t>* done, std::atomic<uint64_t>* zsize) {
  while (auto b = co_await rx.recv()) {
    *done += b->blocks.size();
    *zsize += b->size;
  }
}

boost::asio::awaitable<void> feed(infra::sync::mpsc::Sender<bkp::batch::Batch> tx,
                                  std::vector<bkp::batch::Batch>& batches) {
  for (auto& b : batches) (void)co_await tx.send(std::move(b));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int level = argc > 3 ? std::atoi(argv[3]) : -1;
  const uint64_t blocks = total / kMiB;
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string load0 = loadavg();
  const auto pats = patterns();

  (void)infra::runtime::get_cpu_task_executor(n);
  bkptest::Options o;
  o.mem_limit_mib = 2 * (blocks + 64);  // 66% of it is the budget; every batch is built first
  o.cpu_threads = n;
  auto s = bkptest::make_session(o);
  s->start_pipeline();
  auto f = s->start("bench/data", "File1M");
  std::printf("blocks=%llu threads=%u zstd level %d | load at start %s\n", (unsigned long long)blocks, n, level,
              load0.c_str());

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    // 16 "Block" uploads per object-start batch; the blocks' memory is what both sides read.
    std::vector<bkp::batch::Batch> batches;
    std::vector<std::span<const uint8_t>> spans;
    for (uint64_t i = 0; i < blocks; i += 16) {
      auto b = bkp::batch::Batch::new_(0);
      bkp::batch::pathinfo::PathInfo pi(f, bkp::batch::pathinfo::op::Chunk{});
      for (uint64_t j = i; j < std::min(blocks, i + 16); ++j) {
        auto block = s->block(kMiB, 0);
        const auto& p = pats[j % pats.size()];
        std::memcpy(block.data(), p.data(), kMiB);
        std::memcpy(block.data(), &j, sizeof j);  // no two blocks alike
        spans.push_back(block.bytes());
        bkp::types::SrcChunk c{{uint8_t(j), uint8_t(j >> 8), uint8_t(j >> 16)}, "b", std::move(block), f,
                               f->wg().add_work(), bkp::new_chunk_id(), j * kMiB, false};
        bkp::batch::chunk::BatchChunk bc(std::move(c));
        bc.handle_id = "h" + std::to_string(j);
        bc.compression_algo = "ZStd";
        bc.compression_level = level;
        pi.chunk_map.emplace(j * kMiB, std::move(bc));
        const std::string id = "u" + std::to_string(j);
        auto put = std::make_shared<qnspec::objstart::PutUrl>();
        put->upload_type = "Block";
        put->success = true;
        b.put_infos[id].put_url = std::move(put);
        b.put_infos[id].chunk_list.push_back(bkp::batch::putinfo::ChunkRef{f->shared_path(), j * kMiB, std::nullopt});
      }
      b.paths.emplace(f->shared_path(), std::move(pi));
      batches.push_back(std::move(b));
    }

    double c0 = cpu_s();
    uint64_t f0 = minor_faults();
    uint64_t ref_zsize = 0;
    const auto ref = reference(n, spans, level, &ref_zsize);
    const double ref_cpu = cpu_s() - c0;
    const uint64_t ref_faults = minor_faults() - f0;

    auto [up_tx, up_rx] = infra::sync::mpsc::channel<bkp::batch::upload::UploadBatch>(40);
    auto [fu_tx, fu_rx] = infra::sync::mpsc::channel<bkp::batch::upload::UploadBatch>(40);
    waitg::waitgroup::WaitGroup wg;
    std::optional<infra::sync::mpsc::Sender<bkp::batch::Batch>> in(
        bkp::pipe::comp::CompStage::start(s->ctx, wg.add_work(), std::move(up_tx), std::move(fu_tx)));
    std::atomic<uint64_t> done{0}, zsize{0};
    c0 = cpu_s();
    f0 = minor_faults();
    perf_ctl("enable");
    const auto t0 = Clock::now();
    // The sink and the feed are tasks on the runtime, as the stages beside the compression
    // stage are: a thread handing each batch over with a blocking call of its own would add
    // two thread wake-ups per batch, which on a loaded machine hold the stage back.
    std::thread drain([&, rx = std::move(up_rx)]() mutable { s->run(sink(std::move(rx), &done, &zsize)); });
    s->run(feed(std::move(*in), batches));
    in.reset();
    s->run(wg.wait());
    drain.join();
    const auto stage = Clock::now() - t0;
    perf_ctl("disable");
    const double stage_cpu = cpu_s() - c0;
    const uint64_t stage_faults = minor_faults() - f0;
    if (done.load() != blocks)
      std::fprintf(stderr, "the stage passed on %llu blocks of %llu\n", (unsigned long long)done.load(),
                   (unsigned long long)blocks);

    const double r = mbps(total, ref), st = mbps(total, stage);
    ratios.push_back(st / r);
    // Cores kept busy: CPU seconds over wall seconds (the machine is shared; a side that got
    // fewer cores from the scheduler shows it here, not only in its rate).
    const double ref_cores = ref_cpu / std::chrono::duration<double>(ref).count();
    const double stage_cores = stage_cpu / std::chrono::duration<double>(stage).count();
    std::printf("round %d | zstd threads %.1f MB/s (cpu %.2fs, %.1f cores, %llu faults, %llu bytes out) | comp stage %.1f MB/s (cpu %.2fs, %.1f cores, %llu faults, %llu bytes out) | ratio %.3f, cpu ratio %.3f\n",
                round, r, ref_cpu, ref_cores, (unsigned long long)ref_faults, (unsigned long long)ref_zsize, st,
                stage_cpu, stage_cores, (unsigned long long)stage_faults, (unsigned long long)zsize.load(), st / r,
                ref_cpu / stage_cpu);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio %.3f (min %.3f, max %.3f; goal >= 0.9) | load at end %s\n", ratios[ratios.size() / 2],
              ratios.front(), ratios.back(), loadavg().c_str());
  s->shutdown();
  return 0;
}
