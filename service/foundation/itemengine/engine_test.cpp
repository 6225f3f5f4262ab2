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

TEST(ItemEngine, AnOwnerFedEngineKeepsItsBoundAndStopsAfterAFailure) {
  engine::WorkerCache cache(1s);
  engine::Engine e(nullptr, 2, nullptr, &cache);
  kit::Chan<int> entered(0);
  std::vector<kit::Chan<kit::Unit>> gates;
  for (int i = 0; i < 3; ++i) gates.emplace_back(0);
  auto gated = [&](int i) {
    return std::make_shared<FnItem>([&, i](const kit::Context&) {
      entered.Send(i);
      gates[static_cast<size_t>(i)].Recv();
      return i == 0 ? kit::New("fail 0") : kit::Error();
    });
  };
  ASSERT_TRUE(e.Run(gated(0), kit::Context()));
  ASSERT_TRUE(e.Run(gated(1), kit::Context()));
  EXPECT_EQ(*entered.Recv() + *entered.Recv(), 1);
  // A third item waits in Run for a slot.
  std::atomic<bool> third{false};
  std::thread owner([&] { third = e.Run(gated(2), kit::Context()); });
  std::this_thread::sleep_for(50ms);
  int v;
  bool ok;
  EXPECT_FALSE(entered.TryRecv(v, ok));
  gates[1].Close();
  EXPECT_EQ(*entered.Recv(), 2);
  owner.join();
  EXPECT_TRUE(third.load());
  gates[0].Close();
  gates[2].Close();
  kit::Error err = e.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "fail 0");
  EXPECT_FALSE(e.Run(gated(1), kit::Context()));
  EXPECT_EQ(e.WorkersStarted(), 2u);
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

TEST(ItemEngine, EnginesOneAfterAnotherReuseParkedThreads) {
  engine::WorkerCache cache(std::chrono::milliseconds(5000));
  std::atomic<int> done{0};
  for (int round = 0; round < 200; ++round) {
    auto c = std::make_shared<FnCollection>([&](int i) -> std::shared_ptr<engine::Item> {
      if (i >= 3) return nullptr;
      return std::make_shared<FnItem>([&](const kit::Context&) {
        ++done;
        return kit::Error();
      });
    });
    engine::Engine e(c, 2, nullptr, &cache);
    EXPECT_FALSE(e.StartAndWait(kit::Context()));
  }
  EXPECT_EQ(done.load(), 600);
  // 800 tasks, at most three at once: threads of ended engines take the next
  // engine's tasks (a few more start while ended ones are not parked yet).
  EXPECT_LE(cache.ThreadsStarted(), 100u);
}

TEST(ItemEngine, EnginesSharingThreadsKeepTheirOwnBounds) {
  engine::WorkerCache cache(std::chrono::milliseconds(5000));
  constexpr int kEngines = 4;
  std::atomic<int> running[kEngines] = {};
  std::atomic<int> peak[kEngines] = {};
  std::vector<std::unique_ptr<engine::Engine>> engines;
  for (int n = 0; n < kEngines; ++n) {
    auto c = std::make_shared<FnCollection>([&, n](int i) -> std::shared_ptr<engine::Item> {
      if (i >= 200) return nullptr;
      return std::make_shared<FnItem>([&, n](const kit::Context&) {
        int now = ++running[n];
        int p = peak[n].load();
        while (now > p && !peak[n].compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        --running[n];
        return kit::Error();
      });
    });
    engines.push_back(std::make_unique<engine::Engine>(c, static_cast<uint64_t>(n + 1), nullptr, &cache));
  }
  for (auto& e : engines) e->Start(kit::Context());
  for (auto& e : engines) EXPECT_FALSE(e->Wait());
  for (int n = 0; n < kEngines; ++n) {
    EXPECT_GE(peak[n].load(), 1);
    EXPECT_LE(peak[n].load(), n + 1);
    EXPECT_LE(engines[static_cast<size_t>(n)]->WorkersStarted(), static_cast<uint64_t>(n + 1));
  }
}

TEST(ItemEngine, ItemsThatWaitOnEachOtherEachGetAThread) {
  // A folder's task waits for its sub-folders' tasks: no task may wait for a
  // free thread, whatever ran before.
  engine::WorkerCache cache(std::chrono::milliseconds(5000));
  constexpr int kItems = 64;
  kit::WaitGroup all;
  all.Add(kItems);
  auto c = std::make_shared<FnCollection>([&](int i) -> std::shared_ptr<engine::Item> {
    if (i >= kItems) return nullptr;
    return std::make_shared<FnItem>([&](const kit::Context&) {
      all.Done();
      all.Wait();
      return kit::Error();
    });
  });
  engine::Engine e(c, kItems, nullptr, &cache);
  EXPECT_FALSE(e.StartAndWait(kit::Context()));
  EXPECT_EQ(e.WorkersStarted(), static_cast<uint64_t>(kItems));
}

TEST(ItemEngine, IdleThreadsEnd) {
  engine::WorkerCache cache(std::chrono::milliseconds(20));
  auto c = std::make_shared<FnCollection>([](int i) -> std::shared_ptr<engine::Item> {
    if (i >= 10) return nullptr;
    return std::make_shared<FnItem>([](const kit::Context&) { return kit::Error(); });
  });
  engine::Engine e(c, 4, nullptr, &cache);
  EXPECT_FALSE(e.StartAndWait(kit::Context()));
  for (int i = 0; i < 500 && cache.Parked() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cache.Parked(), 0u);
}

TEST(ItemEngine, FailureStopsPullingWhileOtherEnginesGoOn) {
  engine::WorkerCache cache(std::chrono::milliseconds(5000));
  std::atomic<int> okDone{0};
  auto failing = std::make_shared<FnCollection>([&](int i) -> std::shared_ptr<engine::Item> {
    if (i >= 1000) return nullptr;
    return std::make_shared<FnItem>([i](const kit::Context&) { return i == 3 ? kit::New("item 3") : kit::Error(); });
  });
  auto fine = std::make_shared<FnCollection>([&](int i) -> std::shared_ptr<engine::Item> {
    if (i >= 1000) return nullptr;
    return std::make_shared<FnItem>([&](const kit::Context&) {
      ++okDone;
      return kit::Error();
    });
  });
  engine::Engine a(failing, 1, nullptr, &cache), b(fine, 3, nullptr, &cache);
  a.Start(kit::Context());
  b.Start(kit::Context());
  kit::Error ea = a.Wait();
  ASSERT_TRUE(ea);
  EXPECT_EQ(ea.Text(), "item 3");
  EXPECT_LE(failing->pulled(), 5);
  EXPECT_FALSE(b.Wait());
  EXPECT_EQ(okDone.load(), 1000);
}

TEST(ItemEngineDeathTest, CrashInNextEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto c = std::make_shared<FnCollection>([](int) -> std::shared_ptr<engine::Item> {
          throw std::runtime_error("bad collection");
        });
        auto e = engine::NewEngine(c, 2, [](std::string_view, std::string_view what) {
          std::fprintf(stderr, "Crash %s\n", std::string(what).c_str());
        });
        (void)e->StartAndWait(kit::Context());
      },
      testing::ExitedWithCode(1), "Crash bad collection");
}

TEST(ItemEngineDeathTest, CrashWithoutHandlerUsesTheProcessWideOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kit::SetCrashHandler([](std::string_view, std::string_view what) {
          std::fprintf(stderr, "Process-wide %s\n", std::string(what).c_str());
        });
        auto c = std::make_shared<FnCollection>([](int i) -> std::shared_ptr<engine::Item> {
          if (i >= 1) return nullptr;
          return std::make_shared<FnItem>([](const kit::Context&) -> kit::Error { throw std::runtime_error("bad"); });
        });
        (void)engine::NewEngine(c, 0)->StartAndWait(kit::Context());
      },
      testing::ExitedWithCode(1), "Process-wide bad");
}

}  // namespace
