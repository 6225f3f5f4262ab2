#include "taskrunner/taskrunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "svctest/capturing_logger.h"

namespace taskrunner {
namespace {

using Exec = std::shared_ptr<spec::Executor<int>>;
using Fut = std::shared_ptr<spec::Future<int>>;

Exec Make(uint32_t workers) {
  auto e = NewExecutor<int>(std::make_shared<svctest::CapturingLogger>(), workers);
  EXPECT_TRUE(e.ok());
  return *e;
}

// A task that reports it started and then waits for its gate.
spec::Task<int> Gated(kit::Chan<kit::Unit> started, kit::Chan<kit::Unit> gate, int v) {
  return [=](const kit::Context&) {
    started.TrySend(kit::Unit{});
    gate.Recv();
    return std::pair<int, kit::Error>(v, nullptr);
  };
}

spec::Task<int> Value(int v, kit::Error e = nullptr) {
  return [=](const kit::Context&) { return std::pair<int, kit::Error>(v, e); };
}

TEST(TaskRunner, RefusesBadArguments) {
  struct Case {
    std::shared_ptr<logger::Logger> log;
    uint32_t workers;
    std::string want;
  } cases[] = {
      {nullptr, 1, "logger is required"},
      {std::make_shared<svctest::CapturingLogger>(), 0, "workers must be greater than 0"},
      {nullptr, 0, "logger is required"},
  };
  for (const auto& c : cases) {
    auto e = NewExecutor<int>(c.log, c.workers);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text(), c.want);
  }
}

TEST(TaskRunner, QueueHoldsTwoTasksPerWorker) {
  auto ex = Make(1);
  kit::Chan<kit::Unit> started(1), gate(0);
  auto a = ex->Submit({}, Gated(started, gate, 1));
  ASSERT_TRUE(a.ok());
  started.Recv();  // the worker holds A; B and C fill the queue
  auto b = ex->Submit({}, Value(2));
  auto c = ex->Submit({}, Value(3));
  ASSERT_TRUE(b.ok() && c.ok());
  std::atomic<bool> dReturned{false};
  Fut d;
  std::thread t([&] {
    auto r = ex->Submit({}, Value(4));
    EXPECT_TRUE(r.ok());
    d = *r;
    dReturned = true;
  });
  EXPECT_FALSE(dReturned.load());
  gate.Close();
  t.join();
  EXPECT_EQ((*a)->Await().first, 1);
  EXPECT_EQ((*b)->Await().first, 2);
  EXPECT_EQ((*c)->Await().first, 3);
  EXPECT_EQ(d->Await().first, 4);
  ex->Shutdown();
}

TEST(TaskRunner, AbortRefusesWaitingSubmitsAndUnrunTasks) {
  auto ex = Make(1);
  kit::Chan<kit::Unit> started(1), gate(0);
  auto a = ex->Submit({}, Gated(started, gate, 1));
  started.Recv();
  auto b = ex->Submit({}, Value(2));
  auto c = ex->Submit({}, Value(3));
  ASSERT_TRUE(b.ok() && c.ok());
  kit::Error blockedErr;
  std::thread t([&] { blockedErr = ex->Submit({}, Value(4)).error(); });
  ex->Abort();
  t.join();
  EXPECT_TRUE(kit::Is(blockedErr, ErrAborted()));
  EXPECT_EQ(blockedErr.Text(), "task runner aborted");
  // B never ran: its future gives the abort.
  auto [v, err] = (*b)->Await();
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(kit::Is(err, ErrAborted()));
  EXPECT_TRUE(kit::Is(ex->Submit({}, Value(5)).error(), ErrAborted()));
  ex->Abort();  // twice is fine
  gate.Close();
  ex->Shutdown();
}

TEST(TaskRunner, ResultsComeInSubmissionOrder) {
  auto ex = Make(4);
  std::vector<kit::Chan<kit::Unit>> gates;
  std::vector<Fut> futs;
  kit::Chan<kit::Unit> started(8);
  for (int i = 0; i < 4; ++i) {
    gates.emplace_back(0);
    auto f = ex->Submit({}, Gated(started, gates.back(), i * 10));
    ASSERT_TRUE(f.ok());
    futs.push_back(*f);
  }
  for (int i = 0; i < 4; ++i) started.Recv();  // all four run at once
  for (int i = 3; i >= 0; --i) gates[i].Close();  // and finish last first
  auto failing = ex->Submit({}, Value(7, kit::New("task failed")));
  ASSERT_TRUE(failing.ok());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(futs[i]->Await().first, i * 10);
  auto [v, err] = (*failing)->Await();
  EXPECT_EQ(v, 7);
  EXPECT_EQ(err.Text(), "task failed");
  EXPECT_EQ((*failing)->Await().second.Text(), "task failed");  // again
  ex->Shutdown();
}

TEST(TaskRunner, SubmitAfterShutdownIsRefused) {
  auto ex = Make(2);
  auto f = ex->Submit({}, Value(1));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->Await().first, 1);
  ex->Shutdown();
  auto late = ex->Submit({}, Value(2));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(kit::Is(late.error(), ErrAborted()));
}

}  // namespace
}  // namespace taskrunner
