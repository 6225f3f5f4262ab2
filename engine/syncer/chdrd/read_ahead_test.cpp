#include "syncer/chdrd/read_ahead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace syncer::chdrd::read_ahead {
namespace {

using types::ReqBlockInfo;
constexpr uint64_t M = 1 << 20;
constexpr uint64_t kNone = ~0ULL;

// Reads of "File1M" files with a read-ahead count of 4 (4 MiB windows); each row's reads
// go through one session in turn, each with the range it should fetch ahead ({kNone, 0}:
// nothing, the run has asked for all of it already).
TEST(ReadAheadRuns, PlansPerRowOfReads) {
  struct Read {
    std::string file;
    uint64_t offset, size;
    ReqBlockInfo fetch;
  };
  struct Row {
    const char* name;
    uint64_t budget;
    std::vector<Read> reads;
  };
  const Row rows[] = {
      {"the first read asks for the whole following range", 32 * M, {{"a", 0, 3 * M / 2, {2 * M, 6 * M}}}},
      {"front to back: one more window per window read, topped up once half is read",
       32 * M,
       {{"a", 0, M, {M, 7 * M}},
        {"a", M, M, {kNone, 0}},
        {"a", 2 * M, M, {kNone, 0}},
        {"a", 3 * M, M, {8 * M, 4 * M}},
        {"a", 4 * M, M, {kNone, 0}},
        {"a", 7 * M, M, {12 * M, 8 * M}},
        {"a", 8 * M, M, {kNone, 0}},
        {"a", 11 * M, M, {20 * M, 8 * M}},
        {"a", 12 * M, M, {kNone, 0}},
        {"a", 16 * M, M, {28 * M, 12 * M}},
        {"a", 60 * M, 4 * M, {kNone, 0}}}},  // the end of the 64 MiB file
      {"a budget of two windows keeps to the following range",
       8 * M,
       {{"a", 0, M, {M, 7 * M}},
        {"a", 3 * M, M, {kNone, 0}},
        {"a", 4 * M, M, {8 * M, 4 * M}},
        {"a", 8 * M, M, {12 * M, 4 * M}}}},
      {"a budget of three windows allows one more",
       12 * M,
       {{"a", 0, M, {M, 7 * M}}, {"a", 3 * M, M, {8 * M, 4 * M}}, {"a", 7 * M, M, {12 * M, 4 * M}},
        {"a", 11 * M, M, {16 * M, 4 * M}}}},
      {"no budget: up to six more",
       0,
       {{"a", 0, 16 * M, {16 * M, 20 * M}}, {"a", 12 * M, 16 * M, {36 * M, 20 * M}}}},
      {"a budget of eight windows: six more at most, cut at the end of the file",
       32 * M,
       {{"a", 0, 32 * M, {32 * M, 28 * M}}, {"a", 44 * M, 4 * M, {kNone, 0}}, {"a", 48 * M, 8 * M, {60 * M, 4 * M}}}},
      {"a jump back or past what was asked starts a new run",
       32 * M,
       {{"a", 0, M, {M, 7 * M}},
        {"a", 10 * M, M, {11 * M, 5 * M}},
        {"a", 0, M, {M, 7 * M}},
        {"a", M, M, {kNone, 0}}}},
      {"files keep runs of their own",
       32 * M,
       {{"a", 0, M, {M, 7 * M}}, {"b", 0, M, {M, 7 * M}}, {"a", M, M, {kNone, 0}}, {"b", 4 * M, M, {8 * M, 8 * M}}}},
  };
  constexpr uint64_t kFile = 64 * M, kBlock = M, kCount = 4;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReadAheadRuns runs;
    for (const Read& r : row.reads) {
      SCOPED_TRACE(r.file + " at " + std::to_string(r.offset / M) + " MiB");
      const ReqBlockInfo range{r.offset, r.size};
      auto next = range.next_block_info(kBlock, kFile, kCount);
      std::optional<ReqBlockInfo> got;
      if (next) got = runs.plan(types::FileStatCacheKey{"s", r.file}, range, *next, kBlock * kCount, kFile, row.budget);
      if (r.fetch.offset == kNone) {
        EXPECT_FALSE(got) << got->debug();
      } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, r.fetch) << got->debug();
      }
    }
  }
}

// Many files: the oldest runs are forgotten, so memory stays bounded, and a forgotten file
// starts afresh.
TEST(ReadAheadRuns, ForgetsTheOldestFiles) {
  ReadAheadRuns runs;
  auto plan = [&](const std::string& f, uint64_t off) {
    const ReqBlockInfo range{off, M};
    return runs.plan(types::FileStatCacheKey{"s", f}, range, *range.next_block_info(M, 64 * M, 4), 4 * M, 64 * M,
                     32 * M);
  };
  ASSERT_TRUE(plan("first", 0));
  EXPECT_FALSE(plan("first", M));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(plan("f" + std::to_string(i), 0));
  auto again = plan("first", M);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ReqBlockInfo{2 * M, 6 * M}));
}

}  // namespace
}  // namespace syncer::chdrd::read_ahead
