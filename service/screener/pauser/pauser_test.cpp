#include "pauser/pauser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "svctest/capturing_logger.h"

namespace pauser {
namespace {

size_t Count(svctest::CapturingLogger& log, const std::string& msg) {
  size_t n = 0;
  for (const auto& l : log.Records()) n += l.Get("message") == msg;
  return n;
}

// Polls a condition the threads under test make true.
template <class P>
bool WaitUntil(P pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Pauser, OpenGatePassesSilently) {
  auto log = std::make_shared<svctest::CapturingLogger>();
  pauser g(log);
  g.Enforce("stage");
  g.Resume();  // on a running gate: nothing
  g.Enforce("stage");
  EXPECT_TRUE(log->Records().empty());
  EXPECT_FALSE(g.IsPaused());
}

TEST(Pauser, PausedThreadsLogOnceEachWay) {
  auto log = std::make_shared<svctest::CapturingLogger>();
  pauser g(log);
  g.Pause();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { g.Enforce("processDir of: a"); });
  ASSERT_TRUE(WaitUntil([&] { return Count(*log, "Pausing") == 8; }));
  g.Pause();
  g.Resume();
  for (auto& t : ts) t.join();
  EXPECT_EQ(Count(*log, "Pausing"), 8u);
  EXPECT_EQ(Count(*log, "Resuming"), 8u);
  EXPECT_EQ(log->Records()[0].Get("Stage"), "processDir of: a");
  g.Enforce("after");  // open again
  EXPECT_EQ(Count(*log, "Pausing"), 8u);
}

TEST(Pauser, AbortedWalkLeavesPausedGate) {
  auto log = std::make_shared<svctest::CapturingLogger>();
  pauser g(log);
  kit::Chan<kit::Unit> abort(0);
  EXPECT_FALSE(g.EnforceOrAbort("consumeItemCh", abort));  // open: free
  g.Pause();
  std::atomic<bool> left{false};
  std::thread t([&] { left = g.EnforceOrAbort("consumeItemCh", abort); });
  ASSERT_TRUE(WaitUntil([&] { return Count(*log, "Pausing") == 1; }));
  abort.Close();
  t.join();
  EXPECT_TRUE(left.load());
  EXPECT_EQ(Count(*log, "Resuming"), 1u);
  EXPECT_TRUE(g.IsPaused());
  EXPECT_TRUE(g.EnforceOrAbort("again", abort));  // an aborted walk never waits
}

}  // namespace
}  // namespace pauser
