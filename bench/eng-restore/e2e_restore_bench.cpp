// A whole restore on the storage-service double (4 object-store workers, TLS with the test
// CA): 1,000 files of 1 MiB and four of 256 MiB (2 GiB; half the bytes incompressible), in
// 1 MiB zstd blocks packed in bags. The engine restores with CPU threads = cores, a 256 MiB
// memory limit and a 128 MiB data limit, and a consumer of N threads (the service's side)
// writes each block at its offset, fsyncs, confirms and frees. Beside it, in the same run, a
// plain reference on N threads: GET of every stored object's pre-signed URL over keep-alive
// TLS (libcurl), slicing, ZSTD_decompress, the SHA-256 check the engine also makes, pwrite
// and fsync. Goal: at least 0.8 of the reference; peak RSS at most 2 x 256 + 128 + 64 MiB and
// no rise from a 1 GiB to a 2 GiB restore.
//
//   eng_restore_e2e_bench [MiB, default 2048] [rounds, default 3] [mem=MiB] [data=MiB]
//                         [threads=N] [stall=s] [fifo=1] [keep=DIR] [only=engine|ref]
//
// mem and data set the engine's memory and data limits (256 and 128), threads the consumer's
// and the reference's threads (cores). An engine restore that takes no block and finishes no
// file for `stall` seconds (60) prints the consumer's and the allocator's state and fails.
// The consumer takes files in listing order, as the service's per-folder workers do; fifo=1
// takes them in the order its folder readers hand them on. keep=DIR keeps the double's state,
// its CA, the source tree and the manifest in DIR: a later run of the same size replays them
// and mints fresh URLs in place of seeding again (seeding 1 GiB takes minutes). only= runs one
// side (for a profile of it) and prints no ratio.
//
// Rounds alternate which side goes first; the first round starts with the engine, so the
// peak RSS printed after it is the engine's alone. Each side's output is compared with the
// source in the first round and removed after every round.

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "double_bench.h"
#include "engtest/restore_consumer.h"
#include "infra/digest.h"
#include "measure.h"
#include "syncer/rst/restore.h"
#include "syncer/rst/rst_double_test_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using benchmeasure::cpu_s;
using benchmeasure::mbps;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kMiB = 1 << 20;

struct SourceFile {
  std::string rel;
  uint64_t size;
};

// The source tree: `mib` / 2048 x 1,000 files of 1 MiB and four of `mib` / 8 MiB.
std::vector<SourceFile> source_files(uint64_t mib) {
  std::vector<SourceFile> files;
  const uint64_t small = std::max<uint64_t>(1, mib * 1000 / 2048);
  for (uint64_t i = 0; i < small; ++i)
    files.push_back({"s/d" + std::to_string(i % 10) + "/f" + std::to_string(i), kMiB});
  for (int i = 0; i < 4; ++i) files.push_back({"big" + std::to_string(i), std::max<uint64_t>(1, mib / 8) * kMiB});
  return files;
}

// Writes the source tree, every other file incompressible, the others of 16 letters (about
// half their size in zstd).
std::vector<SourceFile> write_source(const fs::path& dir, uint64_t mib) {
  const std::vector<SourceFile> files = source_files(mib);
  std::mt19937_64 rng(87);
  Bytes buf(kMiB);
  for (size_t k = 0; k < files.size(); ++k) {
    fs::create_directories((dir / files[k].rel).parent_path());
    std::ofstream out(dir / files[k].rel, std::ios::binary);
    for (uint64_t left = files[k].size; left > 0; left -= kMiB) {
      for (size_t i = 0; i < buf.size(); i += 8) {
        const uint64_t r = rng();
        if (k % 2 == 0) {
          std::memcpy(&buf[i], &r, 8);
        } else {
          for (int j = 0; j < 8; ++j) buf[i + size_t(j)] = uint8_t('a' + ((r >> (4 * j)) & 15));
        }
      }
      out.write(reinterpret_cast<const char*>(buf.data()), long(kMiB));
    }
  }
  return files;
}

// Whether every file below `out` (as restored: under "r/") has the source's bytes.
bool same_tree(const fs::path& src, const fs::path& out, const std::vector<SourceFile>& files) {
  Bytes a(kMiB), b(kMiB);
  for (const auto& f : files) {
    const fs::path got = out / "r" / f.rel;
    std::ifstream x(src / f.rel, std::ios::binary), y(got, std::ios::binary);
    if (!y || fs::file_size(got) != f.size) {
      std::fprintf(stderr, "%s: missing or wrong size\n", got.c_str());
      return false;
    }
    for (uint64_t left = f.size; left > 0; left -= std::min(left, kMiB)) {
      x.read(reinterpret_cast<char*>(a.data()), long(kMiB));
      y.read(reinterpret_cast<char*>(b.data()), long(kMiB));
      if (std::memcmp(a.data(), b.data(), size_t(std::min(left, kMiB))) != 0) {
        std::fprintf(stderr, "%s: bytes differ\n", f.rel.c_str());
        return false;
      }
    }
  }
  return true;
}

// ---- the plain reference

struct RefBlock {
  uint64_t off = 0, csize = 0, size = 0;
  Bytes sum;
  std::vector<std::pair<size_t, uint64_t>> dst;  // (file, offset)
};
struct RefObject {
  std::string url;
  uint64_t size = 0;
  std::vector<RefBlock> blocks;
};
struct RefPlan {
  std::vector<RefObject> objects;
  std::vector<std::pair<std::string, uint64_t>> files;  // path without its leading "/", size
};

Bytes unhex(const std::string& h) {
  Bytes out(h.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The stored objects of the manifest with, for each block, where the listing puts it.
RefPlan plan(const json& manifest, const json& snapshot) {
  RefPlan p;
  std::map<std::string, std::pair<size_t, size_t>> where;  // block id -> (object, block)
  for (const auto& o : manifest["objects"]) {
    RefObject r;
    r.url = o["url"];
    r.size = o["size"];
    for (const auto& b : o["blocks"]) {
      if (b["compression"] != "ZStd") throw std::runtime_error("the reference decodes zstd only");
      where[b["blockId"]] = {p.objects.size(), r.blocks.size()};
      r.blocks.push_back({b["blockOffset"], b["csize"], b["size"], unhex(b["checksum"]), {}});
    }
    p.objects.push_back(std::move(r));
  }
  for (const auto& f : snapshot["files"]) {
    const Bytes raw = unhex(f["path"]["hex"]);
    const std::string path(raw.begin(), raw.end());
    if (path.rfind("/r/", 0) != 0) continue;  // the root and its folder
    p.files.emplace_back(path.substr(1), f["stat"]["size"].get<uint64_t>());
    for (const auto& c : f["chunks"]) {
      if (!c.contains("blockId") || c["blockId"].is_null()) continue;  // a zero range
      auto [o, b] = where.at(c["blockId"]);
      p.objects[o].blocks[b].dst.emplace_back(p.files.size() - 1, c["offset"].get<uint64_t>());
    }
  }
  return p;
}

size_t on_body(char* p, size_t, size_t n, void* to) {
  auto* b = static_cast<Bytes*>(to);
  b->insert(b->end(), reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + n);
  return n;
}

// Returns whether every object arrived and every block matched its checksum.
bool reference(const RefPlan& p, const fs::path& out, const std::string& ca, unsigned threads) {
  std::vector<int> fds;
  for (const auto& [rel, size] : p.files) {
    fs::create_directories((out / rel).parent_path());
    fds.push_back(::open((out / rel).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
      ZSTD_DCtx* dctx = ZSTD_createDCtx();
      Bytes body, plain;
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      for (size_t i; (i = next.fetch_add(1)) < p.objects.size();) {
        const auto& o = p.objects[i];
        body.clear();
        body.reserve(o.size);
        curl_easy_setopt(c, CURLOPT_URL, o.url.c_str());
        long status = 0;
        if (curl_easy_perform(c) != CURLE_OK || (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status), status != 200) ||
            body.size() != o.size) {
          ok = false;
          continue;
        }
        for (const auto& b : o.blocks) {
          plain.resize(b.size);
          const size_t n = ZSTD_decompressDCtx(dctx, plain.data(), plain.size(), body.data() + b.off, b.csize);
          if (n != b.size || infra::digest::digest(infra::digest::Algo::Sha256, plain.data(), n) != b.sum) {
            ok = false;
            continue;
          }
          for (const auto& [f, off] : b.dst)
            if (::pwrite(fds[f], plain.data(), n, off_t(off)) != ssize_t(n)) ok = false;
        }
      }
      ZSTD_freeDCtx(dctx);
      curl_easy_cleanup(c);
    });
  for (auto& t : ts) t.join();
  ts.clear();
  next = 0;
  for (unsigned t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < fds.size();) {
        if (::ftruncate(fds[i], off_t(p.files[i].second)) != 0 || ::fsync(fds[i]) != 0) ok = false;
        ::close(fds[i]);
      }
    });
  for (auto& t : ts) t.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 2048, mem_mib = 256, data_mib = 128;
  int rounds = 3, stall_s = 60;
  bool fifo = false;
  std::string keep, only;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency()), threads = cores;
  for (int i = 1, pos = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    const std::string key = eq == std::string::npos ? "" : a.substr(0, eq);
    const uint64_t v = std::strtoull(a.c_str() + (eq == std::string::npos ? 0 : eq + 1), nullptr, 10);
    if (key.empty() && pos == 0) {
      mib = v, ++pos;
    } else if (key.empty() && pos == 1) {
      rounds = std::max(1, int(v)), ++pos;
    } else if (key == "mem") {
      mem_mib = v;
    } else if (key == "data") {
      data_mib = v;
    } else if (key == "threads") {
      threads = std::max(1u, unsigned(v));
    } else if (key == "fifo") {
      fifo = v != 0;
    } else if (key == "only" && (a.substr(eq + 1) == "engine" || a.substr(eq + 1) == "ref")) {
      only = a.substr(eq + 1);
    } else if (key == "keep") {
      keep = a.substr(eq + 1);
    } else if (key == "stall") {
      stall_s = std::max(1, int(v));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows in a log
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // A kept folder holds one seed; its marker names the size and the snapshot.
  const fs::path marker = keep.empty() ? fs::path() : fs::path(keep) / "seeded.json";
  json seed_mark;
  if (!keep.empty() && fs::exists(marker)) {
    std::ifstream(marker) >> seed_mark;
    if (seed_mark["mib"].get<uint64_t>() != mib) {
      std::fprintf(stderr, "%s holds a seed of %llu MiB, not %llu\n", keep.c_str(),
                   (unsigned long long)seed_mark["mib"].get<uint64_t>(), (unsigned long long)mib);
      return 2;
    }
  } else if (!keep.empty()) {
    for (const char* part : {"d", "ca", "src", "manifest.json"}) fs::remove_all(fs::path(keep) / part);  // a torn seed
  }
  const bool reuse = !seed_mark.is_null();

  const auto start_t0 = Clock::now();
  auto b = keep.empty() ? std::make_unique<benchdouble::DoubleBench>(std::string("rstbench"), 4)
                        : std::make_unique<benchdouble::DoubleBench>(fs::path(keep), 4);
  std::printf("double started in %.1f s\n", std::chrono::duration<double>(Clock::now() - start_t0).count());
  const fs::path src = b->dir / "src";
  const fs::path manifest_file = b->dir / "manifest.json";
  const auto seed_t0 = Clock::now();
  std::vector<SourceFile> files;
  std::string snapshot;
  json manifest;
  if (reuse) {
    files = source_files(mib);
    snapshot = seed_mark["snapshot"];
    std::ifstream(manifest_file) >> manifest;
    // URLs are signed with a per-run secret and name this run's port.
    for (auto& o : manifest["objects"])
      o["url"] = b->control("POST", "/urls", {{"style", "s3"}, {"method", "GET"}, {"key", o["key"]}, {"expiresIn", 86400}})["url"];
  } else {
    b->control("PUT", "/profiles/7/12", {{"bagPolicy", "Bag"}});
    files = write_source(src, mib);
    const json seeded = b->control("POST", "/snapshots/7/12",
                                   {{"from",
                                     {{"dir", src.string()},
                                      {"syncMethod", "File1M"},
                                      {"compression", "ZStd"},
                                      {"prefix", "/r"},
                                      {"manifest", manifest_file.string()}}}});
    snapshot = seeded["id"];
    std::ifstream(manifest_file) >> manifest;
    if (!keep.empty()) std::ofstream(marker) << json{{"mib", mib}, {"snapshot", snapshot}}.dump();
  }
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.size;
  json listed;
  for (const auto& s : b->control("GET", "/snapshots/7/12", json()))
    if (s["id"] == snapshot) listed = s;
  const RefPlan ref_plan = plan(manifest, listed);
  uint64_t stored = 0;
  for (const auto& o : ref_plan.objects) stored += o.size;
  std::printf("%zu files, %.0f MiB, %zu stored objects of %.0f MiB (%s in %.0f s)\n", files.size(),
              double(bytes) / kMiB, ref_plan.objects.size(), double(stored) / kMiB, reuse ? "kept seed read" : "seeded",
              std::chrono::duration<double>(Clock::now() - seed_t0).count());

  auto rt = infra::runtime::get_runtime(cores, 8, {});
  if (!rt) throw std::runtime_error("runtime");

  // One engine restore into `out`; whether every file came back without an error.
  auto engine = [&](const fs::path& out) {
    const json s = b->control("POST", "/sessions", {{"type", 2}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
    auto ctx = syncer::rsttest::RstDouble::read_context(
        *rt, b->dbl->ServiceHost(), snapshot, s, false, {100, 20, 2.0f, 5000, 0},
        [&](qnspec::cset::GetSyncConfigRsp& c) { c.concurrent_boundaries.data_limit = data_mib; },
        [&](syncer::rd::ReadParams& p) {
          p.mem_limit = mem_mib;
          p.cpu_threads = cores;
        });
    syncer::rst::RestoreParams params;
    params.checkpoint_mode = syncer::rst::CheckpointMode::None;
    auto job = syncer::rst::restore::RestoreJob::new_(ctx, params);
    if (!job) throw std::runtime_error(job.error().debug());
    auto started = infra::testing::block_on(*rt, (*job)->start({"/r"}, std::nullopt, std::nullopt));
    if (!started) throw std::runtime_error(started.error().debug());
    auto root = std::dynamic_pointer_cast<syncer::rst::restore_object::ObjContext>(started->root);
    engtest::RestoreConsumer consumer(*rt, {.threads = threads, .read_blocks = true});
    consumer.write_files_to(out.string());
    if (!fifo) consumer.take_in_listing_order();
    consumer.give_buffers_back();  // as the service's FreeBlockMem
    // The watchdog: a stalled restore would otherwise sit idle for good.
    std::mutex wmu;
    std::condition_variable wcv;
    bool walked = false;
    std::thread watchdog([&] {
      std::unique_lock lk(wmu);
      auto last = consumer.progress();
      auto since = Clock::now();
      while (!wcv.wait_for(lk, std::chrono::seconds(1), [&] { return walked; })) {
        const auto p = consumer.progress();
        if (p.blocks != last.blocks || p.objects != last.objects) {
          last = p;
          since = Clock::now();
          continue;
        }
        if (Clock::now() - since < std::chrono::seconds(stall_s)) continue;
        const auto& a = ctx->allocator();
        std::fprintf(stderr,
                     "STALL: no block taken and no file finished for %d s: %llu blocks taken, %llu objects done, "
                     "%zu handed on and not taken, %llu of %llu memory bytes reserved; threads on:\n",
                     stall_s, (unsigned long long)p.blocks, (unsigned long long)p.objects, p.queued,
                     (unsigned long long)(a.limit() - a.available_permits()), (unsigned long long)a.limit());
        for (const auto& path : p.in_hand) std::fprintf(stderr, "  %s\n", path.c_str());
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
    const auto ledger = consumer.walk(root);
    {
      std::lock_guard lk(wmu);
      walked = true;
    }
    wcv.notify_all();
    watchdog.join();
    infra::testing::block_on(*rt, [](syncer::rst::restore::RestoreJob* j) -> boost::asio::awaitable<bool> {
      auto c = j->close();
      co_await std::move(c);
      co_return true;
    }(job->get()));
    bool ok = ledger.root_errors.empty();
    size_t done = 0;
    for (const auto& [path, o] : ledger.objects) {
      ok = ok && o.errors.empty();
      done += o.folder ? 0 : 1;
    }
    const auto& a = ctx->allocator();
    if (a.limit() != a.available_permits()) {
      std::fprintf(stderr, "%llu bytes still reserved\n", (unsigned long long)(a.limit() - a.available_permits()));
      ok = false;
    }
    return ok && done == files.size();
  };

  std::vector<double> ratios;
  bool all = true;
  for (int r = 0; r < rounds; ++r) {
    Clock::duration ours{}, ref{};
    double ours_cpu = 0, ref_cpu = 0;
    uint64_t ours_flt = 0, ref_flt = 0;
    for (int side = 0; side < 2; ++side) {
      const bool eng = (side == 0) == (r % 2 == 0);
      if (!only.empty() && eng != (only == "engine")) continue;
      const fs::path out = b->dir / (eng ? "out-engine" : "out-ref");
      const double c0 = cpu_s();
      const uint64_t f0 = benchmeasure::minor_faults();
      const auto t0 = Clock::now();
      const bool ok = eng ? engine(out) : reference(ref_plan, out, b->dbl->CaFile(), threads);
      (eng ? ours : ref) = Clock::now() - t0;
      (eng ? ours_cpu : ref_cpu) = cpu_s() - c0;
      (eng ? ours_flt : ref_flt) = benchmeasure::minor_faults() - f0;
      if (!ok) std::fprintf(stderr, "round %d: the %s side failed\n", r, eng ? "engine" : "reference");
      all = all && ok && (r > 0 || same_tree(src, out, files));
      if (r == 0 && side == 0) std::printf("peak RSS after the engine's restore: %.0f MiB\n", benchdouble::peak_rss_mib());
      fs::remove_all(out);
    }
    if (!only.empty()) {
      const bool eng = only == "engine";
      std::printf("round %d | %s %.0f MB/s (cpu %.2fs, %lluk faults) | load %.2f\n", r, eng ? "engine" : "libcurl+zstd",
                  mbps(bytes, eng ? ours : ref), eng ? ours_cpu : ref_cpu,
                  (unsigned long long)((eng ? ours_flt : ref_flt) / 1000), benchmeasure::load1());
      continue;
    }
    ratios.push_back(double(ref.count()) / double(ours.count()));
    std::printf("round %d | engine %.0f MB/s (cpu %.2fs, %lluk faults) | libcurl+zstd %.0f MB/s (cpu %.2fs, %lluk faults) | "
                "ratio %.2f | load %.2f\n", r, mbps(bytes, ours), ours_cpu, (unsigned long long)(ours_flt / 1000),
                mbps(bytes, ref), ref_cpu, (unsigned long long)(ref_flt / 1000), ratios.back(), benchmeasure::load1());
    std::fflush(stdout);
  }
  if (ratios.empty()) {
    std::printf("peak RSS %.0f MiB | %s\n", benchdouble::peak_rss_mib(), all ? "all files identical" : "FAILED");
    curl_global_cleanup();
    return all ? 0 : 1;
  }
  auto sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  std::printf("%llu MiB, mem %llu MiB, data %llu MiB, %u threads | median ratio %.2f (%.2f-%.2f, goal >= 0.8) | peak RSS %.0f MiB (goal <= 704) | %s\n",
              (unsigned long long)mib, (unsigned long long)mem_mib, (unsigned long long)data_mib, threads, sorted[sorted.size() / 2], sorted.front(), sorted.back(),
              benchdouble::peak_rss_mib(), all ? "all files identical" : "FAILED");
  curl_global_cleanup();
  return all ? 0 : 1;
}
