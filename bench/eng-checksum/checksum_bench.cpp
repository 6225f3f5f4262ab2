// The checksum and hash-cache check stage with the none manager (every block a miss) over
// generated data, in blocks of the file's sync method, into a draining queue; beside N
// plain threads hashing their share of the same blocks (the same memory) with EVP (the
// per-core limit times N as this machine gives it). The CPU pool is fixed by the first
// context, so each N runs in a process of its own:
//
//   eng_checksum_bench N BLOCK_KIB(64|1024) ALGO(SHA-1|SHA-256) [MiB, default 512] [rounds, default 3]
//
// Each round runs the reference, then the stage, over freshly filled blocks. Per round:
// both rates, the ratio, and the CPU seconds each side used (the machine is shared: a side
// that used its CPU seconds in a longer wall time was waiting for cores, not working).
// "sleeps/block" counts the stage's voluntary context switches (the sampler's own left out)
// per block: each is a thread that ran out of work and waited to be woken.

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "infra/digest.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/hcache.h"
#include "syncer/context/context.h"

namespace {

namespace bkp = syncer::bkp;
using Clock = std::chrono::steady_clock;
using benchmeasure::mbps;
using benchmeasure::cpu_s;
using StartFeed = bkp::pipe::objstart::StartFeed;
using KwFeed = bkp::kw_upload_info::kw_upload_info_batch::KWUploadInfoFeed;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kRange = 16 * kMiB;  // one written range

// Voluntary context switches: of the whole process, or of the calling thread.
uint64_t sleeps(int who) {
  rusage u{};
  getrusage(who, &u);
  return uint64_t(u.ru_nvcsw);
}

// Counts the blocks that leave the stage and drops them.
boost::asio::awaitable<void> drain(infra::sync::mpsc::Receiver<StartFeed> rx, std::atomic<uint64_t>* blocks) {
  for (;;) {
    auto op = rx.recv();
    auto item = co_await std::move(op);
    if (!item) co_return;
    if (auto* g = std::get_if<StartFeed::ChunkGroup>(&item->v)) blocks->fetch_add(g->chunks.size());
  }
}

boost::asio::awaitable<bool> send(bkp::pipe::hcache::HCStage::ChunkSender* tx, bkp::batch::ChunkFeed f) {
  auto op = tx->send(std::move(f));
  auto r = co_await std::move(op);
  co_return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s N BLOCK_KIB ALGO [MiB] [rounds]\n", argv[0]);
    return 2;
  }
  const unsigned n = std::max(1, std::atoi(argv[1]));
  const uint64_t block = std::strtoull(argv[2], nullptr, 10) * 1024;
  const std::string algo = argv[3];
  const uint64_t total = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 512) * kMiB;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  const uint64_t ranges = total / kRange;
  const uint64_t per_range = kRange / block;
  const uint64_t nblocks = ranges * per_range;
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);

  bkptest::Options o;
  o.cpu_threads = n;
  o.mem_limit_mib = 2 * total / kMiB + 512;
  auto s = bkptest::make_session(o);
  s->start_pipeline();
  s->ctx->set_checksum_algo(algo);

  // The data, generated once with a fixed seed.
  std::vector<uint8_t> data(kRange);
  std::mt19937_64 g(5);
  for (auto& b : data) b = uint8_t(g());
  const EVP_MD* md = algo == "SHA-256" ? EVP_sha256() : EVP_sha1();

  auto [stx, srx] = infra::sync::mpsc::channel<StartFeed>(40);
  auto [ktx, krx] = infra::sync::mpsc::channel<KwFeed>(40);
  std::atomic<uint64_t> out_blocks{0};
  (void)s->ctx->runtime().spawn(drain(std::move(srx), &out_blocks));
  waitg::waitgroup::WaitGroup wg;
  std::optional<bkp::pipe::hcache::HCStage::ChunkSender> tx(
      bkp::pipe::hcache::HCStage::start(s->ctx, wg.add_work(), std::move(stx), std::move(ktx)));

  std::printf("load %s | N=%u block=%lluKiB %s %lluMiB\n", load.c_str(), n, (unsigned long long)(block / 1024),
              algo.c_str(), (unsigned long long)(total / kMiB));
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    std::vector<infra::mem::Block> blocks;
    for (uint64_t r = 0; r < ranges; ++r) {
      auto b = s->block(kRange);
      std::copy(data.begin(), data.end(), b.data());
      blocks.push_back(std::move(b));
    }

    // Reference: n threads, each hashing its share of these blocks with EVP.
    std::atomic<uint64_t> sink{0};
    double c0 = cpu_s();
    auto t0 = Clock::now();
    {
      std::vector<std::thread> ts;
      for (unsigned t = 0; t < n; ++t)
        ts.emplace_back([&, t] {
          unsigned char out[EVP_MAX_MD_SIZE];
          unsigned int len = 0;
          for (uint64_t i = t; i < nblocks; i += n) {
            const uint8_t* p = blocks[i / per_range].data() + (i % per_range) * block;
            EVP_Digest(p, block, out, &len, md, nullptr);
            sink.fetch_add(out[0]);
          }
        });
      for (auto& t : ts) t.join();
    }
    const auto ref = Clock::now() - t0;
    const double ref_cpu = cpu_s() - c0;

    // Ours: the stage, fed ranges of a File64K or File1M file as the writer sends them.
    const std::string path = "bench/file" + std::to_string(round);
    auto hc = s->run(s->hcm->open(path));
    if (!hc) throw std::runtime_error("no cache");
    auto f = bkp::file::FileInner::new_(std::make_shared<const std::string>(path), s->ctx, s->backup_wg, *s->pipe,
                                        bkptest::args(block == kMiB ? "File1M" : "File64K"),
                                        std::shared_ptr<hc::HCache>(std::move(*hc)), s->hcm);
    if (!f) throw std::runtime_error(f.error().debug());
    out_blocks = 0;
    // Blocks inside the stage (cut, not yet handed on), sampled every 200 us: near
    // permits x group size, the stage is the limit; far below, its input is.
    std::atomic<bool> stop{false};
    double inside_sum = 0;
    uint64_t inside_n = 0;
    uint64_t sampler_sleeps = 0;
    std::thread sampler([&] {
      const uint64_t own0 = sleeps(RUSAGE_THREAD);
      const auto& st = s->ctx->stats();
      while (!stop.load()) {
        const uint64_t out = st.stage_hc_out_count.load();  // first: a block counted out was counted in before
        inside_sum += double(st.stage_hc_in_count.load() - out);
        ++inside_n;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      sampler_sleeps = sleeps(RUSAGE_THREAD) - own0;
    });
    c0 = cpu_s();
    const uint64_t s0 = sleeps(RUSAGE_SELF);
    t0 = Clock::now();
    for (uint64_t r = 0; r < ranges; ++r) {
      bkp::types::SrcChunk c{{}, {}, std::move(blocks[r]), *f, (*f)->wg().add_work(), bkp::new_chunk_id(), r * kRange, false};
      if (!s->run(send(&*tx, bkp::batch::ChunkFeed{bkp::batch::ChunkFeed::Chunk{std::move(c)}})))
        throw std::runtime_error("stage gone");
    }
    s->run((*f)->wg().wait());
    const auto ours = Clock::now() - t0;
    const double our_cpu = cpu_s() - c0;
    stop = true;
    sampler.join();
    const double per_block = double(sleeps(RUSAGE_SELF) - s0 - sampler_sleeps) / double(nblocks);
    if (out_blocks.load() != nblocks)
      std::fprintf(stderr, "blocks out %llu of %llu\n", (unsigned long long)out_blocks.load(), (unsigned long long)nblocks);
    f->reset();

    const double ref_rate = mbps(nblocks * block, ref), our_rate = mbps(nblocks * block, ours);
    ratios.push_back(our_rate / ref_rate);
    const double ref_s = std::chrono::duration<double>(ref).count(), our_s = std::chrono::duration<double>(ours).count();
    std::printf("round %d | EVP threads %.0f MB/s (cpu %.2fs, %.1f cores busy) | stage %.0f MB/s (cpu %.2fs, %.1f cores busy, %.0f blocks inside on average, %.2f sleeps/block) | ratio %.2f\n",
                round, ref_rate, ref_cpu, ref_cpu / ref_s, our_rate, our_cpu, our_cpu / our_s,
                inside_n ? inside_sum / double(inside_n) : 0.0, per_block, our_rate / ref_rate);
  }
  std::sort(ratios.begin(), ratios.end());
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("median ratio %.2f (goal >= %.2f) | load at end %s\n", ratios[ratios.size() / 2],
              block == kMiB ? 0.9 : 0.75, load.c_str());
  tx.reset();
  s->shutdown();
  return 0;
}
