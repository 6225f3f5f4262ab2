#include "infra/rate_limiter.h"

#include <gtest/gtest.h>

#include <deque>

#include "infra/test_util.h"

namespace infra {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Writers that each write `n` bytes, then wait what the limiter asked before writing
// again; records every charge's time and size.
struct Sim {
  struct Writer {
    clock::TimePoint next;
    uint64_t n;
    RateLimiter lim;
  };
  std::vector<Writer> writers;
  std::vector<std::pair<clock::TimePoint, uint64_t>> charges;

  void run(clock::TestClock& clk, clock::TimePoint until) {
    for (;;) {
      size_t w = 0;
      for (size_t i = 1; i < writers.size(); ++i)
        if (writers[i].next < writers[w].next) w = i;
      if (writers[w].next > until) return;
      if (writers[w].next > clk.now()) clk.advance(writers[w].next - clk.now());
      auto wait = writers[w].lim.charge(writers[w].n);
      charges.emplace_back(clk.now(), writers[w].n);
      writers[w].next = clk.now() + wait;
    }
  }
  // The most bytes charged in any window of length t.
  uint64_t max_in_window(nanoseconds t) const {
    uint64_t best = 0;
    for (size_t i = 0; i < charges.size(); ++i) {
      uint64_t sum = 0;
      for (size_t j = i; j < charges.size() && charges[j].first - charges[i].first <= t; ++j) sum += charges[j].second;
      best = std::max(best, sum);
    }
    return best;
  }
};

TEST(RateLimiter, UnlimitedByDefault) {
  testing::ClockGuard g;
  RateLimiter lim;
  EXPECT_EQ(lim.rate(), 0u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lim.charge(1 << 20), nanoseconds::zero());
}

TEST(RateLimiter, TwoSharersStayWithinTheRate) {
  testing::ClockGuard g;
  const uint64_t L = 1000;  // bytes per second
  RateLimiter lim(L);
  Sim sim;
  const auto t0 = g.clk->now();
  sim.writers = {{t0, 100, lim}, {t0, 250, lim}};
  sim.run(*g.clk, t0 + 20s);
  for (auto t : {0ms, 100ms, 1000ms, 3000ms, 10000ms}) {
    SCOPED_TRACE(t.count());
    // L*T plus the write of each sharer that is still being paid for.
    EXPECT_LE(sim.max_in_window(t), L * t.count() / 1000 + 100 + 250);
  }
  // And the average holds: over 20 s no more than 20 s worth plus one write each.
  uint64_t total = 0;
  for (auto& c : sim.charges) total += c.second;
  EXPECT_LE(total, 20 * L + 350);
  EXPECT_GE(total, 20 * L - 350);
}

TEST(RateLimiter, AWriteWaitsForWhatTheOtherSharerCharged) {
  testing::ClockGuard g;
  RateLimiter a(1000);
  RateLimiter b = a;
  EXPECT_TRUE(a.same_budget(b));
  EXPECT_EQ(a.charge(500), 500ms);
  EXPECT_EQ(b.charge(100), 600ms);  // booked after a's 500 bytes
  g.clk->advance(1s);
  EXPECT_EQ(a.charge(100), 100ms);  // idle time is not saved up
}

TEST(RateLimiter, SetRateAppliesFromTheNextCharge) {
  testing::ClockGuard g;
  RateLimiter lim(1000);
  RateLimiter other = lim;
  EXPECT_EQ(lim.charge(1000), 1s);
  other.set_rate(2000);
  g.clk->advance(1s);
  EXPECT_EQ(lim.charge(1000), 500ms);
  other.set_rate(0);
  EXPECT_EQ(lim.charge(1 << 30), nanoseconds::zero());
  EXPECT_EQ(lim.rate(), 0u);
  // Back to a limit: the unlimited stretch leaves no debt.
  lim.set_rate(1000);
  EXPECT_EQ(other.charge(10), 10ms);
}

TEST(RateLimiter, MidStreamRateChangeKeepsTheBound) {
  testing::ClockGuard g;
  RateLimiter lim(1000);
  Sim sim;
  const auto t0 = g.clk->now();
  sim.writers = {{t0, 100, lim}, {t0, 100, lim}};
  sim.run(*g.clk, t0 + 5s);
  lim.set_rate(4000);
  const size_t before = sim.charges.size();
  sim.run(*g.clk, t0 + 10s);
  uint64_t after = 0;
  for (size_t i = before; i < sim.charges.size(); ++i) after += sim.charges[i].second;
  EXPECT_LE(after, 5 * 4000 + 200);
  EXPECT_GE(after, 5 * 4000 - 600);
}

}  // namespace
}  // namespace infra
