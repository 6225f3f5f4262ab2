// The compression stage over mixed data in 1 MiB "Block" uploads with N = the core count,
// beside one-shot zstd of the same blocks on N plain threads (goal: at least 0.9 of it).
//
//   eng_upload_bench [MiB, default 1024]
//
// Prints both rates, the ratio and the load average at the start.

#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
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

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
  const uint64_t blocks = total / kMiB;
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  const auto pats = patterns();

  // Reference: one-shot zstd (level -1, the built-in default) on n threads.
  auto t0 = Clock::now();
  {
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < n; ++t)
      ts.emplace_back([&] {
        std::vector<uint8_t> out(ZSTD_compressBound(kMiB));
        for (uint64_t i; (i = next.fetch_add(1)) < blocks;) {
          const auto& p = pats[i % pats.size()];
          (void)ZSTD_compress(out.data(), out.size(), p.data(), p.size(), -1);
        }
      });
    for (auto& t : ts) t.join();
  }
  const auto ref = Clock::now() - t0;

  // The stage: 16 "Block" uploads per object-start batch, both outputs drained.
  (void)infra::runtime::get_cpu_task_executor(n);
  bkptest::Options o;
  o.mem_limit_mib = 2 * (blocks + 64);  // 66% of it is the budget; every batch is built first
  o.cpu_threads = n;
  auto s = bkptest::make_session(o);
  s->start_pipeline();
  auto f = s->start("bench/data", "File1M");
  auto [up_tx, up_rx] = infra::sync::mpsc::channel<bkp::batch::upload::UploadBatch>(40);
  auto [fu_tx, fu_rx] = infra::sync::mpsc::channel<bkp::batch::upload::UploadBatch>(40);
  waitg::waitgroup::WaitGroup wg;
  std::optional<infra::sync::mpsc::Sender<bkp::batch::Batch>> in(
      bkp::pipe::comp::CompStage::start(s->ctx, wg.add_work(), std::move(up_tx), std::move(fu_tx)));
  std::atomic<uint64_t> done{0};
  std::thread drain([&, rx = std::move(up_rx)]() mutable {
    while (auto b = s->run(rx.recv())) done += b->blocks.size();
  });
  std::vector<bkp::batch::Batch> batches;
  for (uint64_t i = 0; i < blocks; i += 16) {
    auto b = bkp::batch::Batch::new_(0);
    bkp::batch::pathinfo::PathInfo pi(f, bkp::batch::pathinfo::op::Chunk{});
    for (uint64_t j = i; j < std::min(blocks, i + 16); ++j) {
      auto block = s->block(kMiB, 0);
      const auto& p = pats[j % pats.size()];
      std::memcpy(block.data(), p.data(), kMiB);
      bkp::types::SrcChunk c{{uint8_t(j), uint8_t(j >> 8), uint8_t(j >> 16)}, "b", std::move(block), f,
                             f->wg().add_work(), bkp::new_chunk_id(), j * kMiB, false};
      bkp::batch::chunk::BatchChunk bc(std::move(c));
      bc.handle_id = "h" + std::to_string(j);
      bc.compression_algo = "ZStd";
      bc.compression_level = -1;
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
  t0 = Clock::now();
  for (auto& b : batches) (void)s->run(in->send(std::move(b)));
  in.reset();
  s->run(wg.wait());
  drain.join();
  const auto stage = Clock::now() - t0;

  const double r = mbps(total, ref), st = mbps(total, stage);
  std::printf("blocks=%llu threads=%u loadavg=%s\n", (unsigned long long)done.load(), n, load.c_str());
  std::printf("comp_stage_MBps=%.1f zstd_threads_MBps=%.1f ratio=%.3f (goal >= 0.9)\n", st, r, st / r);
  s->shutdown();
  return 0;
}
