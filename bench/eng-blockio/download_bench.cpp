// Block download: 1 GiB of 1 MiB blocks (zstd level 3, from nearly incompressible to highly
// compressible) seeded in the storage-service double (S3 style, TLS on 127.0.0.1) as 4 MiB
// bags. Ours: 8 units in flight through retry_download_block, slice_buffer and
// decompress_job, each unit's memory reserved and given back as the restore does. The
// reference: 8 loops of bare Client::request GETs of the same objects, each block cut out
// by its offsets and decoded with ZSTD_decompress in the same loop (goal: at least 0.9).
//
//   eng_blockio_download_bench [MiB, default 1024] [rounds, default 3] [cpu threads, default 4]
//
// Rounds alternate which side goes first. Prints per round both rates, the ratio and the
// CPU seconds each side used (the machine is shared), then the median ratio, the peak RSS
// after our first run and whether the allocator is back at its start.

#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "engtest/double_session.h"
#include "measure.h"
#include "doubles/storage_double.h"
#include "infra/test_util.h"
#include "qnconnector/client/client.h"
#include "qnspec/sync_config.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/download_unit.h"
#include "syncer/map_id.h"
#include "syncer/rd/params.h"

namespace {

namespace fs = std::filesystem;
namespace rs = qnspec::restore_spec;
using Clock = std::chrono::steady_clock;
using benchmeasure::mbps;
using benchmeasure::cpu_s;
using nlohmann::json;
using syncer::rst::pipedefs::BlockMeta;
using syncer::rst::pipedefs::ObjectBlock;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kFileMiB = 64;
constexpr int kInFlight = 8;

json ctl(doubles::StorageDouble& d, const std::string& method, const std::string& path, const json& body = json()) {
  auto r = d.Control(method, path, body.is_null() ? "" : body.dump());
  if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
  return json::parse(r.body);
}

// Block j: (j % 16) of every 16 bytes a ramp, the rest random; every block distinct.
void write_files(const fs::path& dir, uint64_t mib) {
  std::mt19937 g(7);
  std::vector<uint8_t> b(kMiB);
  for (uint64_t j = 0; j < mib; ++j) {
    const int k = int(j % 16);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (int(i % 16) < k) ? uint8_t(i / 64) : uint8_t(g());
    std::ofstream(dir / ("f" + std::to_string(1000 + j / kFileMiB)), std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
}

template <class T>
T run(const infra::runtime::SpannedRuntime& rt, boost::asio::awaitable<T> aw) {
  return infra::testing::block_on(rt, std::move(aw));
}

boost::asio::awaitable<std::vector<BlockMeta>> collect(syncer::rst::restore_lib::BmetaReceiver rx) {
  std::vector<BlockMeta> out;
  for (;;) {
    auto op = rx.recv();
    auto item = co_await std::move(op);
    if (!item) break;
    if (!*item) throw std::runtime_error((*item).error().debug());
    out.push_back(std::move(**item));
  }
  co_return out;
}

// Ours: one of kInFlight tasks taking units in turn.
boost::asio::awaitable<void> engine_worker(std::shared_ptr<syncer::context::Context> ctx, const std::vector<BlockMeta>* units,
                                           std::atomic<size_t>* next, std::atomic<uint64_t>* decoded) {
  namespace bio = syncer::blockio;
  for (size_t i; (i = next->fetch_add(1)) < units->size();) {
    const BlockMeta& unit = (*units)[i];
    auto rop = bio::reserve_block(ctx->allocator(), unit);
    auto reserved = co_await std::move(rop);
    if (!reserved) throw std::runtime_error(reserved.error().debug());
    auto dop = syncer::retry_download_block(ctx, unit.clone(), syncer::get_map_id(), 10);
    auto pairs = co_await std::move(dop);
    if (!pairs) throw std::runtime_error(pairs.error().debug());
    for (auto& [u, body] : *pairs) {
      if (!body) throw std::runtime_error(body.error().debug());
      for (const auto& b : u.blocks) {
        auto part = bio::slice_buffer(*ctx, *body, b.block_info, u.download_info.download_type, u.download_info.url_type);
        if (!part) throw std::runtime_error(part.error().debug());
        const uint64_t size = std::get<rs::FileChunk>(b.chunk_info.kind).size;
        auto job = bio::decompress_job(*ctx, std::move(*part), b.block_info.compression_algo, u.download_info.download_type,
                                       size, 1);
        auto out = co_await std::move(job);
        if (!out) throw std::runtime_error(out.error().debug());
        decoded->fetch_add(out->len());
        bio::release_block(*ctx, std::move(*out), size, u.download_info.download_type);
      }
    }
  }
}

// The reference: a bare GET of the object, then every block cut out and decoded in place.
boost::asio::awaitable<void> bare_worker(const restsdk::api::DataApi* rest, const std::vector<BlockMeta>* units,
                                         std::atomic<size_t>* next, std::atomic<uint64_t>* decoded) {
  namespace cl = qnconnector::client;
  std::vector<uint8_t> out;
  for (size_t i; (i = next->fetch_add(1)) < units->size();) {
    const BlockMeta& unit = (*units)[i];
    cl::RequestBuilder rb("GET", unit.download_info.url.expose());
    auto req = rb.build();
    if (!req) throw std::runtime_error("request");
    auto client = rest->client().select_client();
    auto sent = client->request(std::move(*req));
    auto rsp = co_await std::move(sent);
    if (!rsp || rsp->status != 200) throw std::runtime_error("bare GET failed");
    auto read = client->fetch_body(std::move(rsp->body));
    auto body = co_await std::move(read);
    if (!body) throw std::runtime_error("bare body failed");
    for (const auto& b : unit.blocks) {
      const uint64_t size = std::get<rs::FileChunk>(b.chunk_info.kind).size;
      out.resize(size);
      if (b.block_info.block_offset + b.block_info.block_size > body->size()) throw std::runtime_error("bare slice");
      const size_t n = ZSTD_decompress(out.data(), out.size(), body->data() + b.block_info.block_offset,
                                       b.block_info.block_size);
      if (n != size) throw std::runtime_error("bare decode");
      decoded->fetch_add(n);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const uint64_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4;
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);

  char tmpl[] = "/tmp/velmar-dlbench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    doubles::StorageDouble dbl((dir / "d").string(), 0, {"--ca-dir", (dir / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", dbl.CaFile().c_str(), 1);
    // 4 blocks of 1 MiB to a bag.
    json sync_cfg = json::parse(std::ifstream(std::string(VELMAR_TESTING_DIR) + "/fixtures/sync-config/full.json"));
    sync_cfg["bagInfo"]["syncMethods"]["File1M"]["maxBlockCount"] = 4;
    ctl(dbl, "PUT", "/profiles/7/12", {{"bagPolicy", "Bag"}, {"cacheAttached", false}, {"syncConfig", sync_cfg}});
    const fs::path src = dir / "src";
    fs::create_directories(src);
    write_files(src, mib);
    const json seeded = ctl(dbl, "POST", "/snapshots/7/12",
                            {{"from", {{"dir", src.string()}, {"syncMethod", "File1M"}, {"compression", "ZStd"}, {"prefix", "/b"}}}});
    fs::remove_all(src);
    uint64_t stored = 0;
    for (const auto& o : seeded["manifest"]) stored += o["size"].get<uint64_t>();

    const json s = ctl(dbl, "POST", "/sessions", {{"type", 2}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "t"}});
    auto rec = engtest::to_session(s);
    auto p = syncer::rd::ReadParams::new_(dbl.ServiceHost(), 7, 12, seeded["id"].get<std::string>(), rec, "t", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    p->mem_limit = 256;
    p->cpu_threads = threads;
    auto rt = infra::testing::test_runtime();
    auto ctx = syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                   .with_runtime(rt)
                   .with_client_factory(std::make_shared<syncer::context::RestClientFactory>())
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    if (auto r = (*ctx)->set_sync_config(qnspec::cset::GetSyncConfigRsp::default_config()); !r)
      throw std::runtime_error(r.error().debug());
    const uint64_t start_permits = (*ctx)->allocator().available_permits();

    // The units, as the listing and the download-information call give them.
    BlockMeta request;
    uint64_t gen = 0;
    const json snaps = ctl(dbl, "GET", "/snapshots/7/12");
    for (const auto& f : snaps.back()["files"])
      for (const auto& c : f["chunks"]) {
        rs::FileChunk fc;
        fc.block_id = c["blockId"].get<std::string>();
        fc.size = c["size"].get<uint64_t>();
        fc.offset = c["offset"].get<uint64_t>();
        fc.success = true;
        request.blocks.push_back(ObjectBlock{"/b/f", syncer::rst::pipedefs::DataChunk{fc}, rs::BlockInfo{}, ++gen});
      }
    const auto units = run(rt, collect(syncer::refresh_block_info(*ctx, 1, request)));
    uint64_t plain = 0, blocks = 0;
    for (const auto& u : units) {
      for (const auto& b : u.blocks) plain += std::get<rs::FileChunk>(b.chunk_info.kind).size;
      blocks += u.blocks.size();
    }
    auto rest = syncer::context::rest_data_api((*ctx)->session().s3_api());
    if (!rest) throw std::runtime_error(rest.error().debug());

    std::printf("load %s | %llu units (%s), %llu blocks, %.0f MiB plain, %.0f MiB stored, %d in flight, %llu CPU threads\n",
                load.c_str(), (unsigned long long)units.size(), units.empty() ? "-" : units[0].download_info.download_type.c_str(),
                (unsigned long long)blocks, double(plain) / kMiB, double(stored) / kMiB, kInFlight,
                (unsigned long long)threads);

    auto side = [&](bool engine) {
      std::atomic<size_t> next{0};
      std::atomic<uint64_t> decoded{0};
      const double c0 = cpu_s();
      const auto t0 = Clock::now();
      run(rt, [&]() -> boost::asio::awaitable<void> {
        std::vector<infra::runtime::JoinHandle<void>> hs;
        for (int k = 0; k < kInFlight; ++k)
          hs.push_back(rt.spawn(engine ? engine_worker(*ctx, &units, &next, &decoded) : bare_worker(*rest, &units, &next, &decoded)));
        for (auto& h : hs) (void)co_await h.join();
      }());
      const auto d = Clock::now() - t0;
      if (decoded.load() != plain) throw std::runtime_error(engine ? "ours decoded too little" : "bare decoded too little");
      return std::pair{mbps(plain, d), cpu_s() - c0};
    };
    (void)side(false);  // warm-up: connections, the double's page cache
    std::vector<double> ratios;
    double peak_after_ours = 0;
    for (int r = 0; r < rounds; ++r) {
      std::pair<double, double> ours, ref;
      if (r % 2 == 0) {
        ours = side(true);
        ref = side(false);
      } else {
        ref = side(false);
        ours = side(true);
      }
      if (r == 0) {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        peak_after_ours = double(u.ru_maxrss) / 1024;
      }
      ratios.push_back(ours.first / ref.first);
      std::printf("round %d | bare GET+decode %.0f MB/s (cpu %.2fs) | ours %.0f MB/s (cpu %.2fs) | ratio %.2f\n", r,
                  ref.first, ref.second, ours.first, ours.second, ours.first / ref.first);
    }
    std::sort(ratios.begin(), ratios.end());
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("median ratio %.2f (goal >= 0.9) | peak RSS after our first run %.0f MiB | allocator back at start: %s | load at end %s\n",
                ratios[ratios.size() / 2], peak_after_ours,
                (*ctx)->allocator().available_permits() == start_permits ? "yes" : "no", load.c_str());
    (*ctx).reset();
  }
  fs::remove_all(dir);
  return 0;
}
