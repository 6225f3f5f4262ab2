// The statistics loop on the test clock, its line, and the process snapshot.

#include "lumarc/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kit/clock.h"
#include "svctest/capturing_logger.h"

namespace lumarc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StatsLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<kit::FakeClock>();
    prev_ = kit::SetClock(clock_);
    log_ = std::make_shared<svctest::CapturingLogger>();
  }
  void TearDown() override { kit::SetClock(prev_); }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& l : log_->Records()) out.push_back(l.Get("op"));
    return out;
  }
  void awaitLines(size_t n) {
    while (log_->Records().size() < n) std::this_thread::yield();
  }

  std::shared_ptr<kit::FakeClock> clock_;
  std::shared_ptr<kit::Clock> prev_;
  std::shared_ptr<svctest::CapturingLogger> log_;
};

TEST_F(StatsLoop, InitTicksEndAndExitThenNothing) {
  int collected = 0;
  statsCollector c(statsLoopInterval, [&] { return "{N:" + std::to_string(++collected) + "}"; }, log_, "backup");
  c.start();
  for (size_t tick = 1; tick <= 2; ++tick) {
    ASSERT_TRUE(clock_->AwaitPending(1));
    clock_->Advance(statsLoopInterval);
    awaitLines(1 + tick);
  }
  c.logStats("End");
  c.stop();
  c.stop();  // repeatable
  c.logStats("End");  // the caller's own line still goes out; the loop wrote its last
  clock_->Advance(statsLoopInterval * 3);
  EXPECT_THAT(ops(), ElementsAre("init", "stats_loop", "stats_loop", "End", "exit", "End"));
  EXPECT_EQ(clock_->Pending(), 0u);
  auto recs = log_->Records();
  EXPECT_EQ(recs[2].Get("stats"), "{N:3}");
  EXPECT_EQ(recs[2].Get("session"), "backup");
}

TEST_F(StatsLoop, NoLoggerOrNoCollectStartsNothing) {
  int collected = 0;
  statsCollector noLog(statsLoopInterval, [&] { return std::to_string(++collected); }, nullptr, "read");
  noLog.start();
  noLog.logStats("End");
  statsCollector noCollect(statsLoopInterval, nullptr, log_, "read");
  noCollect.start();
  noCollect.logStats("End");
  EXPECT_EQ(clock_->Pending(), 0u);
  noLog.stop();
  noCollect.stop();
  EXPECT_EQ(collected, 0);
  EXPECT_THAT(log_->Records(), IsEmpty());
}

TEST_F(StatsLoop, OneGoldenLine) {
  BackupRuntimeStats st;
  st.RuntimeStats.ProcessRuntime = {12, 8, 16, 345, 1048576, 2097152, 1.25, 0, 0};
  st.RuntimeStats.Dispatcher = {2, 1, 40, 7, 3};
  st.ConflictChecker = {5, 4, 3, 120, 2, 10};
  statsCollector c(statsLoopInterval, [&] { return printStats(st); }, log_, "backup");
  c.logStats("End");
  ASSERT_EQ(log_->Texts().size(), 1u);
  EXPECT_EQ(log_->Texts()[0],
            "info module=lumarc message=runtime stats op=End session=backup stats={RuntimeStats:{ProcessRuntime:{"
            "Tasks:12 MaxProcs:8 NumCPU:16 EngineCalls:345 HeapBytes:1048576 TotalBytes:2097152 CPUUserS:1.25 "
            "CPUGCS:0 GCCycles:0} Dispatcher:{Inflight:2 ReqCh:1 ReqTotal:40 AsyncTotal:7 IpcLen:3}} "
            "ConflictChecker:{Open:5 GetClearanceIn:4 GetClearanceOut:3 GetClearanceElapsedMS:120 Close:2 "
            "ChanLen:10}} elapsed=0");
}

TEST(ProcessSnapshot, CountsThreadsProcessorsAndHeap) {
  std::thread t([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  ProcessRuntime r = snapshotRuntime();
  t.join();
  EXPECT_GE(r.Tasks, 2);
  EXPECT_GE(r.MaxProcs, 1);
  EXPECT_GE(r.NumCPU, 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers bring their own allocator, which mallinfo2 does not see.
  EXPECT_GT(r.HeapBytes, 0u);
  EXPECT_GT(r.TotalBytes, 0u);
#endif
  EXPECT_GE(r.CPUUserS, 0.0);
  EXPECT_EQ(r.CPUGCS, 0.0);
  EXPECT_EQ(r.GCCycles, 0u);
}

}  // namespace
}  // namespace lumarc
