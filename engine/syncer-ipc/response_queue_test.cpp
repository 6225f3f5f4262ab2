#include "response_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using Queue = syncer_ipc::ResponseQueue<int>;

namespace {

// Starts one task per value that sends it and then drops its sending end.
void spawn_senders(asio::thread_pool& pool, Queue::Sender& base, int first, int count,
                   std::atomic<int>* sent = nullptr) {
  for (int i = first; i < first + count; ++i) {
    asio::co_spawn(
        pool,
        [s = base.clone(), i, sent]() mutable -> asio::awaitable<void> {
          int v = i;
          if (!s.try_send(v)) co_await s.async_send(v, asio::use_awaitable);
          if (sent) sent->fetch_add(1);
          s.reset();
        },
        asio::detached);
  }
}

}  // namespace

TEST(ResponseQueue, ClosedAfterLastSenderYieldsHeldItemsThenNothing) {
  auto [tx, rx] = Queue::make(4);
  int a = 1, b = 2;
  ASSERT_TRUE(tx.try_send(a));
  ASSERT_TRUE(tx.try_send(b));
  tx.reset();
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), std::nullopt);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(ResponseQueue, FullQueueMakesSendersWaitInArrivalOrder) {
  asio::io_context io;
  auto [tx, rx] = Queue::make(2);
  std::vector<int> done;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [s = tx.clone(), i, &done]() mutable -> asio::awaitable<void> {
          int v = i;
          if (!s.try_send(v)) co_await s.async_send(v, asio::use_awaitable);
          done.push_back(i);
        },
        asio::detached);
  }
  io.poll();
  io.restart();
  EXPECT_EQ(done, (std::vector<int>{0, 1}));
  // Counting moves waiting senders in only up to the capacity.
  EXPECT_EQ(rx.len(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.receive(), i);
  io.run();
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ResponseQueue, CapacityZeroHandsEachItemStraightToAReceiver) {
  asio::io_context io;
  auto [tx, rx] = Queue::make(0);
  int v = 9;
  EXPECT_FALSE(tx.try_send(v));
  bool sent = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await tx.async_send(7, asio::use_awaitable);
        sent = true;
      },
      asio::detached);
  io.poll();
  io.restart();
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.len(), 0u);
  EXPECT_EQ(rx.receive(), 7);
  io.run();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.len(), 0u);
}

TEST(ResponseQueue, DroppedReceiverReleasesWaitingSenders) {
  asio::io_context io;
  std::atomic<int> finished{0};
  {
    auto [tx, rx] = Queue::make(1);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [s = tx.clone(), &finished]() mutable -> asio::awaitable<void> {
            int v = 1;
            if (!s.try_send(v)) co_await s.async_send(v, asio::use_awaitable);
            finished.fetch_add(1);
          },
          asio::detached);
    }
    io.poll();
    io.restart();
    EXPECT_EQ(finished.load(), 1);
  }
  io.run();
  EXPECT_EQ(finished.load(), 3);
}

TEST(ResponseQueue, ManySendersAndReceiversDeliverEachItemOnce) {
  constexpr int kItems = 10000;
  asio::thread_pool pool(4);
  auto [tx, rx] = Queue::make(200);
  std::mutex m;
  std::multiset<int> got;
  std::vector<std::thread> receivers;
  for (int r = 0; r < 10; ++r) {
    receivers.emplace_back([&, rxp = &rx] {
      while (auto v = rxp->receive()) {
        std::lock_guard lk(m);
        got.insert(*v);
      }
    });
  }
  std::vector<std::thread> requesters;
  for (int t = 0; t < 10; ++t) {
    requesters.emplace_back([&, t] { spawn_senders(pool, tx, t * (kItems / 10), kItems / 10); });
  }
  for (auto& t : requesters) t.join();
  tx.reset();
  for (auto& t : receivers) t.join();
  pool.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
  int expect = 0;
  for (int v : got) EXPECT_EQ(v, expect++);
}

// A sender parks, a receiver takes its item and its task resumes and ends on
// another pool thread while the parking call is still returning. Many parked
// senders and one receiver make that window common; on one core this crashed
// or hung within a few rounds when the parking call still read the queue
// through its own (by then freed) initiation object.
TEST(ResponseQueue, ParkedSenderMayFinishBeforeItsSendCallReturns) {
#if defined(__SANITIZE_THREAD__)
  // Each round is many times slower there; the stress runs repeat the test instead.
  constexpr int kRounds = 2;
#else
  constexpr int kRounds = 20;
#endif
  constexpr int kItems = 5000;
  constexpr int kRequesters = 4;
  for (int round = 0; round < kRounds; ++round) {
    asio::thread_pool pool(4);
    auto [tx, rx] = Queue::make(100);
    int received = 0;
    std::thread receiver([&received, rxp = &rx] {
      while (rxp->receive()) ++received;
    });
    std::vector<std::thread> requesters;
    for (int t = 0; t < kRequesters; ++t) {
      requesters.emplace_back(
          [&, t] { spawn_senders(pool, tx, t * (kItems / kRequesters), kItems / kRequesters); });
    }
    for (auto& t : requesters) t.join();
    tx.reset();
    receiver.join();
    pool.join();
    ASSERT_EQ(received, kItems) << "round " << round;
  }
}

namespace {
void wait_parked(Queue::Receiver& rx, uint64_t n) {
  while (rx.parked() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

// The receiver that parked last takes the next item, and only it wakes: the
// one parked earlier keeps sleeping until the item after.
TEST(ResponseQueue, AnItemGoesToTheReceiverThatParkedLast) {
  for (uint64_t cap : {0, 4}) {
    asio::io_context io;
    auto [tx, rx] = Queue::make(cap);
    std::optional<int> first, second;
    std::thread a([&, rxp = &rx] { first = rxp->receive(); });
    wait_parked(rx, 1);
    std::thread b([&, rxp = &rx] { second = rxp->receive(); });
    wait_parked(rx, 2);
    asio::co_spawn(
        io,
        [s = tx.clone()]() mutable -> asio::awaitable<void> {
          int v = 1;
          if (!s.try_send(v)) co_await s.async_send(v, asio::use_awaitable);
        },
        asio::detached);
    io.run();
    b.join();
    EXPECT_EQ(second, 1) << "cap " << cap;
    EXPECT_EQ(rx.parked(), 1u) << "cap " << cap;
    int v = 2;
    ASSERT_TRUE(tx.try_send(v));
    a.join();
    EXPECT_EQ(first, 2) << "cap " << cap;
  }
}

TEST(ResponseQueue, ClosingWakesEveryParkedReceiver) {
  auto [tx, rx] = Queue::make(8);
  std::atomic<int> ended{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < 10; ++i) {
    receivers.emplace_back([&, rxp = &rx] {
      EXPECT_EQ(rxp->receive(), std::nullopt);
      ended.fetch_add(1);
    });
  }
  wait_parked(rx, 10);
  tx.reset();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(ended.load(), 10);
  EXPECT_EQ(rx.parked(), 0u);
}

// One item at a time to three receivers that keep parking and waking, so the
// same sleeping places are reused while a late wake-up may still be on its way
// to one of them: a lost wake-up hangs, a doubled one shows in the count.
TEST(ResponseQueue, HandOffsToReusedReceiversLoseNoWakeUp) {
  constexpr int kItems = 30000;
  auto [tx, rx] = Queue::make(0);
  std::atomic<int> taken{0};
  std::atomic<long> sum{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&, rxp = &rx] {
      while (auto v = rxp->receive()) {
        sum.fetch_add(*v);
        taken.fetch_add(1, std::memory_order_release);
        taken.notify_all();
      }
    });
  }
  for (int i = 1; i <= kItems; ++i) {
    // Wait for a parked receiver, so every item takes the hand-off path.
    while (rx.parked() == 0) std::this_thread::yield();
    int v = i;
    ASSERT_TRUE(tx.try_send(v));
    int t;
    while ((t = taken.load(std::memory_order_acquire)) < i) taken.wait(t);
  }
  tx.reset();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(taken.load(), kItems);
  EXPECT_EQ(sum.load(), static_cast<long>(kItems) * (kItems + 1) / 2);
}
