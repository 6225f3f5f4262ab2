// The download stage: its split and hand-off rules fed directly, and the last three stages
// (block metadata, download, decompression) with the real router against the storage-service
// double, from listed chunks to byte-identical files.
#include "syncer/rst/pipeline/blkdownload/blkdownload.h"

#include <gtest/gtest.h>

#include <map>

#include "syncer/rst/pipeline/blockmeta/blockmeta.h"
#include "syncer/rst/pipeline/decompression/decompression.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/restore_process.h"
#include "syncer/rst/rst_double_test_util.h"
#include "syncer/rst/rst_test_util.h"
#include "syncer/stats.h"

namespace syncer::rst::pipeline::blkdownload {
namespace {

namespace rs = qnspec::restore_spec;
using infra::testing::block_on;
using pipedefs::BlockMeta;
using pipedefs::CompressedDataBlock;
using pipedefs::ObjectBlock;
using rsttest::json;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;

ObjectBlock file_block(std::string path, uint64_t offset, uint64_t size) {
  ObjectBlock b;
  b.path = std::move(path);
  rs::FileChunk c;
  c.block_id = "b" + std::to_string(offset);
  c.offset = offset;
  c.size = size;
  b.chunk_info.kind = c;
  b.block_info.block_id = c.block_id;
  b.block_info.block_size = size;
  return b;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A router over a peerless context, and a Downloader whose decompression queue the test holds.
struct Rig {
  std::shared_ptr<context::Context> ctx = testing::read_ctx();
  restore_ckpt::RestoreCheckpoint ckpt{"", 0, 0, CheckpointMode::None};
  std::shared_ptr<restore_process::RestoreProcess> rp;
  std::optional<infra::sync::mpsc::Receiver<CompressedDataBlock>> rx;
  std::optional<Downloader> d;
  infra::testing::LogCapture logs{"debug"};

  explicit Rig(size_t queue = 100) {
    auto root = restore_object::RstObj::dummy_folder(ctx, "", ckpt);
    rp = restore_process::RestoreProcess::new_(ctx, ckpt, std::move(root), {"/r"}, RestoreParams{});
    auto [tx, r] = infra::sync::mpsc::channel<CompressedDataBlock>(queue);
    rx = std::move(r);
    d.emplace(ctx, std::move(tx), rp, DataLimit(0));
  }
  pipedefs::MemReservation reserve(uint64_t n) {
    EXPECT_TRUE(ctx->allocator().try_acquire_permits(n, infra::mem::kReserve));
    return pipedefs::MemReservation(ctx->allocator(), n);
  }
  bool marked(const std::string& path) { return rp->maps().is_marked({pipedefs::PathLevel{path}}); }
  size_t count(std::string_view needle) {
    size_t n = 0;
    for (const auto& l : logs.lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST(Download, SplitFitsSubBatchesIntoTheMemoryLimit) {
  struct Row {
    uint64_t limit;
    std::vector<uint64_t> sizes;
    std::vector<size_t> want;  // blocks per sub-batch
    std::vector<size_t> refused;  // block indexes that get 100103
  };
  const uint64_t h = 3 * MiB / 2;
  const Row rows[] = {
      {0, {h, h, h, h, h}, {5}, {}},
      {4 * MiB, {h, h, h, h, h}, {2, 2, 1}, {}},
      {4 * MiB, {MiB, 5 * MiB, MiB}, {2}, {1}},
      {4 * MiB, {4 * MiB, 0, MiB}, {2, 1}, {}},  // a block of 0 never starts a sub-batch
  };
  for (const Row& r : rows) {
    Rig rig;
    BlockMeta unit;
    unit.download_info.download_type = "Bag";
    for (size_t i = 0; i < r.sizes.size(); ++i)
      unit.blocks.push_back(file_block("/r/f" + std::to_string(i), i * 8 * MiB, r.sizes[i]));
    auto out = block_on(rig.ctx->runtime(), rig.d->split_download_batch(std::move(unit), r.limit));
    std::vector<size_t> shape;
    for (auto& b : out) shape.push_back(b.blocks.size());
    EXPECT_EQ(shape, r.want) << r.limit;
    for (size_t i = 0; i < r.sizes.size(); ++i) {
      const bool refused = std::find(r.refused.begin(), r.refused.end(), i) != r.refused.end();
      EXPECT_EQ(rig.marked("/r/f" + std::to_string(i)), refused) << i;
    }
    if (!r.refused.empty()) {
      EXPECT_EQ(rig.count("Unexpected block size: 5242880 greater then mem_limit: 4194304 for path: \"/r/f1\""), 1u);
    }
  }
}

TEST(Download, AnAttributeChunkEndsTheRestoreNotTheProcess) {
  Rig rig;
  BlockMeta unit;
  unit.download_info.download_type = "Block";
  ObjectBlock a;
  a.path = "/r/f";
  a.chunk_info.kind = rs::AttrChunk{};
  unit.blocks.push_back(a);
  auto out = block_on(rig.ctx->runtime(), rig.d->split_download_batch(std::move(unit), 0));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(rig.rp->fatal_error());
  EXPECT_GE(rig.count("Unexpected attr chunk in download stage"), 1u);
}

// Slicing comes first: a bag that cannot be cut sends nothing. A cache-server bag asks for
// the cloud copy (100106) and marks the cache server disconnected, once.
TEST(Download, ASliceFailureSendsNothing) {
  for (const bool kw : {false, true}) {
    Rig rig;
    BlockMeta unit;
    unit.download_info.download_type = "Bag";
    unit.download_info.url_type = kw ? "Tarnhold" : "S3";
    for (uint64_t i = 0; i < 3; ++i) {
      auto b = file_block("/r/f" + std::to_string(i), 0, 10);
      b.block_info.block_offset = i == 1 ? 1000 : i * 10;  // the second lies past the buffer
      b.block_info.handle_id = "h" + std::to_string(i);
      unit.blocks.push_back(b);
    }
    auto res = rig.reserve(30);
    auto buf = qnconnector::client::Body::from_vector(Bytes(30, 1));
    auto r = block_on(rig.ctx->runtime(), rig.d->handle_blocks(unit, buf, res));
    ASSERT_FALSE(r);
    EXPECT_FALSE(rig.rx->try_recv());
    EXPECT_EQ(res.bytes(), 30u);  // the caller settles it
    if (kw) {
      EXPECT_EQ(r.error().errcode(), 100106);
      EXPECT_EQ(r.error().to_string().rfind("KW fallback needed: ", 0), 0u);
      EXPECT_TRUE(rig.ctx->kw_disconnected());
      const auto first = rig.ctx->kw_disconnected_error()->to_string();
      auto again = block_on(rig.ctx->runtime(), rig.d->handle_blocks(unit, buf, res));
      EXPECT_EQ(again.error().errcode(), 100106);
      EXPECT_EQ(rig.ctx->kw_disconnected_error()->to_string(), first);
    } else {
      EXPECT_FALSE(rig.ctx->kw_disconnected());
      EXPECT_EQ(rig.count("Error with slicing buffer at Downloader stage."), 1u);
    }
  }
}

// The decompression queue closes once the first block is in it: the two blocks not handed
// on get the error and their bytes back as failed blocks; the first goes with the queue.
TEST(Download, AQueueClosingMidUnitSettlesOnlyTheBlocksNotHandedOn) {
  Rig rig(1);
  BlockMeta unit;
  unit.download_info.download_type = "Bag";
  unit.download_info.url_type = "S3";
  for (uint64_t i = 0; i < 3; ++i) {
    auto b = file_block("/r/f" + std::to_string(i), 0, 1000);
    b.block_info.block_offset = i * 10;
    b.block_info.block_size = 10;
    unit.blocks.push_back(b);
  }
  auto res = rig.reserve(3000);
  auto buf = qnconnector::client::Body::from_vector(Bytes(30, 1));
  auto h = rig.ctx->runtime().spawn([](Rig* rig, BlockMeta* unit, qnconnector::client::Body buf,
                                       pipedefs::MemReservation* res) -> boost::asio::awaitable<void> {
    auto r = co_await rig->d->handle_blocks(*unit, buf, *res);
    EXPECT_TRUE(r);
  }(&rig, &unit, buf, &res));
  infra::testing::eventually([&] { return rig.rx->len() == 1; });
  std::this_thread::sleep_for(20ms);  // the second block waits for room
  rig.rx.reset();
  EXPECT_TRUE(block_on(rig.ctx->runtime(), h.join()));
  EXPECT_FALSE(rig.marked("/r/f0"));
  EXPECT_TRUE(rig.marked("/r/f1"));
  EXPECT_TRUE(rig.marked("/r/f2"));
  EXPECT_EQ(testing::reserved(*rig.ctx), 0u);
  EXPECT_EQ(rig.count("Error in sending data block to Decompressor stage."), 1u);
  EXPECT_EQ(rig.count("released=1000 label=\"deserve block\""), 2u);    // the refused block and the last
  EXPECT_EQ(rig.count("released=1000 label=\"rst dropped block\""), 1u);  // the one queued
}

// ---------------------------------------------------------------- against the double

class Stages : public rsttest::RstDouble {
 protected:
  struct File {
    std::string path;
    Bytes plain;
    json chunks;
  };
  struct Run {
    std::shared_ptr<context::Context> ctx;
    restore_ckpt::RestoreCheckpoint ckpt{"", 0, 0, CheckpointMode::None};
    std::shared_ptr<restore_process::RestoreProcess> rp;
    waitg::waitgroup::WaitGroup wg;
    std::optional<infra::sync::mpsc::Sender<pipedefs::ObjectBMap>> in;
    std::map<std::string, restore_object::ObjRef> objs;
  };

  // Files of 64 KiB blocks: random ones, and a zero range where `zero` says so.
  std::vector<File> seed_files(const std::vector<std::vector<bool>>& zero, const std::string& compression,
                               const std::string& bag_policy, json extra = json::object()) {
    ctl("PUT", "/profiles/7/12", {{"bagPolicy", bag_policy}});
    const auto src = dir_ / ("stages" + std::to_string(seeds_++));
    fs::create_directories(src);
    std::mt19937_64 rng(seeds_);
    std::vector<File> files;
    for (size_t f = 0; f < zero.size(); ++f) {
      File file;
      file.path = "/r/f" + std::to_string(f);
      for (bool z : zero[f])
        for (int i = 0; i < 65536; ++i) file.plain.push_back(z ? 0 : static_cast<uint8_t>(rng() | 1));
      std::ofstream(src / ("f" + std::to_string(f)), std::ios::binary)
          .write(reinterpret_cast<const char*>(file.plain.data()), static_cast<std::streamsize>(file.plain.size()));
      files.push_back(std::move(file));
    }
    json from = {{"dir", src.string()}, {"syncMethod", "File64K"}, {"compression", compression}, {"prefix", "/r"}};
    from.update(extra);
    const json r = ctl("POST", "/snapshots/7/12", {{"from", from}});
    snapshot_ = r["id"];
    const json snaps = ctl("GET", "/snapshots/7/12");
    for (const auto& f : snaps.back()["files"]) {

      const std::string p = unhex(f["path"]["hex"]);
      for (auto& file : files)
        if (file.path == p) file.chunks = f["chunks"];
    }
    return files;
  }

  static boost::asio::awaitable<std::optional<infra::Expected<blockmeta::BlockMetaFetch::Started, error::Error>>>
  start_meta(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
             infra::sync::mpsc::Sender<BlockMeta> tx, std::shared_ptr<restore_process::RestoreProcess> rp) {
    auto op = blockmeta::BlockMetaFetch::start(std::move(ctx), std::move(guard), std::move(tx), std::move(rp),
                                               RestoreParams{});
    co_return co_await std::move(op);
  }

  std::unique_ptr<Run> start(const std::vector<File>& files, uint64_t mem_limit_mib,
                             std::function<void(qnspec::cset::GetSyncConfigRsp&)> change = nullptr) {
    auto run = std::make_unique<Run>();
    run->ctx = context(false, {10, 20, 2.0f, 500, 0}, std::move(change), [&](rd::ReadParams& p) {
      p.mem_limit = mem_limit_mib;
      p.cpu_threads = 2;
    });
    auto root = restore_object::RstObj::dummy_folder(run->ctx, "", run->ckpt);
    run->rp = restore_process::RestoreProcess::new_(run->ctx, run->ckpt, std::move(root), {"/r"}, RestoreParams{});
    for (const auto& f : files) {
      auto a = block_on(rt_, run->rp->process_new_obj(testing::obj_info(f.path, "File"), "c1", "/lead", std::nullopt,
                                                      std::nullopt));
      EXPECT_TRUE(a);
      auto o = run->rp->maps().get_blk_tx(f.path)->ctx;
      for (const auto& c : f.chunks) o->pre_block(c["offset"].get<uint64_t>(), "c1", "/lead");
      o->with_state([](restore_object::ObjState& s) { s.blocks_listed = true; });
      run->objs[f.path] = o;
    }
    auto dec = decompression::Decompressor::start(run->ctx, run->wg.add_work(), run->rp);
    auto dl = Downloader::start(run->ctx, run->wg.add_work(), std::move(dec.tx), run->rp);
    if (!dl) throw std::runtime_error(dl.error().debug());
    auto bm = block_on(rt_, start_meta(run->ctx, run->wg.add_work(), std::move(dl->tx), run->rp));
    if (!*bm) throw std::runtime_error((*bm).error().debug());
    run->in = std::move((*bm)->cache_tx);
    return run;
  }

  // Sends every listed chunk, then reads each file back as a consumer writing at offsets.
  void restore_and_check(Run& run, const std::vector<File>& files) {
    uint64_t gen = 0;
    for (const auto& f : files) {
      for (const auto& c : f.chunks) {
        rs::FileChunk fc;
        const std::string kind = c.value("kind", "Block");
        fc.size = c["size"];
        fc.offset = c["offset"];
        fc.block_id = kind == "Block" ? c["blockId"].get<std::string>() : kind + "-" + std::to_string(fc.size);
        if (kind == "Block") {
          const std::string sum = unhex(c["checksum"]);
          fc.checksum.assign(sum.begin(), sum.end());
        }
        fc.success = true;
        auto send = run.in->send(pipedefs::ObjectBMap{f.path, rs::DataChunk{fc}, ++gen});
        ASSERT_TRUE(block_on(rt_, std::move(send)));
      }
    }
    run.in.reset();
    for (const auto& f : files) {
      Bytes out(f.plain.size(), 0xEE);
      for (;;) {
        auto next = [&]() -> std::optional<restore_object::BlockItem> {
          auto fut = spawn(run.objs[f.path]->blk_rx().recv());
          const auto deadline = std::chrono::steady_clock::now() + 60s;
          while (fut.wait_for(1ms) != std::future_status::ready) {
            clock_.clk->advance(200ms);
            if (std::chrono::steady_clock::now() > deadline) {
              for (const auto& l : log_.lines())
                if (l.find("ERROR") != std::string::npos) std::cerr << l << "\n";
              throw std::runtime_error("no block for " + f.path);
            }
          }
          return fut.get();
        }();
        if (!next) break;
        ASSERT_TRUE(*next) << f.path << " " << next->error().to_string();
        auto& b = **next;
        const auto& fc = std::get<rs::FileChunk>(b.chunk.kind);
        if (b.data.empty() || b.data[0].len() == 0) {
          std::fill_n(out.begin() + static_cast<long>(fc.offset), fc.size, 0);
        } else {
          ASSERT_EQ(b.data[0].len(), fc.size);
          std::copy_n(b.data[0].data(), fc.size, out.begin() + static_cast<long>(fc.offset));
        }
        b.reservation.release(pipedefs::kReleaseDoneBlock);
      }
      EXPECT_TRUE(out == f.plain) << f.path;
    }
    block_on(rt_, run.wg.wait());
    EXPECT_EQ(testing::reserved(*run.ctx), 0u);
  }
};

TEST_F(Stages, BlocksAndBagsInBothCodecsComeBackByteIdentical) {
  size_t runs = 0;
  for (const char* codec : {"ZStd", "ZLib"}) {
    for (const char* policy : {"Block", "Bag"}) {
      SCOPED_TRACE(std::string(codec) + " " + policy);
      ctl("POST", "/reset");
      auto files = seed_files({{false, false, true, true, false}, {false}, {true}, {false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false}},
                              codec, policy);
      // 1 MiB of memory: bags are cut into sub-batches.
      auto run = start(files, 1);
      restore_and_check(*run, files);
      EXPECT_EQ(lines("Shutting down Downloader receiver thread. Channel closed.").size(), ++runs);
    }
  }
}

// The cache server's copy of every bag names other handles: the first bag falls back to the
// cloud once and marks the cache server disconnected, and later units go to the cloud.
TEST_F(Stages, AnUnsliceableCacheServerBagFallsBackToTheCloud) {
  ctl("PUT", "/profiles/7/12", {{"cacheAttached", true}});
  auto files = seed_files({{false, false, false, false}, {false, false, false, false}}, "ZStd", "Bag",
                          {{"cached", true}, {"cacheCopy", "noHandles"}});
  // A data limit of 1 MiB lets one bag download at a time.
  auto run = start(files, 0, [](qnspec::cset::GetSyncConfigRsp& cfg) {
    cfg.tarn_hold_configured = true;
    qnspec::cset::TarnholdInfo kw;
    kw.kw_retry_info = {10, 20, 2.0f, 50, 0};
    kw.cache_type = "Tarnhold";
    kw.fallback_to_cloud = true;
    cfg.tarn_hold_info = kw;
    cfg.concurrent_boundaries.data_limit = 1;
  });
  restore_and_check(*run, files);
  EXPECT_TRUE(run->ctx->kw_disconnected());
  EXPECT_GE(lines("Slicing error on KW batch; triggering KW fallback").size(), 1u);
  size_t cache_gets = 0, store_gets = 0;
  for (auto& e : ctl("GET", "/log")) {
    if (e["method"] != "GET") continue;
    cache_gets += e["listener"] == "cache";
    store_gets += e["listener"] == "store";
  }
  EXPECT_EQ(cache_gets, lines("Slicing error on KW batch; triggering KW fallback").size());
  EXPECT_GE(store_gets, 1u);
}

}  // namespace
}  // namespace syncer::rst::pipeline::blkdownload
