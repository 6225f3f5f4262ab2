// The block-metadata stage: its configuration, ordering and cache rules, and the stage itself
// with the real router and a test download queue against the storage-service double, every
// wait on the test clock.
#include "syncer/rst/pipeline/blockmeta/blockmeta.h"

#include <gtest/gtest.h>

#include <set>

#include "syncer/rst/restore_object.h"
#include "syncer/rst/restore_process.h"
#include "syncer/rst/rst_double_test_util.h"
#include "syncer/stats.h"

namespace syncer::rst::pipeline::blockmeta {
namespace {

namespace rs = qnspec::restore_spec;
using pipedefs::BlockMeta;
using pipedefs::ObjectBlock;
using pipedefs::ObjectBMap;
using rsttest::json;
using namespace std::chrono_literals;

rs::DataChunk chunk(const std::string& block_id, uint64_t offset = 0) {
  rs::FileChunk c;
  c.block_id = block_id;
  c.offset = offset;
  c.size = 65536;
  c.success = true;
  return rs::DataChunk{c};
}

ObjectBlock block(const std::string& download_id, uint64_t gen, const std::string& block_id = "b") {
  ObjectBlock b;
  b.path = "/p";
  b.chunk_info = chunk(block_id);
  b.block_info.block_id = block_id;
  b.block_info.download_id = download_id;
  b.block_info.success = true;
  b.generation_id = gen;
  return b;
}

BlockMeta unit(const std::string& download_id, std::vector<uint64_t> gens, const std::string& dtype = "Bag") {
  BlockMeta m;
  m.download_info.download_type = dtype;
  m.download_info.url_type = download_id;  // tells the units' descriptors apart
  for (uint64_t g : gens) m.blocks.push_back(block(download_id, g));
  return m;
}

std::string shape(const std::vector<BlockMeta>& units) {
  std::string s;
  for (const auto& u : units) {
    s += u.blocks.at(0).block_info.download_id + "(";
    for (const auto& b : u.blocks) {
      EXPECT_EQ(b.block_info.download_id, u.download_info.url_type);
      s += std::to_string(b.generation_id) + ",";
    }
    s += ") ";
  }
  return s;
}

TEST(BlockMetaStage, ConfigurationTable) {
  struct Row {
    uint32_t bound, workers, max_size;
    bool ordered;
    MetaStageConfig want;
  };
  const Row rows[] = {
      {512, 0, 0, false, {16, 512, 100}},   {512, 4, 0, false, {4, 512, 512}},   {512, 0, 100, false, {16, 100, 512}},
      {512, 0, 0, true, {1, 512, 100}},     {512, 4, 0, true, {1, 512, 512}},    {512, 20, 0, false, {16, 512, 512}},
      {512, 0, 1000, false, {16, 512, 512}}, {512, 4, 100, false, {4, 100, 512}}, {512, 16, 0, false, {16, 512, 512}},
      {512, 15, 0, false, {15, 512, 512}},  {0, 4, 0, false, {4, 0, 0}},
  };
  for (const Row& r : rows) {
    qnspec::cset::BatchingBoundaries b;
    b.max_download_meta_batch = r.bound;
    RestoreParams p;
    p.download_meta_worker_count = r.workers;
    p.download_meta_max_size = r.max_size;
    p.ordered_restore = r.ordered;
    EXPECT_EQ(BlockMetaFetch::stage_config(b, p), r.want)
        << r.bound << " " << r.workers << " " << r.max_size << " " << r.ordered;
  }
}

TEST(BlockMetaStage, SortingCutsRunsByDownloadId) {
  struct Row {
    std::vector<BlockMeta> in;
    std::string want;
  };
  std::vector<Row> rows;
  rows.push_back({{unit("A", {1, 3}), unit("B", {2})}, "A(1,) B(2,) A(3,) "});
  rows.push_back({{unit("A", {2, 1}), unit("B", {3})}, "A(1,2,) B(3,) "});
  rows.push_back({{}, ""});
  rows.push_back({{unit("A", {5})}, "A(5,) "});
  for (auto& r : rows) {
    BlockMetaFetch::sort_block_meta_vec_by_generation_id(r.in);
    EXPECT_EQ(shape(r.in), r.want);
  }
}

TEST(BlockMetaStage, PopulateCacheKeepsOnlySpecialUnits) {
  auto ctx = infra::testing::test_runtime();
  (void)ctx;
  struct Row {
    const char* dtype;
    size_t entries;
  };
  const Row rows[] = {{"Block", 0}, {"Bag", 0}, {"Zero", 1}, {"Sparse", 1}};
  for (const Row& r : rows) {
    auto [tx, rx] = infra::sync::mpsc::channel<BlockMeta>(1);
    BlockMetaFetch f(RestoreParams{}, nullptr, MetaCache(kMetaCacheEntries), nullptr, tx);
    BlockMeta u = unit("Z", {1, 2, 3}, r.dtype);  // three blocks of one id
    f.populate_cache(u);
    EXPECT_EQ(f.cache().len(), r.entries) << r.dtype;
    if (r.entries) {
      EXPECT_EQ(f.cache().get("b")->download_info.download_type, r.dtype);
    }
  }
}

class BlockMetaDouble : public rsttest::RstDouble {
 protected:
  struct Stage {
    std::shared_ptr<context::Context> ctx;
    restore_ckpt::RestoreCheckpoint ckpt{"", 0, 0, CheckpointMode::None};
    std::shared_ptr<restore_process::RestoreProcess> router;
    waitg::waitgroup::WaitGroup wg;
    std::optional<infra::sync::mpsc::Sender<ObjectBMap>> in;
    std::optional<infra::runtime::JoinHandle<void>> batching;
    std::optional<infra::sync::mpsc::Receiver<BlockMeta>> out;
  };
  static boost::asio::awaitable<std::optional<infra::Expected<BlockMetaFetch::Started, error::Error>>> start_stage(
      std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
      infra::sync::mpsc::Sender<BlockMeta> tx, std::shared_ptr<restore_process::RestoreProcess> router,
      RestoreParams params) {
    auto op = BlockMetaFetch::start(std::move(ctx), std::move(guard), std::move(tx), std::move(router), std::move(params));
    co_return co_await std::move(op);
  }

  std::unique_ptr<Stage> start(RestoreParams params = {},
                               std::function<void(qnspec::cset::GetSyncConfigRsp&)> change = nullptr) {
    auto s = std::make_unique<Stage>();
    s->ctx = context(false, {10, 20, 2.0f, 500, 0}, std::move(change));
    auto root = restore_object::RstObj::dummy_folder(s->ctx, "", s->ckpt);
    s->router = restore_process::RestoreProcess::new_(s->ctx, s->ckpt, std::move(root), {"/r"}, params);
    auto [tx, rx] = infra::sync::mpsc::channel<BlockMeta>(100);
    s->out = std::move(rx);
    auto started = infra::testing::block_on(rt_, start_stage(s->ctx, s->wg.add_work(), std::move(tx), s->router, params));
    if (!*started) throw std::runtime_error((*started).error().debug());
    s->in = std::move((*started)->cache_tx);
    s->batching = std::move((*started)->batching);
    return s;
  }
  void send(Stage& s, std::string path, const std::string& block_id, uint64_t gen) {
    ASSERT_TRUE(infra::testing::block_on(rt_, s.in->send(ObjectBMap{std::move(path), chunk(block_id), gen})));
  }
  // Moves the clock by the batching wait until `n` units came out, or with `until_closed`
  // until the download queue has closed.
  std::vector<BlockMeta> take(Stage& s, size_t n, bool until_closed = false) {
    std::vector<BlockMeta> got;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((until_closed || got.size() < n) && std::chrono::steady_clock::now() < deadline) {
      if (auto u = s.out->try_recv()) {
        got.push_back(std::move(*u));
        continue;
      }
      if (until_closed && s.batching->is_finished()) {
        // Only per-batch tasks are left: they end without the clock.
        auto u = infra::testing::block_on(rt_, s.out->recv());
        if (!u) break;
        got.push_back(std::move(*u));
        continue;
      }
      clock_.clk->advance(200ms);
      std::this_thread::sleep_for(500us);
    }
    return got;
  }
  // Waits until the cache step has taken `n` records and a moment more for their hand-off,
  // so that the next batch window holds them all.
  void settle(Stage& s, uint64_t n) {
    infra::testing::eventually([&] { return s.ctx->stats().stage_blockmeta_item_in.load() >= n; });
    std::this_thread::sleep_for(50ms);
  }
};

TEST_F(BlockMetaDouble, AThousandRecordsEachInExactlyOneUnit) {
  auto files = seed({25, 25}, "ZLib", "Bag");
  std::vector<std::string> ids;
  for (auto& f : files)
    for (auto& b : f) ids.push_back(b.block_id);
  auto s = start();
  for (uint64_t g = 1; g <= 1000; ++g) send(*s, "/r/f" + std::to_string(1000 + g % 2), ids[g % ids.size()], g);
  std::multiset<uint64_t> gens;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (gens.size() < 1000 && std::chrono::steady_clock::now() < deadline) {
    for (auto& u : take(*s, 1)) {
      for (auto& b : u.blocks) {
        gens.insert(b.generation_id);
        EXPECT_EQ(b.block_info.block_id, b.chunk_info.block_id());
      }
    }
  }
  ASSERT_EQ(gens.size(), 1000u);
  EXPECT_EQ(std::set<uint64_t>(gens.begin(), gens.end()).size(), 1000u);
  // 512 / 16 = 32 records a batch at most.
  for (const auto& c : calls(26)) EXPECT_LE(c["body"]["blockIDs"].size(), 32u);
  EXPECT_EQ(s->ctx->stats().stage_blockmeta_item_in.load(), 1000u);
}

TEST_F(BlockMetaDouble, ASecondZeroBlockComesFromTheCache) {
  seed({1});
  auto s = start();
  send(*s, "/r/a", "Zero-65536", 1);
  auto first = take(*s, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].download_info.download_type, "Zero");
  ctl("DELETE", "/log");
  send(*s, "/r/b", "Zero-65536", 2);
  auto second = take(*s, 1);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(second[0].blocks.size(), 1u);
  EXPECT_EQ(second[0].blocks[0].path, "/r/b");
  EXPECT_EQ(second[0].blocks[0].generation_id, 2u);
  EXPECT_EQ(second[0].download_info.download_type, "Zero");
  EXPECT_EQ(s->ctx->stats().restore_meta_cache_hit_count.load(), 1u);
  EXPECT_EQ(calls(26).size(), 0u);
}

TEST_F(BlockMetaDouble, AnOrderedRestoreSortsEachBatchAndRoutesItsErrorsAfter) {
  auto files = seed({4});
  const auto& a = files[0];
  answer(a[3].block_id, {{"fail", true}});
  RestoreParams p;
  p.ordered_restore = true;
  auto s = start(p);
  // Within one batch (its wait has not passed): generation ids out of order.
  send(*s, "/r/f1000", a[2].block_id, 3);
  send(*s, "/r/f1000", a[3].block_id, 4);
  send(*s, "/r/f1000", a[0].block_id, 1);
  send(*s, "/r/f1000", a[1].block_id, 2);
  settle(*s, 4);
  auto units = take(*s, 3);
  ASSERT_EQ(units.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(units[i].blocks.at(0).generation_id, i + 1);
  infra::testing::eventually([&] { return !lines("Encountered error while receiving block").empty(); });
  size_t last_send = 0, error_at = 0;
  auto all = log_.lines();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].find("Sending Block ") != std::string::npos) last_send = i;
    if (all[i].find("Encountered error while receiving block") != std::string::npos) error_at = i;
  }
  EXPECT_GT(error_at, last_send);
  EXPECT_FALSE(s->router->fatal_error());  // a path-level error
}

TEST_F(BlockMetaDouble, AfterARestoreLevelErrorBatchesAreDrainedAndDropped) {
  auto files = seed({2});
  auto s = start();
  infra::testing::block_on(
      rt_, s->router->process_error({error::Error(error::Error::Tag::JobAborted), {pipedefs::RestoreLevel{}}}));
  ASSERT_TRUE(s->router->fatal_error());
  ctl("DELETE", "/log");
  send(*s, "/r/f1000", files[0][0].block_id, 1);
  send(*s, "/r/f1000", files[0][1].block_id, 2);
  infra::testing::eventually([&] {
    clock_.clk->advance(200ms);
    return !lines("Encountered fatal error in BlockMetaFetch process batch. Continuing.").empty();
  });
  s->in.reset();
  EXPECT_TRUE(take(*s, 0, true).empty());
  EXPECT_EQ(calls(26).size(), 0u);
}

// An idle batching task wakes at each window's end and opens the next window: one timer a
// window, counted by the clock.
TEST_F(BlockMetaDouble, AnIdleQueueWakesEveryBatchWait) {
  struct CountingClock : infra::clock::TestClock {
    std::atomic<int> windows{0};
    infra::clock::TimerPtr schedule(infra::clock::TimePoint at, std::function<void()> fn) override {
      if (at - now() == 200ms) ++windows;
      return TestClock::schedule(at, std::move(fn));
    }
  };
  auto clk = std::make_shared<CountingClock>();
  infra::clock::set(clk);
  seed({1});
  auto s = start();
  infra::testing::eventually([&] { return clk->windows.load() == 1; });
  for (int i = 1; i <= 3; ++i) {
    clk->advance(199ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clk->windows.load(), i) << "woke early";
    clk->advance(1ms);
    infra::testing::eventually([&] { return clk->windows.load() == i + 1; });
  }
  EXPECT_EQ(calls(26).size(), 0u);
  EXPECT_EQ(s->ctx->stats().stage_blockmeta_in.load(), 0u);
  s->in.reset();
  EXPECT_TRUE(infra::testing::block_on(rt_, s->batching->join()));
}

TEST_F(BlockMetaDouble, ClosingTheInputEndsEveryTaskAndTheDownloadQueue) {
  auto files = seed({3});
  auto s = start();
  for (uint64_t g = 1; g <= 3; ++g) send(*s, "/r/f1000", files[0][g - 1].block_id, g);
  s->in.reset();
  auto units = take(*s, 0, true);
  size_t blocks = 0;
  for (auto& u : units) blocks += u.blocks.size();
  EXPECT_EQ(blocks, 3u);
  EXPECT_TRUE(infra::testing::block_on(rt_, s->batching->join()));
  // The stage's unit of the wait group is given back.
  infra::testing::block_on(rt_, s->wg.wait());
  EXPECT_EQ(s->ctx->stats().stage_blockmeta_in.load(), s->ctx->stats().stage_blockmeta_out.load());
  EXPECT_EQ(lines("Shutting down BlockMetaFetch process_cache thread. Channel closed.").size(), 1u);
  EXPECT_EQ(lines("Shutting down BlockMetaFetch process thread. Channel closed.").size(), 1u);
}

// A boundary of 0 with a setting given would size the batching queue at 0: it gets one slot
// and a warning, and the stage still runs, one record a batch.
TEST_F(BlockMetaDouble, AChannelSizeOfZeroBecomesOne) {
  auto files = seed({2});
  RestoreParams p;
  p.download_meta_worker_count = 4;
  auto s = start(p, [](qnspec::cset::GetSyncConfigRsp& c) { c.batching_boundaries.max_download_meta_batch = 0; });
  EXPECT_EQ(lines("Block-metadata channel size 0 raised to 1.").size(), 1u);
  send(*s, "/r/f1000", files[0][0].block_id, 1);
  send(*s, "/r/f1000", files[0][1].block_id, 2);
  s->in.reset();
  auto units = take(*s, 0, true);
  EXPECT_EQ(units.size(), 2u);
  for (const auto& c : calls(26)) EXPECT_EQ(c["body"]["blockIDs"].size(), 1u);
}

}  // namespace
}  // namespace syncer::rst::pipeline::blockmeta
