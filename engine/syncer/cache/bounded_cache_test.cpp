#include "syncer/cache/bounded_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "infra/test_util.h"

namespace syncer::cache {
namespace {

size_t refusals(infra::testing::LogCapture& log) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.find("attempt to store items beyond limit in cache") != std::string::npos;
  return n;
}

TEST(BoundedCache, CapacityRules) {
  struct Step {
    const char* key;
    int value;
  };
  struct Row {
    const char* name;
    size_t capacity;
    std::vector<Step> inserts;
    std::vector<std::pair<const char*, std::optional<int>>> expect;
    size_t refused;
  };
  const Row rows[] = {
      {"two fit, the third is refused", 2, {{"A", 1}, {"B", 2}, {"C", 3}}, {{"A", 1}, {"B", 2}, {"C", std::nullopt}}, 1},
      {"full: a present key is refused too", 2, {{"A", 1}, {"B", 2}, {"A", 9}}, {{"A", 1}, {"B", 2}}, 1},
      {"room left: a present key is replaced", 2, {{"A", 1}, {"A", 9}}, {{"A", 9}}, 0},
      {"capacity 0 refuses each", 0, {{"A", 1}, {"B", 2}}, {{"A", std::nullopt}, {"B", std::nullopt}}, 2},
      {"never inserted", 2, {}, {{"X", std::nullopt}}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    infra::testing::LogCapture log("error");
    BoundedCache<std::string, int> c(r.capacity);
    for (const Step& s : r.inserts) c.insert(s.key, s.value);
    for (const auto& [k, v] : r.expect) EXPECT_EQ(c.get(k), v) << k;
    EXPECT_EQ(refusals(log), r.refused);
    EXPECT_LE(c.len(), r.capacity);
  }
}

TEST(BoundedCache, CopiesShareOneMap) {
  BoundedCache<std::string, int> a(4);
  auto b = a;
  b.insert("k", 1);
  EXPECT_EQ(a.get("k"), 1);
}

// Readers see either nothing or the whole value while one writer fills the cache.
TEST(BoundedCache, ReadersWhileOneInserts) {
  constexpr int kKeys = 128;
  BoundedCache<std::string, std::string> c(kKeys);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::this_thread::yield();  // the lock prefers readers: leave the writer a gap
        for (int k = 0; k < kKeys; ++k) {
          auto v = c.get("b" + std::to_string(k));
          if (v && *v != std::string(1000, static_cast<char>('a' + k % 26))) ++torn;
        }
      }
    });
  }
  for (int k = 0; k < kKeys; ++k) c.insert("b" + std::to_string(k), std::string(1000, static_cast<char>('a' + k % 26)));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(c.len(), static_cast<size_t>(kKeys));
  for (int k = 0; k < kKeys; ++k) EXPECT_TRUE(c.get("b" + std::to_string(k)));
}

}  // namespace
}  // namespace syncer::cache
