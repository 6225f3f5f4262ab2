#include "kit/sync.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "kit/context.h"
#include "kit/thread.h"
#include "svctest/fake_clock.h"

namespace {

using namespace std::chrono_literals;

using svctest::FakeClockScope;

TEST(WaitGroup, WaitsForAllAndIsReusable) {
  kit::WaitGroup wg;
  wg.Wait();  // zero: returns at once
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> n{0};
    wg.Add(8);
    for (int i = 0; i < 8; ++i) {
      ASSERT_FALSE(kit::Go([&] {
        ++n;
        wg.Done();
      }));
    }
    wg.Wait();
    EXPECT_EQ(n.load(), 8);
    EXPECT_EQ(wg.Count(), 0);
  }
}

TEST(WaitGroup, WaitForTimesOutOnServiceClock) {
  FakeClockScope clock;
  kit::WaitGroup wg;
  wg.Add(1);
  std::atomic<int> result{-1};
  auto t = kit::Thread::Start([&] { result = wg.WaitFor(10s) ? 1 : 0; });
  ASSERT_TRUE(clock.fc->AwaitPending(1));
  clock.fc->Advance(10s);
  t->Join();
  EXPECT_EQ(result.load(), 0);
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(10s));
}

TEST(Once, RunsOnceEvenWhenCalledConcurrentlyOrThrowing) {
  kit::Once once;
  std::atomic<int> runs{0};
  std::vector<kit::Thread> ts;
  for (int i = 0; i < 8; ++i) ts.push_back(std::move(*kit::Thread::Start([&] { once.Do([&] { ++runs; }); })));
  for (auto& t : ts) t.Join();
  EXPECT_EQ(runs.load(), 1);
  kit::Once throwing;
  EXPECT_THROW(throwing.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(throwing.Done());
  throwing.Do([&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
}

TEST(Semaphore, BoundsAndCancellation) {
  kit::Semaphore sem(2);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  EXPECT_EQ(sem.InUse(), 2u);
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::atomic<bool> gotErr{false};
  auto t = kit::Thread::Start([&, ctx = ctx] { gotErr = kit::Is(sem.Acquire(ctx), kit::Canceled()); });
  cancel();
  t->Join();
  EXPECT_TRUE(gotErr.load());
  sem.Release();
  EXPECT_FALSE(sem.Acquire(kit::Context::Background()));
}

TEST(Context, CancelReachesChildrenAndDeadlineUsesClock) {
  FakeClockScope clock;
  auto [parent, cancelParent] = kit::WithCancel(kit::Context());
  auto [child, cancelChild] = kit::WithTimeout(parent, 5s);
  EXPECT_FALSE(child.Err());
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), clock.fc->Now() + 5s);
  clock.fc->Advance(5s);
  EXPECT_EQ(child.Err(), kit::DeadlineExceeded());
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(child.Err().Text(), "context deadline exceeded");

  auto [c2, cancel2] = kit::WithCancel(parent);
  auto [c3, cancel3] = kit::WithCancel(c2);
  cancelParent();
  EXPECT_EQ(c3.Err(), kit::Canceled());
  EXPECT_FALSE(c3.Done().Recv().has_value());  // closed
  auto [late, cancelLate] = kit::WithCancel(parent);
  EXPECT_TRUE(late.IsDone());
  cancelChild();
  cancel2();
  cancel3();
  cancelLate();
  EXPECT_FALSE(kit::Context::Background().Err());
  EXPECT_TRUE(kit::Context::Background().Done().IsNil());
}

TEST(Thread, FixedStackSize) {
  size_t seen = 0;
  auto t = kit::Thread::Start(
      [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
      },
      kit::ThreadOptions::Named("stack-probe", 512 * 1024));
  ASSERT_TRUE(t.ok());
  t->Join();
  EXPECT_GE(seen, 512u * 1024);  // sanitizers may add their own room
  EXPECT_LT(seen, 8u * 1024 * 1024);
}

TEST(ThreadDeathTest, EscapingExceptionEndsProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto opts = kit::ThreadOptions::Named("crasher");
        opts.onCrash = [](std::string_view task, std::string_view what) {
          std::fprintf(stderr, "Crash task=%s what=%s\n", std::string(task).c_str(), std::string(what).c_str());
        };
        auto t = kit::Thread::Start([] { throw std::runtime_error("boom"); }, opts);
        t->Join();
      },
      testing::ExitedWithCode(1), "Crash task=crasher what=boom");
}

}  // namespace
