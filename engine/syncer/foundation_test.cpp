// GCC 12 with the address sanitizer reports the vector inside optional<Batch> as
// maybe-uninitialized (a known false positive of that pairing).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <thread>

#include "infra/clock.h"
#include "infra/stats.h"
#include "infra/test_util.h"
#include "syncer/batch.h"
#include "syncer/data_limit.h"
#include "syncer/pause_util.h"

namespace syncer {
namespace {

namespace asio = boost::asio;
using infra::testing::block_on;
using infra::testing::eventually;
using infra::testing::ClockGuard;
using infra::testing::test_runtime;
using namespace std::chrono_literals;

TEST(DataLimit, ClampedFifoAcquire) {
  auto rt = test_runtime();
  DataLimit dl(100);
  auto a = block_on(rt, dl.limited_acquire(30));
  auto b = block_on(rt, dl.limited_acquire(70));
  EXPECT_EQ(dl.available_permits(), 0u);
  auto c = rt.spawn(dl.limited_acquire(1));
  eventually([&] { return dl.waiters() == 1; });
  EXPECT_FALSE(c.is_finished());
  { auto drop = std::move(a); }
  auto rc = block_on(rt, c.join());
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->count(), 1u);
  { auto drop = std::move(*rc); }
  { auto drop = std::move(b); }
  auto whole = block_on(rt, dl.limited_acquire(500));
  EXPECT_EQ(whole.count(), 100u);
  EXPECT_EQ(dl.available_permits(), 0u);
}

TEST(DataLimit, FairnessAndCancellation) {
  auto rt = test_runtime();
  DataLimit dl(10);
  auto hold = block_on(rt, dl.limited_acquire(10));
  std::vector<int> order;
  std::mutex mu;
  auto take = [&](uint64_t n, int tag) -> asio::awaitable<void> {
    auto p = co_await dl.limited_acquire(n);
    std::lock_guard lk(mu);
    order.push_back(tag);
  };
  auto big = rt.spawn(take(8, 1));
  eventually([&] { return dl.waiters() == 1; });
  auto cancelled = rt.spawn(take(5, 9));
  eventually([&] { return dl.waiters() == 2; });
  auto small = rt.spawn(take(3, 2));  // fits only once the 8 is given back
  eventually([&] { return dl.waiters() == 3; });
  cancelled.abort();
  EXPECT_FALSE(block_on(rt, cancelled.join()));
  { auto drop = std::move(hold); }
  EXPECT_TRUE(block_on(rt, big.join()));
  EXPECT_TRUE(block_on(rt, small.join()));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(dl.available_permits(), 10u);
}

TEST(DataLimit, ZeroMeansUnlimited) {
  auto rt = test_runtime();
  DataLimit dl(0);
  auto p = block_on(rt, dl.limited_acquire(1048576));
  EXPECT_EQ(p.count(), 0u);
  EXPECT_EQ(dl.available_permits(), 0u);
}

TEST(PauseEvent, WaitForResume) {
  auto rt = test_runtime();
  pause_util::PauseEvent ev;
  EXPECT_FALSE(ev.get());
  block_on(rt, ev.wait_for_resume());  // not paused: at once
  ev.set(true);
  auto w = rt.spawn(ev.wait_for_resume());
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(w.is_finished());
  ev.set(true);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(w.is_finished());
  ev.set(false);
  EXPECT_TRUE(block_on(rt, w.join()));
}

struct Item {
  uint64_t w = 1;
  bool skip = false;
  uint64_t weight() const { return w; }
  bool skip_batch_wait() const { return skip; }
};

using Batcher = batch::RecvBatcher<Item>;

TEST(RecvBatcher, WeightTimeSkipAndClose) {
  auto rt = test_runtime();
  ClockGuard g;
  auto [tx, rx] = infra::sync::mpsc::channel<Item>(16);
  auto batcher = std::make_shared<Batcher>("upload", std::move(rx), 3, 1000);
  auto next = [](std::shared_ptr<Batcher> b) -> asio::awaitable<std::optional<Batcher::Batch>> {
    co_return co_await b->next_batch();
  };

  // Weight: items of weight 1 arriving every 10 ms make batches of 3.
  auto h = rt.spawn(next(batcher));
  for (int i = 0; i < 3; ++i) {
    eventually([&] { return g.clk->pending() == 1; });
    g.clk->advance(10ms);
    ASSERT_TRUE(tx.try_send(Item{}));
  }
  auto b1 = block_on(rt, h.join());
  ASSERT_TRUE(b1 && *b1);
  EXPECT_EQ((*b1)->items.size(), 3u);
  EXPECT_EQ((*b1)->weight, 3u);
  EXPECT_EQ((*b1)->elapsed_ms, 30u);

  // Time: a single item is handed on when the 1000 ms are used up.
  ASSERT_TRUE(tx.try_send(Item{}));
  h = rt.spawn(next(batcher));
  eventually([&] { return g.clk->pending() == 1; });
  g.clk->advance(999ms);
  eventually([&] { return g.clk->pending() == 1; });
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(h.is_finished());
  g.clk->advance(1ms);
  auto b2 = block_on(rt, h.join());
  ASSERT_TRUE(b2 && *b2);
  EXPECT_EQ((*b2)->items.size(), 1u);
  EXPECT_EQ((*b2)->elapsed_ms, 1000u);

  // An empty batch after the wait limit counts as empty.
  h = rt.spawn(next(batcher));
  eventually([&] { return g.clk->pending() == 1; });
  g.clk->advance(1000ms);
  auto b3 = block_on(rt, h.join());
  ASSERT_TRUE(b3 && *b3);
  EXPECT_TRUE((*b3)->items.empty());
  EXPECT_EQ(batcher->empty(), 1u);

  // An item asking to skip the wait ends the batch at once, included.
  ASSERT_TRUE(tx.try_send(Item{1, false}));
  ASSERT_TRUE(tx.try_send(Item{1, true}));
  auto b4 = block_on(rt, next(batcher));
  ASSERT_TRUE(b4);
  EXPECT_EQ(b4->items.size(), 2u);

  // Closed with items held: handed on; then closed and drained: none.
  ASSERT_TRUE(tx.try_send(Item{1, false}));
  { auto gone = std::move(tx); }
  auto b5 = block_on(rt, next(batcher));
  ASSERT_TRUE(b5);
  EXPECT_EQ(b5->items.size(), 1u);
  EXPECT_FALSE(block_on(rt, next(batcher)));
  EXPECT_EQ(batcher->batches(), 5u);
  EXPECT_EQ(batcher->items(), 7u);
  EXPECT_EQ(batcher->cumulative_weight(), 7u);
}

TEST(CacheStatus, DebugForm) {
  EXPECT_EQ(infra::stats::CacheStatus{}.debug(),
            "CacheStatus { kw_configured: false, kw_connected: false, kw_disconnect_error_code: 0, "
            "kw_fall_back_enabled: false, fall_back_to_cloud_occurred: false }");
}

}  // namespace
}  // namespace syncer
