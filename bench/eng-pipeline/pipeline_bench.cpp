// Checksum plus compression of a backup: generated data (half random, half text-like)
// written through BackupFile::write, through the checksum stage (the none manager: every
// block a miss), object start answered in process (every block missing in "ZStd", one
// "Block" upload id per block) and the compression stage at the fixture's ZStd level 3,
// into draining stand-ins for the upload stages; N caller threads write a file each. Each
// timed pass is one whole backup: a pipeline started for it, the files written and
// committed, the pipeline shut down once every file is done. Beside it: N plain threads each
// taking their share of the same blocks through EVP SHA-1 then ZSTD_compress at level 3.
// Cores busy = CPU seconds / wall seconds. The CPU pool is fixed by the first context, so
// each N runs in a process of its own:
//
//   eng_pipeline_bench N BLOCK_KIB(64|1024) [MiB, default 512] [rounds, default 3] [double]
//
// The session runs under a 512 MiB memory limit; the peak RSS is printed against
// 0.66 x 512 MiB + 64 MiB. With "double", one more pass sends the same data through every
// real stage (upload and commit included) to the storage-service double on 127.0.0.1 over
// TLS, printed without a goal. An untimed warm-up pass (up to 128 MiB) goes first.

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "double_bench.h"
#include "measure.h"
#include "doubles/storage_double.h"
#include "engtest/loopback_stages.h"
#include "engtest/recording_clients.h"
#include "infra/test_util.h"
#include "qnspec/endpoints.h"
#include "qnspec/snapshot.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/objstart.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/context/context.h"
#include "syncer/context/qn_call.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/stats.h"

namespace {

namespace bkp = syncer::bkp;
namespace os = qnspec::objstart;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using benchmeasure::mbps;
using benchmeasure::cpu_s;
using Stage = bkp::pipe::pipeline::Stage;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kHalf = 16 * kMiB;  // each kind of data repeats every 16 MiB
constexpr uint64_t kMemLimitMiB = 512;

// VmHWM or VmRSS of this process, in MiB.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return double(std::strtoull(line.c_str() + std::strlen(key) + 1, nullptr, 10)) / 1024.0;
  return 0;
}

// 16 MiB of random bytes, then 16 MiB of words from a small vocabulary (about 3:1 under zstd).
std::vector<uint8_t> make_data() {
  std::vector<uint8_t> d(2 * kHalf);
  std::mt19937_64 g(71);
  for (uint64_t i = 0; i < kHalf; ++i) d[i] = uint8_t(g());
  std::vector<std::string> words;
  for (int w = 0; w < 4096; ++w) {
    std::string s(2 + g() % 9, 'a');
    for (auto& c : s) c = char('a' + g() % 26);
    words.push_back(std::move(s));
  }
  for (uint64_t i = kHalf; i < d.size();) {
    const auto& w = words[std::min<uint64_t>(g() % 4096, g() % 4096)];  // skewed towards common words
    for (char c : w)
      if (i < d.size()) d[i++] = uint8_t(c);
    if (i < d.size()) d[i++] = (g() % 12 == 0) ? '\n' : ' ';
  }
  return d;
}

// The service's object start, answered here: every block missing in "ZStd", each with an
// upload id of its own whose URL is a "Block" upload.
class MissingEverything final : public bkp::pipe::objstart::ObjStartSubstitute {
 public:
  std::atomic<uint64_t> blocks{0};
  boost::asio::awaitable<infra::Expected<os::ObjStartRsp, syncer::error::Error>> object_start(
      const os::ObjStartReq& req) override {
    os::ObjStartRsp rsp;
    for (const auto& o : req.start_objs) {
      os::StartPathRsp sp;
      sp.path = o.path;
      sp.obj_cookie = "cookie";
      if (o.probe_chunks) {
        sp.probe_chunks.emplace();
        for (const auto& c : *o.probe_chunks) {
          const std::string n = std::to_string(next_++);
          os::StartChunkRsp r;
          r.block_id = "b" + n;
          r.handle_id = "h" + n;
          r.chunk_probe_cookie = "k" + n;
          r.compression_algo = "ZStd";
          r.missing = true;
          r.offset = c.offset;
          r.success = true;
          r.upload_id = "u" + n;
          sp.probe_chunks->push_back(std::move(r));
          auto put = std::make_shared<os::PutUrl>();
          put->url = qnspec::SecretString("https://sink.invalid/u" + n);
          put->url_type = "S3";
          put->upload_type = "Block";
          put->success = true;
          rsp.upload_info.emplace("u" + n, std::move(put));
        }
        blocks += o.probe_chunks->size();
      }
      rsp.start_info.push_back(std::move(sp));
    }
    co_return rsp;
  }

 private:
  uint64_t next_ = 0;  // object start runs one batch at a time
};

class SubstituteFactory final : public engtest::RecordingFactory {
 public:
  std::shared_ptr<MissingEverything> api = std::make_shared<MissingEverything>();
  infra::Expected<std::shared_ptr<syncer::context::QnApi>, syncer::error::Error> new_qn_api(const std::string& host,
                                                                                            Params p) override {
    made.push_back({"qn", host, std::move(p)});
    return std::shared_ptr<syncer::context::QnApi>(api);
  }
};

boost::asio::awaitable<infra::mem::Buffer> alloc(infra::mem::Allocator a, uint64_t n) {
  auto r = co_await a.alloc(n);
  if (!r) throw std::runtime_error(r.error().debug());
  co_return *r;
}

// Minor page faults of the process so far: fresh memory touched for the first time.
uint64_t minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_minflt);
}

// Peaks seen by a sampler thread while a pass runs: bytes charged to the memory limit,
// spare bytes kept, and the resident set; at the highest resident set, also the charge, the
// spares and what malloc holds (with its free part: freed memory it kept resident).
//
// It also follows the stages' counters to find the time the pipeline sat idle holding the
// pass's last blocks in object start's gathering: every block has left the checksum stage,
// everything handed on has been compressed, and the last gathering waits for its hold time
// (maxStartHoldTime, 807 ms in the fixture) because no more blocks come. That wait ends
// every backup once, whatever its size; it is a latency, not work. With a timeline file
// (env VELMAR_PIPE_TIMELINE=path) every 20 ms of counters goes there.
struct MemPeaks {
  MemPeaks(infra::mem::Allocator a, const syncer::observe::SyncerStatValues& st, uint64_t blocks)
      : alloc(std::move(a)), stats(st), pass_blocks(blocks), base(read()), t([this] { loop(); }) {}
  ~MemPeaks() { finish(); }
  void finish() {
    stop = true;
    if (t.joinable()) t.join();
  }
  struct Counts {
    uint64_t hc_in, hc_out, start, comp_in, comp_out;
  };
  Counts read() const {
    return {stats.stage_hc_in_count.load(), stats.stage_hc_out_count.load(), stats.obj_start_chunk_count.load(),
            stats.stage_compression_in_count.load(), stats.stage_compression_out_count.load()};
  }
  // Blocks of this pass: all checksummed, all handed on compressed, the last gathering held.
  bool holding(const Counts& c) const {
    const uint64_t out = c.hc_out - base.hc_out, start = c.start - base.start;
    return out == pass_blocks && start < pass_blocks && c.comp_in - base.comp_in == start && c.comp_out == c.comp_in;
  }
  void loop() {
    std::FILE* tl = nullptr;
    if (const char* path = std::getenv("VELMAR_PIPE_TIMELINE")) tl = std::fopen(path, "a");
    const auto t0 = Clock::now();
    auto last = t0;
    bool was_holding = false;
    for (int tick = 0; !stop; ++tick) {
      const uint64_t c = alloc.limit() - alloc.available_permits(), sp = alloc.spare_stats().bytes;
      charged = std::max(charged, c);
      spares = std::max(spares, sp);
      const double r = status_mib("VmRSS:");
      if (r > rss) {
        rss = r;
        // mallinfo2 walks every arena under its lock, stalling the pipeline's mallocs: taken
        // again only once the resident set has grown 4 MiB past the last reading.
        if (r >= rss_at_mallinfo + 4) {
          rss_at_mallinfo = r;
          const auto mi = mallinfo2();
          at_rss = {c, sp, mi.arena + mi.hblkhd, mi.fordblks};
        } else {
          at_rss.charged = c;
          at_rss.spares = sp;
        }
      }
      const Counts k = read();
      const auto now = Clock::now();
      const bool h = holding(k);
      if (h && was_holding) held += now - last;  // held for the whole step
      was_holding = h;
      last = now;
      if (tl && tick % 10 == 0)
        std::fprintf(tl, "%7.0f ms charged %4.0f spares %3.0f rss %4.0f | hc in %6llu out %6llu | start %6llu | comp in %6llu out %6llu%s\n",
                     std::chrono::duration<double, std::milli>(now - t0).count(), double(c) / kMiB, double(sp) / kMiB, r,
                     (unsigned long long)(k.hc_in - base.hc_in), (unsigned long long)(k.hc_out - base.hc_out),
                     (unsigned long long)(k.start - base.start), (unsigned long long)(k.comp_in - base.comp_in),
                     (unsigned long long)(k.comp_out - base.comp_out), h ? " held" : "");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (tl) std::fclose(tl);
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    own_cpu = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }
  struct At { uint64_t charged, spares, malloc_held, malloc_free; } at_rss{};
  infra::mem::Allocator alloc;
  const syncer::observe::SyncerStatValues& stats;
  const uint64_t pass_blocks;
  const Counts base;
  uint64_t charged = 0, spares = 0;
  double rss = 0, rss_at_mallinfo = 0;
  Clock::duration held{};  // idle in object start's last hold; read after finish()
  double own_cpu = 0;  // the sampler's CPU seconds, not the pipeline's; set when it stops
  std::atomic<bool> stop{false};
  std::thread t;
};

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One whole backup as the engine runs it, over a pipeline started for it: `writers` files
// sharing `total` bytes, each written block by block by a caller thread of its own (each
// block filled from the data as the caller's read would), then committed; once every file
// is done, the pipeline is shut down as the snapshot commit does. Timed from the first write
// to the shutdown's return, so every block has reached the sink. A file's commit waits for
// its blocks, so the pipeline closes only after the last gathering's hold: closing cannot
// end that hold early. `started` runs once the files are open, just before the first write.
struct Backup {
  Clock::duration wall{};
  Clock::duration close{};  // from the last commit's answer to the shutdown's return
  double cpu = 0;           // the process's CPU seconds over `wall`
  double fill_cpu = 0;      // the callers' filling of their buffers (the caller's read)
};
Backup backup_files(bkptest::Session& s, const bkp::pipe::pipeline::StageTable& table, const std::string& prefix,
                    const char* method, uint64_t block, uint64_t total, unsigned writers,
                    const std::vector<uint8_t>& data, const std::function<void()>& started = {}) {
  {
    auto pipe = s.new_pipeline(table);
    if (!pipe) throw std::runtime_error(pipe.error().debug());
    s.pipe.emplace(std::move(*pipe));
  }
  const uint64_t share = total / writers;
  std::vector<bkp::file::FilePtr> files;
  for (unsigned w = 0; w < writers; ++w) {
    const std::string path = prefix + "-" + std::to_string(w);
    auto hc = s.run(s.hcm->open(path));
    if (!hc) throw std::runtime_error("no hash cache");
    auto made = s.run(bkp::file::FileInner::start_file(*s.pipe, s.backup_wg, std::shared_ptr<hc::HCache>(std::move(*hc)),
                                                       std::make_shared<const std::string>(path), s.ctx, s.hcm,
                                                       bkptest::args(method, share)));
    if (!made) throw std::runtime_error(made.error().debug());
    s.backup_wg.add();
    files.push_back(*made);
  }
  std::vector<double> fills(writers, 0);
  std::vector<std::string> errors(writers);
  if (started) started();
  const double c0 = cpu_s();
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (unsigned w = 0; w < writers; ++w)
    ts.emplace_back([&, w] {
      try {
        auto& f = files[w];
        for (uint64_t off = 0; off < share; off += block) {
          auto b = s.run(alloc(s.ctx->allocator(), block));
          const double c0 = thread_cpu_s();
          const uint64_t at = w * share + off;
          std::memcpy(b.ptr, data.data() + at % data.size(), block);
          std::memcpy(b.ptr, &at, sizeof at);  // no two blocks alike
          fills[w] += thread_cpu_s() - c0;
          if (auto r = f->write(off, b, false); !r) throw std::runtime_error(r.error().debug());
        }
        bkp::FileStat st;
        st.size = share;
        st.mtime = 1700000000;
        auto r = s.run(f->commit(st));
        if (!r) throw std::runtime_error(r.error().debug());
      } catch (const std::exception& e) {
        errors[w] = e.what();
      }
    });
  for (auto& t : ts) t.join();
  const auto committed = Clock::now();
  for (auto& e : errors)
    if (!e.empty()) throw std::runtime_error(e);
  files.clear();
  s.run(s.backup_wg.wait());
  s.shutdown();
  Backup b;
  const auto end = Clock::now();
  b.cpu = cpu_s() - c0;
  b.wall = end - t0;
  b.close = end - committed;
  for (double f : fills) b.fill_cpu += f;
  s.pipe.reset();
  return b;
}

// N threads, each hashing then compressing its share of the blocks.
Clock::duration reference(unsigned n, uint64_t block, uint64_t total, const std::vector<uint8_t>& data,
                          uint64_t* zsize) {
  const uint64_t nblocks = total / block;
  std::atomic<uint64_t> out{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < n; ++t)
    ts.emplace_back([&, t] {
      std::vector<uint8_t> dst(ZSTD_compressBound(block));
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      uint64_t mine = 0;
      for (uint64_t i = t; i < nblocks; i += n) {
        const uint8_t* p = data.data() + (i * block) % data.size();
        EVP_Digest(p, block, md, &len, EVP_sha1(), nullptr);
        mine += ZSTD_compress(dst.data(), dst.size(), p, block, 3) + md[0] % 1;
      }
      out += mine;
    });
  for (auto& t : ts) t.join();
  *zsize = out.load();
  return Clock::now() - t0;
}

// The same data through every real stage to the double: a whole backup's session
// (snapshot start, the file, the snapshot commit), timed from the first write to the
// file's commit answer.
void through_double(unsigned n, uint64_t block, const char* method, uint64_t total, const std::vector<uint8_t>& data) {
  char tmpl[] = "/tmp/velmar-pipebench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    doubles::StorageDouble dbl((dir / "d").string(), 0, {"--ca-dir", (dir / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", dbl.CaFile().c_str(), 1);
    const qnspec::session::Session rec = benchdouble::open_session(dbl, 1, "t");
    auto p = bkp::BackupParams::new_(dbl.ServiceHost(), 7, 12, rec, "t", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    p->mem_limit = kMemLimitMiB;
    p->cpu_threads = n;
    auto ctx = syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                   .with_runtime(infra::testing::test_runtime())
                   .with_client_factory(std::make_shared<syncer::context::RestClientFactory>())
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    if (auto r = (*ctx)->set_sync_config(bkptest::fixture_config()); !r) throw std::runtime_error(r.error().debug());
    bkptest::Session sess;
    sess.ctx = *ctx;
    // The snapshot the commits go into, as the backup start opens it.
    const qnspec::snapshot::StartSnapReq req{7, 12};
    auto snap = sess.run(syncer::context::run_qn_call<qnspec::snapshot::StartSnapRsp>(
        sess.ctx, qnspec::endpoints::labels::kStartSnapshot,
        [&req](const restsdk::api::QnApi& api, const qnspec::session::Session& ss) {
          return syncer::context::qn_post<qnspec::snapshot::StartSnapRsp>(
              api, ss, qnspec::endpoints::snapshots_url(api.client().base_url(), req.storage_id, req.cset_id), req);
        }));
    if (!snap) throw std::runtime_error(snap.error().debug());
    sess.ctx->set_snapshot_id(snap->snapshot_id);
    sess.ctx->set_checksum_algo(snap->checksum_algo);
    const auto b = backup_files(sess, bkp::pipe::pipeline::production_stage_table(), "bench/double", method, block,
                                total, n, data);
    std::printf("through upload and commit to the double (no goal): %.0f MB/s (cpu %.2fs, callers' fill %.2fs)\n",
                mbps(total, b.wall), b.cpu, b.fill_cpu);
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s N BLOCK_KIB [MiB] [rounds] [double]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned n = std::max(1, std::atoi(argv[1]));
  const uint64_t block = std::strtoull(argv[2], nullptr, 10) * 1024;
  const uint64_t total = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 512) * kMiB;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const bool with_double = argc > 5 && std::string(argv[5]) == "double";
  const char* method = block == kMiB ? "File1M" : "File64K";
  if (block == 0 || kHalf % block != 0 || total % (n * block) != 0) {
    std::fprintf(stderr, "block must divide 16 MiB, and N blocks the total\n");
    return 2;
  }
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  const auto data = make_data();

  auto factory = std::make_shared<SubstituteFactory>();
  bkptest::Session s;
  s.factory = factory;
  {
    qnspec::session::Session rec;
    rec.session_id = "sid-pipe";
    auto p = bkp::BackupParams::new_("qn.example:443", 1, 2, rec, "t", 3, "fs");
    if (!p) throw std::runtime_error(p.error().debug());
    p->mem_limit = kMemLimitMiB;
    p->cpu_threads = n;
    auto ctx = syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                   .with_runtime(infra::testing::test_runtime())
                   .with_client_factory(factory)
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    s.ctx = *ctx;
    if (auto r = s.ctx->set_sync_config(bkptest::fixture_config()); !r) throw std::runtime_error(r.error().debug());
  }
  auto table = engtest::loopback_stage_table(s.script);
  const auto& prod = bkp::pipe::pipeline::production_stage_table();
  for (Stage st : {Stage::Comp, Stage::ObjStart, Stage::HCache}) table.start[size_t(st)] = prod.start[size_t(st)];

  std::printf("load %s | N=%u block=%lluKiB %lluMiB | memory limit %lluMiB\n", load.c_str(), n,
              (unsigned long long)(block / 1024), (unsigned long long)(total / kMiB), (unsigned long long)kMemLimitMiB);
  const double rss_base = status_mib("VmRSS:");
  {
    // Warm-up, untimed: the first touch of the memory the limit allows, the pool's threads.
    const uint64_t warm = std::max<uint64_t>(n * block, std::min<uint64_t>(total, 128 * kMiB) / (n * block) * (n * block));
    uint64_t zsize = 0;
    (void)reference(n, block, warm, data, &zsize);
    (void)backup_files(s, table, "bench/warm", method, block, warm, n, data);
  }
  std::vector<double> ratios, steady_ratios;
  for (int round = 0; round < rounds; ++round) {
    uint64_t zsize = 0;
    double c0 = cpu_s();
    uint64_t f0 = minor_faults();
    const auto ref = reference(n, block, total, data, &zsize);
    const double ref_cpu = cpu_s() - c0;
    const uint64_t ref_faults = minor_faults() - f0;
    const uint64_t blocks0 = factory->api->blocks.load();
    std::optional<MemPeaks> peaks;
    const auto b = backup_files(s, table, "bench/file" + std::to_string(round), method, block, total, n, data, [&] {
      f0 = minor_faults();
      peaks.emplace(s.ctx->allocator(), s.ctx->stats(), total / block);
    });
    const auto ours = b.wall;
    const double fill = b.fill_cpu;
    peaks->finish();
    const double sampler_cpu = peaks->own_cpu;
    const double our_cpu = b.cpu - sampler_cpu;
    const uint64_t our_faults = minor_faults() - f0;
    const uint64_t peak_charged = peaks->charged, peak_spares = peaks->spares;
    const double peak_rss = peaks->rss;
    const auto at = peaks->at_rss;
    const auto held = std::min(peaks->held, ours);
    peaks.reset();
    if (factory->api->blocks.load() - blocks0 != total / block)
      std::fprintf(stderr, "object start saw %llu blocks of %llu\n",
                   (unsigned long long)(factory->api->blocks.load() - blocks0), (unsigned long long)(total / block));
    const double rr = mbps(total, ref), our = mbps(total, ours), steady = mbps(total, ours - held);
    ratios.push_back(our / rr);
    steady_ratios.push_back(steady / rr);
    const double ref_s = std::chrono::duration<double>(ref).count(), our_s = std::chrono::duration<double>(ours).count();
    std::printf("round %d | SHA-1+zstd threads %.0f MB/s (cpu %.2fs, %.1f cores busy, %.2f:1, %llu faults) | backup %.0f MB/s (cpu %.2fs, %.1f cores busy, callers' fill %.2fs, %llu faults; memory sampler's %.2fs left out) | ratio %.2f\n",
                round, rr, ref_cpu, ref_cpu / ref_s, double(total) / double(zsize), (unsigned long long)ref_faults, our,
                our_cpu, our_cpu / our_s, fill, (unsigned long long)our_faults, sampler_cpu, our / rr);
    std::printf("  of which %.2fs idle in object start's last hold (paid once per backup, at its end) and %.3fs from the last file's commit to the end of the shutdown | without the hold %.0f MB/s, %.1f cores busy, ratio %.2f\n",
                std::chrono::duration<double>(held).count(), std::chrono::duration<double>(b.close).count(), steady,
                our_cpu / std::chrono::duration<double>(ours - held).count(), steady / rr);
    std::printf("  pipeline peaks: charged %.0f MiB, spares %.0f MiB, RSS %.0f MiB (then charged %.0f, spares %.0f, malloc holds %.0f, %.0f of it free)\n", double(peak_charged) / kMiB,
                double(peak_spares) / kMiB, peak_rss, double(at.charged) / kMiB, double(at.spares) / kMiB, double(at.malloc_held) / kMiB, double(at.malloc_free) / kMiB);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(steady_ratios.begin(), steady_ratios.end());
  const double peak = status_mib("VmHWM:");
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("median ratio %.2f, without the last hold %.2f (goal >= %.2f) | peak RSS %.0f MiB (%.0f before the rounds, %.0f of it the bench's own source data; bound %.0f) | load at end %s\n",
              ratios[ratios.size() / 2], steady_ratios[steady_ratios.size() / 2], block == kMiB ? 0.8 : 0.65, peak, rss_base, double(data.size()) / kMiB,
              0.66 * kMemLimitMiB + 64, load.c_str());
  if (with_double) through_double(n, block, method, total, data);
  return 0;
}
