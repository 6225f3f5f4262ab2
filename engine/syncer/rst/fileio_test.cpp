#include "syncer/rst/fileio.h"

#include <gtest/gtest.h>

#include "infra/test_util.h"

namespace syncer::rst::fileio {
namespace {

using infra::testing::block_on;
using infra::testing::eventually;

TEST(WeightedFileAllocator, PermitCounts) {
  constexpr uint64_t MiB = 1048576;
  struct Case {
    uint8_t weight;
    uint64_t size;
    uint64_t permits;
  };
  const Case cases[] = {
      {1, 0, 1},        {1, 16 * MiB, 1}, {1, 16 * MiB + 1, 1}, {1, 32 * MiB, 2}, {1, 64 * MiB, 3}, {1, 1024 * MiB, 7},
      {2, 32 * MiB, 3}, {2, 64 * MiB, 5}, {0, 1024 * MiB, 1},   {1, 48 * MiB, 2}, {2, 48 * MiB, 4},
  };
  for (const auto& c : cases) {
    WeightedFileAllocator a(100, c.weight);
    EXPECT_EQ(a.permit_count(c.size), c.permits) << int(c.weight) << " " << c.size;
  }
  EXPECT_EQ(WeightedFileAllocator(uint64_t(1) << 40, 1).total(), WeightedFileAllocator::kMaxTotal);
}

TEST(WeightedFileAllocator, ALargeFileTakesAtMostTheWholePoolAndWaitsForIt) {
  auto rt = infra::testing::test_runtime();
  auto pool = WeightedFileAllocator::new_(4, 1);
  auto small = block_on(rt, pool->acquire(1));
  EXPECT_EQ(pool->available_permits(), 3u);
  auto big = rt.spawn(pool->acquire(uint64_t(1) << 40));  // 17 permits wanted, capped at 4
  EXPECT_FALSE(big.is_finished());
  { auto drop = std::move(small); }
  auto got = block_on(rt, big.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->count(), 4u);
  EXPECT_EQ(pool->available_permits(), 0u);
  { auto drop = std::move(*got); }
  EXPECT_EQ(pool->available_permits(), 4u);
}

}  // namespace
}  // namespace syncer::rst::fileio
