#include "kit/chan.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/clock.h"
#include "kit/thread.h"
#include "svctest/fake_clock.h"

namespace {

using namespace std::chrono_literals;

using svctest::FakeClockScope;

TEST(Chan, HandOverSendWaitsForReceiver) {
  kit::Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  int v;
  bool ok;
  EXPECT_FALSE(ch.TryRecv(v, ok));  // nobody sending
  std::atomic<bool> sent{false};
  auto t = kit::Thread::Start([&] {
    ch.Send(42);
    sent = true;
  });
  ASSERT_TRUE(t.ok());
  std::this_thread::sleep_for(50ms);  // gives a wrong implementation time to return early
  EXPECT_FALSE(sent.load());
  auto got = ch.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);
  t->Join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, BufferedKeepsOrderAndCapacity) {
  kit::Chan<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_EQ(*ch.Recv(), "a");
  EXPECT_EQ(*ch.Recv(), "b");
}

TEST(Chan, CloseWakesEveryWaiterAfterDrain) {
  kit::Chan<int> ch(1);
  kit::Chan<int> other(0);
  std::atomic<int> woke{0};
  std::vector<kit::Thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.push_back(std::move(*kit::Thread::Start([&] {
      int v;
      while (auto got = ch.Recv()) v = *got;  // drains, then sees the close
      (void)v;
      ++woke;
    })));
  }
  ts.push_back(std::move(*kit::Thread::Start([&] {
    kit::RecvCase<int> a(ch);
    kit::RecvCase<int> b(other);
    while (kit::Select(a, b) == 0 && a.ok) {
    }
    ++woke;
  })));
  ch.Send(1);
  ch.Send(2);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  for (auto& t : ts) t.Join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.Recv());
}

TEST(Chan, CloseReleasesBlockedSender) {
  kit::Chan<int> ch(0);
  std::atomic<int> result{-1};
  auto t = kit::Thread::Start([&] { result = ch.Send(1) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  t->Join();
  EXPECT_EQ(result.load(), 0);
}

TEST(Select, PicksReadyTimer) {
  FakeClockScope clock;
  kit::Chan<int> never(0);
  kit::Timer timer(5s);
  kit::RecvCase<int> r(never);
  kit::RecvCase<kit::Time> t(timer.C());
  EXPECT_EQ(kit::TrySelect(r, t), -1);
  std::atomic<int> picked{-2};
  auto th = kit::Thread::Start([&] { picked = kit::Select(r, t); });
  clock.fc->Advance(4s);
  EXPECT_EQ(clock.fc->Pending(), 1u);
  clock.fc->Advance(1s);
  th->Join();
  EXPECT_EQ(picked.load(), 1);
  EXPECT_EQ(t.value, clock.fc->Now());
}

TEST(Select, NilChannelNeverReadyAndRandomAmongReady) {
  kit::Chan<int> nil;
  kit::Chan<int> a(1), b(1);
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    kit::RecvCase<int> rn(nil), ra(a), rb(b);
    int k = kit::Select(rn, ra, rb);
    EXPECT_NE(k, 0);
    seen.insert(k);
    // empty the other one
    int v;
    bool ok;
    a.TryRecv(v, ok);
    b.TryRecv(v, ok);
  }
  EXPECT_EQ(seen, (std::set<int>{1, 2}));
}

TEST(Select, DynamicListOfManyChannels) {
  std::vector<kit::Chan<int>> chans;
  for (int i = 0; i < 12; ++i) chans.emplace_back(1);
  chans.push_back(chans[3]);  // the same channel twice is fine
  chans[9].TrySend(90);
  std::vector<std::unique_ptr<kit::RecvCase<int>>> cases;
  std::vector<kit::SelectCase*> ptrs;
  for (auto& c : chans) {
    cases.push_back(std::make_unique<kit::RecvCase<int>>(c));
    ptrs.push_back(cases.back().get());
  }
  EXPECT_EQ(kit::SelectDynamic(ptrs, true), 9);
  EXPECT_EQ(cases[9]->value, 90);
  EXPECT_EQ(kit::SelectDynamic(ptrs, false), -1);
  auto t = kit::Thread::Start([&] { chans[3].Send(30); });
  int k = kit::SelectDynamic(ptrs, true);
  EXPECT_TRUE(k == 3 || k == 12);
  EXPECT_EQ(cases[static_cast<size_t>(k)]->value, 30);
  t->Join();
}

TEST(Select, SendCaseHandsOverToReceiver) {
  kit::Chan<int> out(0), in(0);
  auto t = kit::Thread::Start([&] { EXPECT_EQ(*out.Recv(), 7); });
  kit::SendCase<int> s(out, 7);
  kit::RecvCase<int> r(in);
  EXPECT_EQ(kit::Select(s, r), 0);
  EXPECT_TRUE(s.ok);
  t->Join();
}

TEST(Chan, ManyProducersAndConsumers) {
  for (size_t cap : {size_t{0}, size_t{4}}) {
    kit::Chan<int> ch(cap);
    kit::Chan<int> quit(0);
    std::atomic<long> sum{0};
    std::vector<kit::Thread> consumers, producers;
    for (int c = 0; c < 4; ++c) {
      consumers.push_back(std::move(*kit::Thread::Start([&] {
        kit::RecvCase<int> r(ch), q(quit);
        for (;;) {
          r.ok = false;
          int k = kit::Select(r, q);
          if (k == 1 || !r.ok) return;
          sum += r.value;
        }
      })));
    }
    for (int p = 0; p < 4; ++p) {
      producers.push_back(std::move(*kit::Thread::Start([&] {
        for (int i = 1; i <= 500; ++i) ch.Send(i);
      })));
    }
    for (auto& t : producers) t.Join();
    ch.Close();
    for (auto& t : consumers) t.Join();
    EXPECT_EQ(sum.load(), 4L * 500 * 501 / 2) << "cap " << cap;
  }
}

// Short-lived selects woken from several threads at once: each value is
// taken exactly once, a select that lost the race leaves nothing behind in the
// other channels, and no wake-up is lost (a lost one hangs the test).
TEST(Select, RacingWakersDeliverEachValueOnce) {
  constexpr int kPerSender = 3000;
  for (size_t cap : {size_t{0}, size_t{1}}) {
    kit::Chan<int> a(cap), b(cap), idle(0);
    std::vector<kit::Thread> senders;
    for (auto ch : {a, b}) {
      senders.push_back(std::move(*kit::Thread::Start([ch] {
        for (int i = 1; i <= kPerSender; ++i) ch.Send(i);
      })));
    }
    long sum = 0;
    int got = 0;
    while (got < 2 * kPerSender) {
      kit::RecvCase<int> ra(a), rb(b), ri(idle);
      kit::RecvCase<kit::Time> t(kit::After(50us));
      int k = kit::Select(ra, rb, ri, t);
      ASSERT_NE(k, 2);
      if (k == 3) continue;  // timed out: select again
      ASSERT_TRUE(k == 0 ? ra.ok : rb.ok);
      sum += k == 0 ? ra.value : rb.value;
      ++got;
    }
    for (auto& t : senders) t.Join();
    EXPECT_EQ(sum, 2L * kPerSender * (kPerSender + 1) / 2) << "cap " << cap;
    kit::Chan<int> probe = a;
    int v = 0;
    bool ok = false;
    EXPECT_FALSE(probe.TryRecv(v, ok)) << "cap " << cap;  // nothing left over
    EXPECT_EQ(idle.Len(), 0u);
  }
}

// Two threads hand a token back and forth; each hand-off wakes a sleeper.
TEST(Chan, PingPongLosesNoWakeUp) {
  kit::Chan<int> ping(0), pong(0);
  constexpr int kRounds = 20000;
  auto t = kit::Thread::Start([&] {
    for (;;) {
      auto v = ping.Recv();
      if (!v) return;
      pong.Send(*v + 1);
    }
  });
  int v = 0;
  for (int i = 0; i < kRounds; ++i) {
    ping.Send(v);
    v = *pong.Recv();
  }
  ping.Close();
  t->Join();
  EXPECT_EQ(v, kRounds);
}

TEST(Clock, TickerDropsMissedTicksAndStops) {
  FakeClockScope clock;
  kit::Ticker tk(1s);
  clock.fc->Advance(3500ms);
  EXPECT_EQ(tk.C().Len(), 1u);  // capacity 1: a slow reader sees one tick
  kit::Time first = *tk.C().Recv();
  EXPECT_EQ(first, clock.fc->Now() - 2500ms);
  clock.fc->Advance(500ms);
  EXPECT_EQ(tk.C().Len(), 1u);
  tk.C().Recv();
  tk.Stop();
  clock.fc->Advance(10s);
  EXPECT_EQ(tk.C().Len(), 0u);
}

TEST(Clock, TimerStopAndReset) {
  FakeClockScope clock;
  kit::Timer t(2s);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.fc->Advance(3s);
  EXPECT_EQ(t.C().Len(), 0u);
  t.Reset(1s);
  clock.fc->Advance(1s);
  EXPECT_EQ(t.C().Len(), 1u);
}

TEST(Clock, RealTimerFires) {
  kit::Timer t(1ms, kit::RealClock());
  EXPECT_TRUE(t.C().Recv().has_value());
}

}  // namespace
