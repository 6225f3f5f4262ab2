#include "itemengine/engine.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class FnItem : public engine::Item {
 public:
  explicit FnItem(std::function<kit::Error(const kit::Context&)> f) : f_(std::move(f)) {}
  kit::Error Process(const kit::Context& ctx) override { return f_(ctx); }

 private:
  std::function<kit::Error(const kit::Context&)> f_;
};

// Hands out items made by a function until it returns null.
class FnCollection : public engine::Collection {
 public:
  explicit FnCollection(std::function<std::shared_ptr<engine::Item>(int)> make) : make_(std::move(make)) {}
  std::pair<std::shared_ptr<engine::Item>, bool> Next(const kit::Context&) override {
    auto item = make_(n_++);
    return {item, item != nullptr};
  }
  int pulled() const { return n_; }

 private:
  std::function<std::shared_ptr<engine::Item>(int)> make_;
  std::atomic<int> n_{0};
};

TEST(ItemEngine, EmptyCollection) {
  auto c = std::make_shared<FnCollection>([](int) { return nullptr; });
  auto e = engine::NewEngine(c, 0);
  EXPECT_FALSE(e->StartAndWait(kit::Context()));
  EXPECT_EQ(e->WorkersStarted(), 0u);
}

TEST(ItemEngine, BoundLimitsRunningItems) {
  kit::Chan<int> entered(0);
  std::vector<kit::Chan<kit::Unit>> gates(4, kit::Chan<kit::Unit>(0));
  for (auto& g : gates) g = kit::Chan<kit::Unit>(0);
  auto c = std::make_shared<FnCollection>([&](int i) -> std::shared_ptr<engine::Item> {
    if (i >= 4) return nullptr;
    return std::make_shared<FnItem>([&, i](const kit::Context&) {
      entered.Send(i);
      gates[static_cast<size_t>(i)].Recv();
      return kit::Error();
    });
  });
  auto e = engine::NewEngine(c, 2);
  e->Start(kit::Context());
  int a = *entered.Recv();
  int b = *entered.Recv();
  std::this_thread::sleep_for(50ms);  // a third item would have entered by now
  int v;
  bool ok;
  EXPECT_FALSE(entered.TryRecv(v, ok));
  gates[static_cast<size_t>(a)].Close();
  int third = *entered.Recv();
  gates[static_cast<size_t>(b)].Close();
  int fourth = *entered.Recv();
  gates[static_cast<size_t>(third)].Close();
  gates[static_cast<size_t>(fourth)].Close();
  EXPECT_FALSE(e->Wait());
  EXPECT_LE(e->WorkersStarted(), 2u);
}

TEST(ItemEngine, FirstFailureWinsAndStopsPulling) {
  std::atomic<int> processed{0};
  auto c = std::make_shared<FnCollection>([&](int i) -> std::shared_ptr<engine::Item> {
    if (i >= 100) return nullptr;
    return std::make_shared<FnItem>([&, i](const kit::Context&) {
      ++processed;
      return i < 2 ? kit::New("fail " + std::to_string(i)) : kit::Error();
    });
  });
  auto e = engine::NewEngine(c, 1);
  kit::Error err = e->StartAndWait(kit::Context());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "fail 0");
  // With one slot, the item already pulled while the first ran may still run;
  // nothing after it.
  EXPECT_LE(processed.load(), 2);
  EXPECT_LE(c->pulled(), 2);
}

TEST(ItemEngine, UnboundedRunsEverythingOnReusedThreads) {
  std::atomic<int> sum{0};
  std::atomic<int> running{0}, peak{0};
  auto c = std::make_shared<FnCollection>([&](int i) -> std::shared_ptr<engine::Item> {
    if (i >= 3000) return nullptr;
    return std::make_shared<FnItem>([&, i](const kit::Context&) {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      sum += i;
      --running;
      return kit::Error();
    });
  });
  auto e = engine::NewEngine(c, 0);
  EXPECT_FALSE(e->StartAndWait(kit::Context()));
  EXPECT_EQ(sum.load(), 3000 * 2999 / 2);
  EXPECT_LE(e->WorkersStarted(), engine::kUnboundedLimit);
  EXPECT_LE(peak.load(), static_cast<int>(engine::kUnboundedLimit));
}

TEST(ItemEngine, ItemsSeeTheContext) {
  auto [ctx, cancel] = kit::WithCancel(kit::Context());
  cancel();
  std::atomic<int> sawCancel{0};
  auto c = std::make_shared<FnCollection>([&](int i) -> std::shared_ptr<engine::Item> {
    if (i >= 3) return nullptr;
    return std::make_shared<FnItem>([&](const kit::Context& x) {
      if (x.Err()) ++sawCancel;
      return kit::Error();
    });
  });
  EXPECT_FALSE(engine::NewEngine(c, 3)->StartAndWait(ctx));
  EXPECT_EQ(sawCancel.load(), 3);  // a cancelled context does not stop the engine by itself
}

TEST(ItemEngineDeathTest, CrashInProcessEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto c = std::make_shared<FnCollection>([](int i) -> std::shared_ptr<engine::Item> {
          if (i >= 1) return nullptr;
          return std::make_shared<FnItem>([](const kit::Context&) -> kit::Error { throw std::runtime_error("bad item"); });
        });
        auto e = engine::NewEngine(c, 0, [](std::string_view, std::string_view what) {
          std::fprintf(stderr, "Crash %s\n", std::string(what).c_str());
        });
        (void)e->StartAndWait(kit::Context());
      },
      testing::ExitedWithCode(1), "Crash bad item");
}

}  // namespace
