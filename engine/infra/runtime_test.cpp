#include "infra/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>


#include "infra/cpu_pool.h"
#include "infra/sync/semaphore.h"
#include "infra/sync/sleep.h"
#include "infra/test_util.h"

namespace infra::runtime {
namespace detail {
bool has_runtime();
}
namespace {

using infra::testing::block_on;
using infra::testing::test_runtime;

TEST(Runtime, FailedCreationLeavesCellEmptyAndFirstCountsHold) {
  if (detail::has_runtime()) GTEST_SKIP() << "runtime already made in this process";
  auto bad = get_runtime(0, 1, {});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(detail::has_runtime());
  auto first = get_runtime(4, 8, {});
  ASSERT_TRUE(first);
  auto second = get_runtime(2, 2, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->snapshot_runtime_stats().num_workers, 4u);
  EXPECT_EQ(&first->runtime(), &second->runtime());
}

TEST(Runtime, LaterCallsReturnTheSameRuntime) {
  auto a = test_runtime();
  auto b = get_runtime(16, 1, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(&a.runtime(), &b->runtime());
  EXPECT_EQ(b->snapshot_runtime_stats().num_workers, 4u);
}

asio::awaitable<std::string> thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  co_return std::string(buf);
}

TEST(Runtime, SpawnJoinValuesAndThreadNames) {
  auto rt = test_runtime();
  auto h = rt.spawn(thread_name());
  auto r = block_on(rt, h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "syncer-rt");
  auto b = rt.spawn_blocking([] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  });
  auto rb = block_on(rt, b.join());
  ASSERT_TRUE(rb);
  EXPECT_EQ(*rb, "syncer-rt");
}

asio::awaitable<int> throws() {
  throw std::runtime_error("boom");
  co_return 1;
}

TEST(Runtime, PanicAndAbortBecomeJoinErrors) {
  auto rt = test_runtime();
  auto r = block_on(rt, rt.spawn(throws()).join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "task panicked: boom");

  sync::Semaphore sem(0);
  auto waiting = [](sync::Semaphore s) -> asio::awaitable<void> { (void)co_await s.acquire(1); }(sem);
  auto h = rt.spawn(std::move(waiting));
  h.abort();
  auto ra = block_on(rt, h.join());
  ASSERT_FALSE(ra);
  EXPECT_TRUE(ra.error().is_cancelled());
  // The cancelled waiter left the queue: a permit added now stays free.
  sem.add_permits(1);
  EXPECT_EQ(sem.available_permits(), 1u);

  auto rb = block_on(rt, rt.spawn_blocking([]() -> int { throw std::runtime_error("io"); }).join());
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().to_string(), "task panicked: io");
}

TEST(Runtime, AbortAfterTheTaskEndedIsHarmless) {
  auto rt = test_runtime();
  for (int i = 0; i < 50; ++i) {
    auto h = rt.spawn([]() -> asio::awaitable<int> { co_return 7; }());
    infra::testing::eventually([&] { return h.is_finished(); });
    h.abort();
    auto r = block_on(rt, h.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
  }
}

TEST(Runtime, DroppedHandleLetsTaskRunDetached) {
  auto rt = test_runtime();
  auto [tx, rx] = sync::oneshot::channel<int>();
  {
    auto task = [](sync::oneshot::Sender<int> tx) -> asio::awaitable<void> {
      co_await sync::sleep_for(std::chrono::milliseconds(5));
      (void)tx.send(5);
    };
    (void)rt.spawn(task(std::move(tx)));
  }
  auto v = block_on(rt, rx.recv());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 5);
}

TEST(Runtime, SpawnCarriesSpanAndSpawnBlockingDoesNot) {
  infra::testing::LogCapture cap("debug");
  auto span = logger::create_span(7, "backup");
  auto rt = test_runtime(span);
  auto task = []() -> asio::awaitable<void> {
    VLOG_INFO("syncer::test").message("first");
    co_await sync::sleep_for(std::chrono::milliseconds(2));  // resumes later, maybe elsewhere
    VLOG_INFO("syncer::test").message("second");
  };
  ASSERT_TRUE(block_on(rt, rt.spawn(task()).join()));
  ASSERT_TRUE(block_on(rt, rt.spawn_blocking([] { VLOG_INFO("syncer::test").message("blocking"); }).join()));
  auto lines = cap.lines();
  std::string prefix = "vuk{jobop=\"backup\" jobid=7 id=" + std::to_string(span.id()) + "}: syncer::test: ";
  int with = 0, without = 0;
  for (const auto& l : lines) {
    if (l.find(prefix + "first") != std::string::npos || l.find(prefix + "second") != std::string::npos) ++with;
    if (l.find(" INFO syncer::test: blocking\n") != std::string::npos) ++without;
  }
  EXPECT_EQ(with, 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(without, 1) << ::testing::PrintToString(lines);
}

TEST(Runtime, StatsLine) {
  auto rt = test_runtime();
  {
    infra::testing::LogCapture off("error");
    rt.log_runtime_stats("backup");  // INFO off: nothing written
    EXPECT_TRUE(off.lines().empty());
  }
  infra::testing::LogCapture cap("info");
  rt.log_runtime_stats("backup");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  const std::string head = " INFO infra::runtime: op=\"log_runtime_stats\" caller_op=\"backup\" stats=RuntimeStats { num_workers: 4, num_alive_tasks: ";
  EXPECT_NE(l.find(head), std::string::npos) << l;
  EXPECT_NE(l.find(", global_queue_depth: "), std::string::npos) << l;
  EXPECT_NE(l.find(", workers_busy_total_ms: "), std::string::npos) << l;
  EXPECT_EQ(l.substr(l.size() - 3), " }\n") << l;
}

TEST(CpuPool, FirstCountHoldsAndJobsAnswer) {
  auto p = get_cpu_task_executor(2);
  ASSERT_TRUE(p);
  auto q = get_cpu_task_executor(7);
  ASSERT_TRUE(q);
  EXPECT_EQ(p->get(), q->get());
  EXPECT_EQ((*q)->threads(), 2u);
  auto rt = test_runtime();
  auto rx = (*p)->spawn([] { return 6 * 7; });
  auto v = block_on(rt, rx.recv());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  auto rx2 = (*p)->spawn([]() -> int { throw std::runtime_error("x"); });
  auto v2 = block_on(rt, rx2.recv());
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error(), sync::oneshot::RecvError::Closed);
}

// Many tasks hand work to the CPU pool and wait for it back at once, so replies from
// pool threads race with workers going to sleep: a lost wake-up leaves a task waiting.
TEST(Runtime, EveryPoolReplyWakesItsTask) {
  auto pool = get_cpu_task_executor(2);
  ASSERT_TRUE(pool);
  auto rt = test_runtime();
  constexpr int kTasks = 32, kTrips = 200;
  auto task = [](std::shared_ptr<CpuPool> p, int id) -> asio::awaitable<long> {
    long sum = 0;
    for (int i = 0; i < kTrips; ++i) {
      auto rx = p->spawn([id, i] { return long(id) * kTrips + i; });
      auto v = co_await rx.recv();
      if (!v) co_return -1;
      sum += *v;
    }
    co_return sum;
  };
  std::vector<JoinHandle<long>> hs;
  for (int t = 0; t < kTasks; ++t) hs.push_back(rt.spawn(task(*pool, t)));
  for (int t = 0; t < kTasks; ++t) {
    auto r = block_on(rt, hs[t].join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, long(t) * kTrips * kTrips + long(kTrips) * (kTrips - 1) / 2) << t;
  }
}

// A worker kept busy by one long handler must not hold back a task that a pool reply or
// another thread wakes meanwhile: idle workers take it. The long handler gives up after
// 20 s, so a fault fails rather than hangs.
TEST(Runtime, BusyWorkerDoesNotHoldBackOthers) {
  auto pool = get_cpu_task_executor(2);
  ASSERT_TRUE(pool);
  auto rt = test_runtime();
  auto flag = std::make_shared<std::atomic<int>>(0);
  auto busy = [](std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<bool> {
    f->fetch_add(1);  // running
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (f->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    co_return f->load() >= 2;
  };
  auto other = [](std::shared_ptr<CpuPool> p, std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<void> {
    auto rx = p->spawn([] { return 1; });
    auto v = co_await rx.recv();
    if (v) f->fetch_add(*v);
  };
  auto a = rt.spawn(busy(flag));
  infra::testing::eventually([&] { return flag->load() >= 1; });
  (void)rt.spawn(other(*pool, flag));
  auto r = block_on(rt, a.join());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace infra::runtime
