#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "infra/clock.h"
#include "infra/sync/channel.h"
#include "infra/sync/notify.h"
#include "infra/sync/once_cell.h"
#include "infra/sync/oneshot.h"
#include "infra/sync/rwlock.h"
#include "infra/sync/semaphore.h"
#include "infra/sync/sleep.h"
#include "infra/sync/watch.h"
#include "infra/test_util.h"

namespace infra::sync {
namespace {

namespace asio = boost::asio;
using infra::testing::block_on;
using infra::testing::eventually;
using infra::testing::ClockGuard;
using infra::testing::test_runtime;
using namespace std::chrono_literals;

TEST(Semaphore, FifoLargeHeadHoldsBackSmallOnes) {
  auto rt = test_runtime();
  Semaphore sem(8);
  auto p1 = sem.try_acquire(6);
  ASSERT_TRUE(p1);
  std::vector<int> order;
  std::mutex mu;
  auto take = [&](uint64_t n, int tag) -> asio::awaitable<void> {
    auto p = co_await sem.acquire(n);
    std::lock_guard lk(mu);
    order.push_back(tag);
  };
  auto big = rt.spawn(take(8, 1));
  eventually([&] { return !sem.try_acquire(0); });  // someone waits: even a zero request queues behind
  auto small = rt.spawn(take(1, 2));
  std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty());  // 2 free, but the 8 at the head holds the 1 back
  }
  p1.reset();
  ASSERT_TRUE(block_on(rt, big.join()));
  ASSERT_TRUE(block_on(rt, small.join()));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(sem.available_permits(), 8u);
}

TEST(Semaphore, TotalCountsAddedPermitsNotTakenOnes) {
  Semaphore sem(5);
  auto p = sem.try_acquire(4);
  ASSERT_TRUE(p);
  EXPECT_EQ(sem.total_permits(), 5u);
  sem.add_permits(3);
  p.reset();
  EXPECT_EQ(sem.total_permits(), 8u);
  EXPECT_EQ(sem.available_permits(), 8u);
  sem.add_permits(UINT64_MAX);
  EXPECT_EQ(sem.total_permits(), UINT64_MAX);
}

TEST(Semaphore, CancelledHeadLetsOthersThroughAndCloseWakesAll) {
  auto rt = test_runtime();
  Semaphore sem(3);
  auto big = rt.spawn([](Semaphore s) -> asio::awaitable<void> { (void)co_await s.acquire(5); }(sem));
  eventually([&] { return !sem.try_acquire(1); });
  auto small = rt.spawn([](Semaphore s) -> asio::awaitable<uint64_t> {
    auto p = co_await s.acquire(2);
    co_return p ? p->count() : 0;
  }(sem));
  big.abort();
  auto rb = block_on(rt, big.join());
  ASSERT_FALSE(rb);
  EXPECT_TRUE(rb.error().is_cancelled());
  auto rs = block_on(rt, small.join());
  ASSERT_TRUE(rs);
  EXPECT_EQ(*rs, 2u);
  EXPECT_EQ(sem.available_permits(), 3u);

  Semaphore closed(0);
  auto w = rt.spawn([](Semaphore s) -> asio::awaitable<bool> { co_return (co_await s.acquire(1)).has_value(); }(closed));
  eventually([&] { return !closed.try_acquire(0); });
  closed.close();
  auto rw = block_on(rt, w.join());
  ASSERT_TRUE(rw);
  EXPECT_FALSE(*rw);
}

TEST(Semaphore, SplitPermitsGoBackOnTheirOwn) {
  auto rt = test_runtime();
  Semaphore sem(5);
  auto whole = sem.try_acquire(3);
  ASSERT_TRUE(whole);
  auto one = whole->split(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->count(), 1u);
  EXPECT_EQ(whole->count(), 2u);
  EXPECT_FALSE(whole->split(3));  // more than held: nothing moves
  EXPECT_EQ(whole->count(), 2u);
  whole.reset();
  EXPECT_EQ(sem.available_permits(), 4u);
  // A waiter for the whole budget gets through once the split-off permit goes too.
  auto all = rt.spawn([](Semaphore s) -> asio::awaitable<uint64_t> { co_return (co_await s.acquire(5))->count(); }(sem));
  eventually([&] { return sem.waiters() == 1; });
  one.reset();
  auto r = block_on(rt, all.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(sem.available_permits(), 5u);
}

TEST(Oneshot, ValueDroppedSenderAndTimeoutByTestClock) {
  auto rt = test_runtime();
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_TRUE(tx.send(3));
    auto v = block_on(rt, rx.recv());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 3);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    auto v = block_on(rt, rx.recv());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), oneshot::RecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto r = std::move(rx); }
    auto back = tx.send(9);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), 9);
  }
  ClockGuard g;
  auto [tx, rx] = oneshot::channel<int>();
  auto h = rt.spawn([](oneshot::Receiver<int> rx) -> asio::awaitable<int> {
    auto r = co_await rx.recv_timeout(std::chrono::hours(24 * 7));
    co_return r ? *r : (r.error() == oneshot::RecvError::TimedOut ? -1 : -2);
  }(std::move(rx)));
  eventually([&] { return g.clk->pending() == 1; });
  g.clk->advance(std::chrono::hours(24 * 7));
  auto r = block_on(rt, h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, -1);
}

TEST(Channel, CapacityWeakSendersAndClose) {
  auto rt = test_runtime();
  auto [tx, rx] = mpsc::channel<int>(2);
  EXPECT_EQ(tx.capacity(), 2u);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.capacity(), 0u);
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, mpsc::TrySendError<int>::Full);
  EXPECT_EQ(full.error().value, 3);

  // A blocked sender goes on once an item is taken.
  auto sender = rt.spawn([](mpsc::Sender<int> tx) -> asio::awaitable<bool> { co_return bool(co_await tx.send(3)); }(tx));
  std::this_thread::sleep_for(2ms);
  auto a = block_on(rt, rx.recv());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 1);
  auto sent = block_on(rt, sender.join());
  ASSERT_TRUE(sent && *sent);

  auto weak = tx.downgrade();
  EXPECT_EQ(weak.max_capacity(), 2u);
  EXPECT_EQ(weak.capacity(), std::optional<size_t>(0));
  {
    auto strong = weak.upgrade();
    ASSERT_TRUE(strong);
  }
  { auto gone = std::move(tx); }
  EXPECT_FALSE(weak.upgrade());  // no strong sender left
  EXPECT_EQ(*block_on(rt, rx.recv()), 2);
  EXPECT_EQ(*block_on(rt, rx.recv()), 3);
  EXPECT_FALSE(block_on(rt, rx.recv()));  // closed and drained
}

TEST(Channel, ReceiverGoneGivesItemsBackAndRecvUntilTimesOut) {
  auto rt = test_runtime();
  auto [tx, rx] = mpsc::channel<std::string>(1);
  rx.close();
  auto r = block_on(rt, tx.send("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, "x");

  ClockGuard g;
  auto [tx2, rx2] = mpsc::channel<int>(4);
  auto rxp = std::make_shared<mpsc::Receiver<int>>(std::move(rx2));
  auto h = rt.spawn([](std::shared_ptr<mpsc::Receiver<int>> rx) -> asio::awaitable<int> {
    std::optional<int> out;
    auto st = co_await rx->recv_until(out, clock::now() + 10min);
    co_return st == mpsc::Receiver<int>::Status::TimedOut ? -1 : (out ? *out : -2);
  }(rxp));
  eventually([&] { return g.clk->pending() == 1; });
  g.clk->advance(10min);
  EXPECT_EQ(*block_on(rt, h.join()), -1);
  // The timed-out waiter left: a later item is not lost to it.
  EXPECT_TRUE(tx2.try_send(4));
  EXPECT_EQ(rxp->try_recv(), std::optional<int>(4));
}

TEST(Channel, CancelledRecvLosesNoItem) {
  auto rt = test_runtime();
  auto [tx, rx] = mpsc::channel<int>(4);
  auto rxp = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
  auto h = rt.spawn([](std::shared_ptr<mpsc::Receiver<int>> rx) -> asio::awaitable<void> {
    (void)co_await rx->recv();
  }(rxp));
  std::this_thread::sleep_for(2ms);
  h.abort();
  (void)block_on(rt, h.join());
  EXPECT_TRUE(tx.try_send(7));
  EXPECT_EQ(*block_on(rt, rxp->recv()), 7);
}

TEST(Watch, LatestValueAndChanges) {
  auto rt = test_runtime();
  watch::Sender<int> tx(0);
  auto rx = tx.subscribe();
  auto h = rt.spawn([](watch::Receiver<int> rx) -> asio::awaitable<int> {
    co_await rx.wait_for([](const int& v) { return v >= 3; });
    co_return rx.borrow();
  }(rx));
  for (int i = 1; i <= 3; ++i) tx.send_replace(i);
  EXPECT_EQ(*block_on(rt, h.join()), 3);
  EXPECT_EQ(rx.borrow(), 3);
  auto gone = rt.spawn([](watch::Receiver<int> rx) -> asio::awaitable<bool> {
    rx.borrow_and_update();
    co_return co_await rx.changed();
  }(rx));
  std::this_thread::sleep_for(2ms);
  { auto t = std::move(tx); }
  EXPECT_FALSE(*block_on(rt, gone.join()));
}

TEST(RwLock, WriterExcludesReadersAndQueuedWriterHoldsBackNewReaders) {
  auto rt = test_runtime();
  RwLock<int> lock(0);
  auto r1 = block_on(rt, lock.read());
  auto writer = rt.spawn([](RwLock<int>& l) -> asio::awaitable<void> {
    auto w = co_await l.write();
    *w = 5;
  }(lock));
  eventually([&] { return lock.waiters() == 1; });
  std::atomic<bool> reader_done{false};
  auto reader = rt.spawn([](RwLock<int>& l, std::atomic<bool>& d) -> asio::awaitable<int> {
    auto r = co_await l.read();
    d = true;
    co_return *r;
  }(lock, reader_done));
  eventually([&] { return lock.waiters() == 2; });
  EXPECT_FALSE(reader_done);  // behind the waiting writer
  { auto drop = std::move(r1); }
  ASSERT_TRUE(block_on(rt, writer.join()));
  EXPECT_EQ(*block_on(rt, reader.join()), 5);
}

TEST(OnceCell, FirstStoreWins) {
  OnceCell<std::string> c;
  EXPECT_EQ(c.get(), nullptr);
  std::vector<std::thread> ts;
  std::atomic<int> wins{0};
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { wins += c.set(std::to_string(i)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins, 1);
  ASSERT_NE(c.get(), nullptr);
  EXPECT_FALSE(c.set("late"));
  EXPECT_NE(*c.get(), "late");
}

TEST(Notify, WakeUpWithoutWaiterIsKept) {
  auto rt = test_runtime();
  Notify n;
  n.notify_one();
  block_on(rt, n.notified());  // returns at once with the kept wake-up
  auto h = rt.spawn([](Notify n) -> asio::awaitable<void> { co_await n.notified(); }(n));
  std::this_thread::sleep_for(2ms);
  n.notify_one();
  EXPECT_TRUE(block_on(rt, h.join()));
}

TEST(Sleep, FollowsTestClockAndDaysTakeNoTime) {
  auto rt = test_runtime();
  ClockGuard g;
  auto h = rt.spawn([]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(24 * 7)); }());
  eventually([&] { return g.clk->pending() == 1; });
  g.clk->advance(std::chrono::hours(24 * 7) - 1s);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(h.is_finished());
  g.clk->advance(1s);
  EXPECT_TRUE(block_on(rt, h.join()));
}

}  // namespace
}  // namespace infra::sync
