#include "waitg/waitgroup.h"

#include <gtest/gtest.h>

#include <thread>

#include "infra/test_util.h"
#include "waitg/defer.h"

namespace waitg {
namespace {

using infra::testing::block_on;
using infra::testing::test_runtime;
using namespace std::chrono_literals;

TEST(WaitGroup, FreshGroupAndNegativeCountsReturnAtOnce) {
  auto rt = test_runtime();
  waitgroup::WaitGroup wg;
  block_on(rt, wg.wait());
  wg.done();
  EXPECT_EQ(wg.get_count(), -1);
  block_on(rt, wg.wait());
  wg.add();
  EXPECT_EQ(wg.get_count(), 0);
  block_on(rt, wg.wait());
}

TEST(WaitGroup, WaitEndsWhenTheLastGuardGoes) {
  auto rt = test_runtime();
  waitgroup::WaitGroup wg;
  auto g1 = std::make_unique<waitgroup::WaitGuard>(wg.add_work());
  auto g2 = std::make_unique<waitgroup::WaitGuard>(wg.add_work());
  auto g3 = std::make_unique<waitgroup::WaitGuard>(wg.add_work());
  g1.reset();
  g2.reset();
  EXPECT_EQ(wg.get_count(), 1);
  auto w = rt.spawn(wg.wait());
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(w.is_finished());
  std::thread([&] { g3.reset(); }).join();
  EXPECT_TRUE(block_on(rt, w.join()));
  EXPECT_EQ(wg.get_count(), 0);
}

TEST(WaitGroup, TwoWaitersBothReturn) {
  auto rt = test_runtime();
  waitgroup::WaitGroup wg;
  wg.add();
  auto a = rt.spawn(wg.wait());
  auto b = rt.spawn(wg.wait());
  std::this_thread::sleep_for(5ms);
  wg.done();
  EXPECT_TRUE(block_on(rt, a.join()));
  EXPECT_TRUE(block_on(rt, b.join()));
}

TEST(Defer, RunsOnceOnEveryPath) {
  int n = 0;
  {
    defer::Defer d([&] { ++n; });
    defer::Defer moved(std::move(d));
  }
  EXPECT_EQ(n, 1);
  { defer::Defer empty; }
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace waitg
