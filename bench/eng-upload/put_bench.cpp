// 4 MiB bags through the upload stage's `upload_batch` to the storage-service double (S3
// style, TLS on 127.0.0.1), beside a bare `DataApi::put` loop of the same compressed bags to
// fresh URLs of the same double (goal: at least 0.95 of it). One upload at a time, the two
// sides interleaved bag by bag (each first every other bag), so the figure is the stage's
// own cost per PUT.
//
//   eng_upload_put_bench [bags, default 64]
//
// Prints both rates, the ratio, the median of the bag-by-bag ratios and time differences, and
// the load average at the start.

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

#include "double_bench.h"
#include "measure.h"
#include "doubles/storage_double.h"
#include "infra/test_util.h"
#include "syncer/bkp/batch/upload.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/upload.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/map_id.h"

namespace {

namespace fs = std::filesystem;
namespace bkp = syncer::bkp;
using Clock = std::chrono::steady_clock;
using benchmeasure::mbps;
using nlohmann::json;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kUnit = 65536;
constexpr int kUnitsPerBag = 64;  // 4 MiB of incompressible blocks

qnspec::objstart::SharedPutUrl put_url(std::string url) {
  auto p = std::make_shared<qnspec::objstart::PutUrl>();
  p->url = qnspec::SecretString(std::move(url));
  p->url_type = "S3";
  p->upload_type = "Bag";
  p->success = true;
  return p;
}

// Takes every commit item the stage hands on.
boost::asio::awaitable<void> drain(infra::sync::mpsc::Receiver<bkp::batch::commit::CommitFeed> rx) {
  for (;;) {
    auto op = rx.recv();
    auto item = co_await std::move(op);
    if (!item) co_return;
  }
}

boost::asio::awaitable<bool> put_once(const restsdk::api::DataApi* rest, qnspec::objstart::SharedPutUrl url,
                                      std::shared_ptr<const std::vector<uint8_t>> bytes) {
  auto body = qnconnector::client::Body::view(bytes, bytes->data(), bytes->size());
  auto op = rest->put(*url, body);
  auto r = co_await std::move(op);
  co_return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const int bags = argc > 1 ? std::atoi(argv[1]) : 64;
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);

  char tmpl[] = "/tmp/velmar-putbench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  int rc = 0;
  {
    doubles::StorageDouble dbl((dir / "d").string(), 0, {"--ca-dir", (dir / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", dbl.CaFile().c_str(), 1);
    const qnspec::session::Session rec = benchdouble::open_session(dbl, 1, "t");
    auto p = bkp::BackupParams::new_(dbl.ServiceHost(), 7, 12, rec, "t", 42, "endpoint");
    p->mem_limit = 1024;
    auto rt = infra::testing::test_runtime();
    auto ctx = syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                   .with_runtime(rt)
                   .with_client_factory(std::make_shared<syncer::context::RestClientFactory>())
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    if (auto r = (*ctx)->set_sync_config(bkptest::fixture_config()); !r) throw std::runtime_error(r.error().debug());
    auto sess = std::make_unique<bkptest::Session>();
    sess->ctx = *ctx;
    sess->start_pipeline();

    // The bags, compressed before any timing; their URLs minted up front for both sides.
    std::mt19937 g(11);
    std::vector<bkp::batch::upload::UploadBatch> batches;
    auto f = sess->start("bench/file", "File64K");
    for (int k = 0; k < bags; ++k) {
      bkp::batch::upload::UploadBatch b;
      b.upload_id = "u" + std::to_string(k);
      b.bid = syncer::get_map_id();
      b.put_info.put_url = put_url(benchdouble::control(dbl, "POST", "/urls", {{"style", "s3"}, {"method", "PUT"}})["url"]);
      for (int i = 0; i < kUnitsPerBag; ++i) {
        auto blk = sess->block(kUnit);
        for (uint64_t j = 0; j < kUnit; ++j) blk.data()[j] = uint8_t(g());
        const uint64_t off = (uint64_t(k) * kUnitsPerBag + i) * kUnit;
        bkp::types::SrcChunk c{{uint8_t(k), uint8_t(i)}, "blk", std::move(blk), f, f->wg().add_work(), bkp::new_chunk_id(),
                               off, false};
        bkp::batch::chunk::BatchChunk bc(std::move(c));
        bc.handle_id = "h" + std::to_string(k) + "-" + std::to_string(i);
        bc.compression_algo = "ZStd";
        bc.compression_level = 3;
        b.blocks.push_back(bkp::batch::upload::UploadChunk{f, off, std::move(bc), std::nullopt});
      }
      if (auto r = sess->run(b.compress_bag(*sess->ctx)); !r) throw std::runtime_error(r.error().debug());
      batches.push_back(std::move(b));
    }
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> payloads;
    std::vector<qnspec::objstart::SharedPutUrl> ref_urls;
    uint64_t bytes = 0;
    for (auto& b : batches) {
      const auto span = b.upload_block->span();
      payloads.push_back(std::make_shared<const std::vector<uint8_t>>(span.begin(), span.end()));
      ref_urls.push_back(put_url(benchdouble::control(dbl, "POST", "/urls", {{"style", "s3"}, {"method", "PUT"}})["url"]));
      bytes += span.size();
    }
    auto client = syncer::context::rest_data_api((*ctx)->session().s3_api());
    if (!client) throw std::runtime_error(client.error().debug());

    // Warm-up: connections and the double's first writes are not timed.
    for (int k = 0; k < 4 && k < bags; ++k) {
      auto url = put_url(benchdouble::control(dbl, "POST", "/urls", {{"style", "s3"}, {"method", "PUT"}})["url"]);
      if (!sess->run(put_once(*client, url, payloads[k]))) throw std::runtime_error("warm-up PUT failed");
    }

    // Bag by bag, the bare client's PUT (the reference) and then upload_batch with its retry
    // loop, events and hand-off to a draining commit queue: interleaved, so the machine's
    // changing load falls on both sides alike.
    Clock::duration ref{}, ours{};
    std::vector<double> pair_ratio, pair_gap_ms;  // per bag: reference time / ours, ours - reference
    {
      auto [tx, rx] = infra::sync::mpsc::channel<bkp::batch::commit::CommitFeed>(40);
      (void)rt.spawn(drain(std::move(rx)));
      for (int k = 0; k < bags; ++k) {
        auto bare = [&] {
          const auto t0 = Clock::now();
          if (!sess->run(put_once(*client, ref_urls[k], payloads[k]))) throw std::runtime_error("reference PUT failed");
          return Clock::now() - t0;
        };
        auto stage = [&] {
          const auto t0 = Clock::now();
          auto r = sess->run(bkp::pipe::upload::UploadStage::upload_batch(*ctx, tx, syncer::DataLimit::Permit(), batches[k]));
          if (!r) throw std::runtime_error(r.error().debug());
          return Clock::now() - t0;
        };
        // Each side goes first every other bag: the second PUT of a pair finds the double
        // (and the connection) just used, which favours whichever side comes second.
        Clock::duration a{}, b{};
        if (k % 2 == 0) {
          a = bare();
          b = stage();
        } else {
          b = stage();
          a = bare();
        }
        ref += a;
        ours += b;
        pair_ratio.push_back(std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count());
        pair_gap_ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
      }
    }  // the sender goes: the drain ends

    const double ref_rate = mbps(bytes, ref), our_rate = mbps(bytes, ours);
    std::printf("load average at start: %s\n", load.c_str());
    std::printf("%d bags, %.1f MiB compressed\n", bags, double(bytes) / double(kMiB));
    std::printf("bare DataApi::put: %.1f MB/s\n", ref_rate);
    std::printf("upload_batch:      %.1f MB/s\n", our_rate);
    std::printf("ratio: %.2f (goal 0.95)\n", our_rate / ref_rate);
    // A slow PUT on either side moves the sums; the median of the bag-by-bag pairs does not.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("per bag, median: ratio %.3f, upload_batch slower by %.2f ms\n", median(pair_ratio),
                median(pair_gap_ms));
    batches.clear();
    f.reset();
    sess->shutdown();
  }
  fs::remove_all(dir);
  return rc;
}
