#include "syncer/cache/generic_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "infra/sync/semaphore.h"
#include "infra/test_util.h"

namespace syncer::cache {
namespace {

namespace asio = boost::asio;
using error::Error;
using Tag = error::ErrorKind::Tag;

// Fetches answer the argument as the value, or an error for keys starting with "err";
// with a gate, each fetch first waits for one permit of it.
class Scripted : public FetchData<std::string, int, int> {
 public:
  explicit Scripted(bool gated = false) : gate_(gated ? 0 : 1'000'000) {}

  asio::awaitable<Fetched<int>> fetch_data(std::string key, int arg) override {
    note(key);
    auto p = co_await gate_.acquire(1);
    if (p) p->forget();
    if (key.rfind("err", 0) == 0) co_return infra::unexpected(Error::unknown("no " + key));
    co_return arg;
  }
  asio::awaitable<infra::Expected<Results, Error>> batched_fetch_data(const KeyArgs& keys) override {
    {
      std::lock_guard lk(mu_);
      batches_.emplace_back();
      for (const auto& [k, a] : keys) batches_.back().insert(k);
    }
    for (const auto& [k, a] : keys) note(k);
    auto p = co_await gate_.acquire(1);
    if (p) p->forget();
    if (fail_batch_) co_return infra::unexpected(Error::unknown("batch down"));
    Results out;
    for (const auto& [k, a] : keys) {
      if (leave_out_.count(k)) continue;
      out.emplace(k, k.rfind("err", 0) == 0 ? Fetched<int>(infra::unexpected(Error::unknown("no " + k))) : Fetched<int>(a));
    }
    co_return out;
  }

  void open(uint64_t n = 1) { gate_.add_permits(n); }
  int calls(const std::string& k) {
    std::lock_guard lk(mu_);
    return calls_[k];
  }
  int total_calls() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [k, c] : calls_) n += c;
    return n;
  }
  std::vector<std::set<std::string>> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  std::set<std::string> leave_out_;
  bool fail_batch_ = false;

 private:
  void note(const std::string& k) {
    std::lock_guard lk(mu_);
    ++calls_[k];
  }
  infra::sync::Semaphore gate_;
  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::vector<std::set<std::string>> batches_;
};

using Cache = GenericCache<std::string, int, int>;

class GenericCacheTest : public ::testing::Test {
 protected:
  infra::runtime::SpannedRuntime rt_ = infra::testing::test_runtime();

  template <class T>
  T run(asio::awaitable<T> aw) {
    return infra::testing::block_on(rt_, std::move(aw));
  }
  Cache started(std::shared_ptr<Scripted> f, size_t cap = 16) {
    Cache c(std::move(f), cap);
    c.start(rt_);
    return c;
  }
  observe::GenericCacheStats stats(const Cache& c) { return run(c.stats()).value(); }
  // Waits until the loop has answered `n` callers InFlight.
  void await_waiters(const Cache& c, uint64_t n) {
    infra::testing::eventually([&] { return stats(c).inflight_hits >= n; });
  }
  infra::runtime::JoinHandle<Fetched<int>> spawn_get(const Cache& c, std::string k, int arg) {
    return rt_.spawn(c.get(std::move(k), arg));
  }
  Fetched<int> join(infra::runtime::JoinHandle<Fetched<int>>& h) { return run(h.join()).value(); }
};

TEST_F(GenericCacheTest, BeforeStartEveryRequestFails) {
  Cache c(std::make_shared<Scripted>(), 4);
  auto r = run(c.get("a", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100001);
  EXPECT_EQ(r.error().to_string(), "Unknown error No sender channel found to send data to cache loop.");
  EXPECT_EQ(run(c.stats()).error().errcode(), 100001);
}

// Sequential rules: each row is a list of gets with the value or error each expects, the
// fetcher calls per key and the counters after.
TEST_F(GenericCacheTest, SequentialRules) {
  struct Get {
    std::string key;
    int arg;
    std::optional<int> want;  // none: an error
  };
  struct Row {
    const char* name;
    size_t capacity;
    std::vector<Get> gets;
    std::map<std::string, int> calls;
    observe::GenericCacheStats after;
  };
  const Row rows[] = {
      {"a hit answers the cached value, not the new argument", 4, {{"a", 1, 1}, {"a", 2, 1}}, {{"a", 1}}, {1, 1, 0}},
      {"an error is not cached: the next get fetches again",
       4,
       {{"err1", 1, std::nullopt}, {"err1", 1, std::nullopt}},
       {{"err1", 2}},
       {0, 2, 0}},
      {"capacity 2: a read refreshes A, so C evicts B",
       2,
       {{"A", 1, 1}, {"B", 2, 2}, {"A", 0, 1}, {"C", 3, 3}, {"A", 0, 1}, {"B", 5, 5}},
       {{"A", 1}, {"B", 2}, {"C", 1}},
       {2, 4, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto f = std::make_shared<Scripted>();
    auto c = started(f, r.capacity);
    for (const Get& g : r.gets) {
      auto v = run(c.get(g.key, g.arg));
      if (g.want) {
        ASSERT_TRUE(v) << g.key;
        EXPECT_EQ(*v, *g.want) << g.key;
      } else {
        EXPECT_FALSE(v) << g.key;
      }
    }
    for (const auto& [k, n] : r.calls) EXPECT_EQ(f->calls(k), n) << k;
    EXPECT_EQ(stats(c), r.after);
    (void)run(c.close());
  }
}

TEST_F(GenericCacheTest, PutWithoutFetchLogsAndStoresTheValue) {
  infra::testing::LogCapture log("error");
  auto f = std::make_shared<Scripted>();
  auto c = started(f);
  ASSERT_TRUE(run(c.put("k", Fetched<int>(7))));
  EXPECT_EQ(run(c.get("k", 1)).value(), 7);
  EXPECT_EQ(f->calls("k"), 0);
  bool logged = false;
  for (const auto& l : log.lines()) logged |= l.find("No broadcast channel found.") != std::string::npos &&
                                              l.find("key=\"k\"") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(GenericCacheTest, ConcurrentCallersShareOneFetchPerKey) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "error" : "value");
    auto f = std::make_shared<Scripted>(/*gated=*/true);
    auto c = started(f);
    const std::vector<std::string> keys = fail ? std::vector<std::string>{"err-a", "err-b"}
                                               : std::vector<std::string>{"a", "b"};
    std::vector<infra::runtime::JoinHandle<Fetched<int>>> hs;
    for (int i = 0; i < 16; ++i) hs.push_back(spawn_get(c, keys[i % 2], 42));
    await_waiters(c, 14);
    f->open(2);
    for (auto& h : hs) {
      auto r = join(h);
      if (fail) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().errcode(), 100001);
      } else {
        EXPECT_EQ(r.value(), 42);
      }
    }
    for (const auto& k : keys) EXPECT_EQ(f->calls(k), 1) << k;
    EXPECT_EQ(stats(c), (observe::GenericCacheStats{0, 2, 14}));
  }
}

// The three ways a fetch can go away without a put: each releases the key, its waiters
// fail at once, and the next get fetches again.
TEST_F(GenericCacheTest, AbandonedFetchReleasesTheKey) {
  // The fetching caller is cancelled in the middle of its fetch.
  {
    auto f = std::make_shared<Scripted>(/*gated=*/true);
    auto c = started(f);
    auto fetching = spawn_get(c, "k", 1);
    infra::testing::eventually([&] { return f->calls("k") == 1; });
    auto waiter = spawn_get(c, "k", 2);
    await_waiters(c, 1);
    fetching.abort();
    auto w = join(waiter);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().errcode(), 100040);
    f->open(1);
    EXPECT_EQ(run(c.get("k", 3)).value(), 3);
    EXPECT_EQ(f->calls("k"), 2);
  }
  // A Miss whose caller is gone before the answer.
  {
    auto f = std::make_shared<Scripted>();
    auto c = started(f);
    {
      auto [tx, rx] = infra::sync::oneshot::channel<Cache::GetResponse>();
      { auto drop = std::move(rx); }
      ASSERT_TRUE(run(c.submit_request(Cache::CacheAction{Cache::Get{"k", std::move(tx)}})));
    }
    EXPECT_EQ(run(c.get("k", 5)).value(), 5);
    EXPECT_EQ(f->calls("k"), 1);
    EXPECT_EQ(stats(c).misses, 2u);  // the lost answer counts too
  }
  // A key the batched fetch left out.
  {
    auto f = std::make_shared<Scripted>(/*gated=*/true);
    f->leave_out_ = {"b"};
    auto c = started(f);
    auto batch = rt_.spawn(c.batched_get({{"a", 1}, {"b", 2}}));
    infra::testing::eventually([&] { return f->calls("b") == 1; });
    auto waiter = spawn_get(c, "b", 9);
    await_waiters(c, 1);
    f->open(1);
    auto out = run(batch.join()).value().value();
    EXPECT_EQ(out.count("b"), 0u);
    EXPECT_EQ(out.at("a").value(), 1);
    auto w = join(waiter);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "Unknown error Block id not found in batched get response.");
    f->leave_out_.clear();
    f->open(1);
    auto again = run(c.batched_get({{"b", 4}})).value();
    EXPECT_EQ(again.at("b").value(), 4);
  }
}

TEST_F(GenericCacheTest, BatchedGetFetchesOnlyAbsentKeysOnce) {
  auto f = std::make_shared<Scripted>(/*gated=*/true);
  auto c = started(f);
  f->open(1);
  ASSERT_EQ(run(c.get("cached", 1)).value(), 1);
  auto fetching = spawn_get(c, "flying", 2);
  infra::testing::eventually([&] { return f->calls("flying") == 1; });
  auto batch = rt_.spawn(c.batched_get({{"cached", 0}, {"flying", 0}, {"new1", 3}, {"err-x", 0}}));
  infra::testing::eventually([&] { return f->batches().size() == 1; });
  f->open(2);
  auto out = run(batch.join()).value().value();
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(out.at("cached").value(), 1);
  EXPECT_EQ(out.at("flying").value(), 2);
  EXPECT_EQ(out.at("new1").value(), 3);
  EXPECT_EQ(out.at("err-x").error().errcode(), 100001);
  EXPECT_EQ(f->batches(), (std::vector<std::set<std::string>>{{"new1", "err-x"}}));
  EXPECT_EQ(join(fetching).value(), 2);

  // All cached: no fetcher call at all.
  auto hit = run(c.batched_get({{"cached", 0}, {"new1", 0}})).value();
  EXPECT_EQ(hit.size(), 2u);
  EXPECT_EQ(f->batches().size(), 1u);

  // A whole-call failure becomes every fetched key's error, and is not cached.
  f->fail_batch_ = true;
  f->open(1);
  auto failed = run(c.batched_get({{"cached", 0}, {"z", 1}})).value();
  EXPECT_EQ(failed.at("cached").value(), 1);
  EXPECT_EQ(failed.at("z").error().to_string(), "Unknown error batch down");
  f->fail_batch_ = false;
  f->open(1);
  EXPECT_EQ(run(c.batched_get({{"z", 1}})).value().at("z").value(), 1);
}

// A fetcher whose results come one by one: it delivers the keys of `order`, each after one
// permit of its gate, then ends the call with `fail` when that is set.
class Streaming : public FetchData<std::string, int, int> {
 public:
  asio::awaitable<infra::Expected<infra::Unit, Error>> batched_fetch_each(const KeyArgs& keys,
                                                                         const Deliver& deliver) override {
    for (const auto& k : order) {
      auto p = co_await gate.acquire(1);
      if (p) p->forget();
      auto d = deliver(k, Fetched<int>(keys.at(k)));
      auto sent = co_await std::move(d);
      if (!sent) co_return sent;
      ++delivered;
    }
    if (fail) co_return infra::unexpected(*fail);
    co_return infra::Unit{};
  }
  std::vector<std::string> order;
  std::optional<Error> fail;
  infra::sync::Semaphore gate{0};
  std::atomic<int> delivered{0};
};

TEST_F(GenericCacheTest, BatchedGetAnswersEachKeyAsItArrives) {
  auto f = std::make_shared<Streaming>();
  f->order = {"a", "b"};
  Cache c(f, 16);
  c.start(rt_);
  auto batch = rt_.spawn(c.batched_get({{"a", 1}, {"b", 2}}));
  infra::testing::eventually([&] { return stats(c).misses == 2; });
  auto wa = spawn_get(c, "a", 9);
  auto wb = spawn_get(c, "b", 9);
  await_waiters(c, 2);
  f->gate.add_permits(1);
  EXPECT_EQ(join(wa).value(), 1);  // while "b" is still being fetched
  infra::testing::eventually([&] { return f->delivered.load() == 1; });
  EXPECT_FALSE(wb.is_finished());
  EXPECT_FALSE(batch.is_finished());
  f->gate.add_permits(1);
  EXPECT_EQ(join(wb).value(), 2);
  auto out = run(batch.join()).value().value();
  EXPECT_EQ(out.at("a").value(), 1);
  EXPECT_EQ(out.at("b").value(), 2);
}

TEST_F(GenericCacheTest, FetchErrorFailsOnlyTheKeysNotYetAnswered) {
  auto f = std::make_shared<Streaming>();
  f->order = {"a"};
  f->fail = Error::unknown("unit down");
  Cache c(f, 16);
  c.start(rt_);
  auto batch = rt_.spawn(c.batched_get({{"a", 1}, {"b", 2}}));
  infra::testing::eventually([&] { return stats(c).misses == 2; });
  auto wa = spawn_get(c, "a", 9);
  auto wb = spawn_get(c, "b", 9);
  await_waiters(c, 2);
  f->gate.add_permits(1);
  auto out = run(batch.join()).value().value();
  EXPECT_EQ(out.at("a").value(), 1);
  EXPECT_EQ(out.at("b").error().to_string(), "Unknown error unit down");
  EXPECT_EQ(join(wa).value(), 1);
  EXPECT_EQ(join(wb).error().to_string(), "Unknown error unit down");
  // "a" stays cached; "b" (errors are never cached) is fetched again.
  EXPECT_EQ(run(c.get("a", 0)).value(), 1);
  f->order = {"b"};
  f->fail.reset();
  f->gate.add_permits(1);
  auto again = run(c.batched_get({{"a", 0}, {"b", 5}})).value();
  EXPECT_EQ(again.at("a").value(), 1);
  EXPECT_EQ(again.at("b").value(), 5);
}

// A value whose copy waits for the test: it holds the loop inside one request.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> held{0};
};
struct Held {
  int v = 0;
  std::shared_ptr<Gate> gate;
  Held() = default;
  Held(Held&&) = default;
  Held& operator=(Held&&) = default;
  Held& operator=(const Held&) = default;
  Held(const Held& o) : v(o.v), gate(o.gate) {
    if (!gate) return;
    std::unique_lock lk(gate->mu);
    if (!gate->open) ++gate->held;
    gate->cv.wait(lk, [&] { return gate->open; });
  }
};

TEST_F(GenericCacheTest, CloseFailsWaitersQueuedAndLaterRequests) {
  auto f = std::make_shared<Scripted>(/*gated=*/true);
  auto c = started(f);
  auto fetching = spawn_get(c, "k", 1);
  infra::testing::eventually([&] { return f->calls("k") == 1; });
  auto waiter = spawn_get(c, "k", 1);
  await_waiters(c, 1);

  // Hold the loop inside a Hit so that a Get queues behind Close.
  using HeldCache = GenericCache<std::string, Held, int>;
  HeldCache hc(std::make_shared<FetchData<std::string, Held, int>>(), 4);
  hc.start(rt_);
  Held h;
  h.v = 1;
  h.gate = std::make_shared<Gate>();
  ASSERT_TRUE(run(hc.put("h", Fetched<Held>(h))));
  // The loop copies the value into its map after put returns; a hit proves that
  // copy is done, so the one the gate holds below is the holder's Hit.
  ASSERT_EQ(run(hc.get("h", 0)).value().v, 1);
  {
    std::lock_guard lk(h.gate->mu);
    h.gate->open = false;
  }
  auto holder = rt_.spawn(hc.get("h", 0));
  infra::testing::eventually([&] { return h.gate->held.load() == 1; });
  ASSERT_TRUE(run(hc.close()));
  auto [btx, brx] = infra::sync::oneshot::channel<HeldCache::GetResponse>();
  ASSERT_TRUE(run(hc.submit_request(HeldCache::CacheAction{HeldCache::Get{"h", std::move(btx)}})));
  {
    std::lock_guard lk(h.gate->mu);
    h.gate->open = true;
  }
  h.gate->cv.notify_all();
  EXPECT_EQ(run(holder.join()).value().value().v, 1);
  // Queued behind Close: dropped unanswered, which get reports as 100015.
  EXPECT_FALSE(run(brx.recv()));

  ASSERT_TRUE(run(c.close()));
  auto w = join(waiter);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "Failed to receive on broadcast channel. Error Received error on receiver channel.");
  f->open(1);
  auto late = run(c.get("x", 1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().errcode(), 100028);
  EXPECT_NE(late.error().to_string().find("Unable to send CacheAction to cache loop. Send Error Reason:channel closed"),
            std::string::npos);
  (void)join(fetching);
}

}  // namespace
}  // namespace syncer::cache
