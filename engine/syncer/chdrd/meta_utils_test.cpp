// Pure tables of the read-side arithmetic: ranges, read-ahead, chunk-list pages, chunk
// filtering and the copy out of blocks.

#include <gtest/gtest.h>

#include <numeric>

#include "syncer/chdrd/block_util.h"
#include "syncer/chdrd/caches/cache.h"
#include "syncer/chdrd/meta_utils.h"

namespace syncer::chdrd {
namespace {

using qnspec::restore_spec::FetchChunkObject;
using types::ReqBlockInfo;
constexpr uint64_t MiB = 1 << 20;

TEST(ReqBlockInfo, ValidateAgainstTheFileSize) {
  struct Row {
    uint64_t offset, size, file_size;
    int64_t code;  // 0: valid
  };
  const Row rows[] = {
      {0, 10, 10, 0},           {10, 0, 10, 100048},       {11, 1, 10, 100048},  {9, 1, 10, 0},
      {9, 2, 10, 100041},       {0, 0, 10, 0},             {5, UINT64_MAX, 10, 100041},
      {UINT64_MAX, 1, 10, 100048},
  };
  for (const Row& r : rows) {
    auto v = ReqBlockInfo{r.offset, r.size}.validate(r.file_size, "/a/b");
    EXPECT_EQ(v ? 0 : v.error().errcode(), r.code) << r.offset << "+" << r.size;
  }
  EXPECT_EQ((ReqBlockInfo{10, 0}).validate(10, "/a/b").error().to_string(),
            "Read File operation requested for invalid offset : 10 for path : \"/a/b\".");
  EXPECT_EQ((ReqBlockInfo{9, 2}).validate(10, "/a/b").error().to_string(),
            "Read File operation requested for invalid size: 2 for path: \"/a/b\".");
}

TEST(ReqBlockInfo, NextBlockInfo) {
  struct Row {
    const char* name;
    ReqBlockInfo req;
    uint64_t block, file, count;
    std::optional<ReqBlockInfo> want;
  };
  const Row rows[] = {
      {"the example: 0-1.5 MiB, window 4 MiB", {0, 3 * MiB / 2}, MiB, 20 * MiB, 4, ReqBlockInfo{2 * MiB, 6 * MiB}},
      {"ends on a window boundary: exactly one window", {3 * MiB, MiB}, MiB, 20 * MiB, 4, ReqBlockInfo{4 * MiB, 4 * MiB}},
      {"cut at the end of the file", {0, 3 * MiB / 2}, MiB, 5 * MiB, 4, ReqBlockInfo{2 * MiB, 3 * MiB}},
      {"rounded end reaches the file end", {0, 9 * MiB / 2}, MiB, 5 * MiB, 4, std::nullopt},
      {"read ends at the file end", {MiB, 4 * MiB}, MiB, 5 * MiB, 4, std::nullopt},
      {"block size 0", {0, 1}, 0, 5 * MiB, 4, std::nullopt},
      {"huge count saturates, still cut at the end", {0, 1}, MiB, 5 * MiB, UINT64_MAX, ReqBlockInfo{MiB, 4 * MiB}},
      {"huge range does not wrap", {UINT64_MAX - 1, 5}, MiB, UINT64_MAX, 4, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.req.next_block_info(r.block, r.file, r.count), r.want);
  }
}

TEST(MetaUtils, PageKeys) {
  using Keys = std::vector<std::pair<uint64_t, uint64_t>>;  // page offset, byte count
  struct Row {
    const char* name;
    ReqBlockInfo req;
    uint64_t span, file;
    Keys want;
  };
  const Row rows[] = {
      {"10 MiB file, 4 MiB pages, 3-9 MiB", {3 * MiB, 6 * MiB}, 4 * MiB, 10 * MiB,
       {{0, 4 * MiB}, {4 * MiB, 4 * MiB}, {8 * MiB, 2 * MiB}}},
      {"inside one page", {5 * MiB, MiB}, 4 * MiB, 10 * MiB, {{4 * MiB, 4 * MiB}}},
      {"last byte of a page", {4 * MiB - 1, 1}, 4 * MiB, 10 * MiB, {{0, 4 * MiB}}},
      {"file a whole number of pages", {7 * MiB, MiB}, 4 * MiB, 8 * MiB, {{4 * MiB, 4 * MiB}}},
      {"span 0", {0, 1}, 0, 10, {}},
      {"size 0", {0, 0}, 4, 10, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto keys = meta_utils::get_meta_cache_keys("snap", "/f", r.req, r.span, r.file);
    Keys got;
    for (auto& [k, n] : keys) {
      EXPECT_EQ(k.snapshot_id, "snap");
      EXPECT_EQ(k.path, "/f");
      got.emplace_back(k.offset, n);
    }
    EXPECT_EQ(got, r.want);
  }
}

TEST(MetaUtils, KeysCompareAsPaths) {
  types::MetaCacheKey a{"s", "/a//b/./c/", 4}, b{"s", "/a/b/c", 4}, c{"s", "/a/b/../c", 4}, d{"s", "/a/b/c", 8};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(a, c);
  EXPECT_NE(b, d);
  EXPECT_EQ(b.debug(), "MetaCacheKey { snapshot_id: \"s\", path: \"/a/b/c\", offset: 4 }");
}

FetchChunkObject chunk(uint64_t offset, uint64_t size, bool success = true,
                       std::optional<qnspec::restore_spec::ErrorInfo> err = std::nullopt) {
  FetchChunkObject c;
  c.block.block_id = "b" + std::to_string(offset);
  c.block.block_size = size;
  c.block.success = success;
  c.block.error = std::move(err);
  c.offset = offset;
  c.size = size;
  return c;
}

TEST(MetaUtils, FilterMetadata) {
  const qnspec::restore_spec::ErrorInfo retry{"E-1", "busy", true, std::nullopt};
  const qnspec::restore_spec::ErrorInfo fatal{"E-2", "gone", false, std::nullopt};
  struct Row {
    const char* name;
    std::vector<FetchChunkObject> chunks;
    ReqBlockInfo req;
    std::vector<uint64_t> want_offsets;
    std::string error;  // empty: success
  };
  const Row rows[] = {
      {"pages from 4, range 5-7.5", {chunk(4, 1), chunk(5, 1), chunk(6, 1), chunk(7, 1), chunk(8, 1)}, {5, 3},
       {5, 6, 7}, ""},
      {"unsuccessful with retry set is kept", {chunk(0, 1), chunk(1, 1, false, retry)}, {0, 2}, {0, 1}, ""},
      {"unsuccessful with retry clear fails", {chunk(0, 1), chunk(1, 1, false, fatal)}, {0, 2}, {},
       "QuennarResponseError Error fetch_chunks got quennar error. Error : gone, code: E-2, retry: false"},
      {"unsuccessful without error record", {chunk(0, 1, false)}, {0, 1}, {},
       "QuennarResponseError Error Unknown block_info quennar error"},
      {"outside the range, a bad entry does not matter", {chunk(0, 1, false), chunk(1, 1)}, {1, 1}, {1}, ""},
      {"empty list", {}, {0, 1}, {}, "QuennarResponseError Error Chunk list does not cover offset 0 of path \"/f\""},
      {"short list", {chunk(0, 1), chunk(1, 1)}, {1, 2}, {},
       "QuennarResponseError Error Chunk list does not cover offset 2 of path \"/f\""},
      {"first entry after the offset", {chunk(3, 1)}, {2, 1}, {},
       "QuennarResponseError Error Chunk list does not cover offset 2 of path \"/f\""},
      {"a gap", {chunk(0, 1), chunk(2, 1)}, {0, 3}, {},
       "QuennarResponseError Error Chunk list does not cover offset 1 of path \"/f\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = meta_utils::filter_metadata(r.chunks, r.req, 1, "/f");
    if (!r.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().errcode(), 100029);
      EXPECT_EQ(got.error().to_string(), r.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<uint64_t> offs;
    for (auto& c : *got) offs.push_back(c.offset);
    EXPECT_EQ(offs, r.want_offsets);
  }
}

types::SharedBytes block_of(uint64_t start, uint64_t len) {
  auto v = std::make_shared<std::vector<uint8_t>>(len);
  for (uint64_t i = 0; i < len; ++i) (*v)[i] = static_cast<uint8_t>((start + i) * 7);
  return v;
}

TEST(BlockUtil, GetDataChunk) {
  constexpr uint64_t B = 1024;  // the examples scaled from 1 MiB blocks
  struct Row {
    const char* name;
    ReqBlockInfo req;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;  // file offset, byte count
    uint64_t room;
    int64_t code;  // 0: the file's bytes come out
  };
  const Row rows[] = {
      {"1.5 to 3.25 blocks", {3 * B / 2, 7 * B / 4}, {{B, B}, {2 * B, B}, {3 * B, B}}, 7 * B / 4, 0},
      {"ends on a block boundary: the whole last block", {B / 2, 3 * B / 2}, {{0, B}, {B, B}}, 3 * B / 2, 0},
      {"inside one block", {B + 10, 20}, {{B, B}}, 20, 0},
      {"short last block of the file", {B, B / 2}, {{B, B / 2}}, B / 2, 0},
      {"576 + 424 across two blocks", {B - 576, 1000}, {{0, B}, {B, B}}, 1000, 0},
      {"too little room", {0, B}, {{0, B}}, B - 1, 100041},
      {"block shorter than its span", {0, 2 * B}, {{0, B}, {B, B / 2}}, 2 * B, 100029},
      {"blocks do not reach the range", {0, 2 * B}, {{0, B}}, 2 * B, 100029},
      {"no block at all", {0, 1}, {}, 1, 100029},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<types::SharedBytes> blocks;
    for (auto [off, len] : r.blocks) blocks.push_back(block_of(off, len));
    std::vector<uint8_t> out(r.room + 8, 0xEE);
    infra::mem::CallerBuffer cur{out.data(), r.room};
    auto got = block_util::get_data_chunk(blocks, r.req, B, cur, "/f");
    if (r.code != 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().errcode(), r.code);
      EXPECT_EQ(out, std::vector<uint8_t>(r.room + 8, 0xEE));  // nothing written
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    for (uint64_t i = 0; i < r.req.size; ++i)
      ASSERT_EQ(out[i], static_cast<uint8_t>((r.req.offset + i) * 7)) << i;
    EXPECT_EQ(out[r.req.size], 0xEE);
    EXPECT_EQ(cur.remaining, r.room - r.req.size);
  }
}

TEST(CacheId, CountsUpFromZero) {
  const uint64_t a = caches::cache::get_cache_id();
  EXPECT_EQ(caches::cache::get_cache_id(), a + 1);
}

}  // namespace
}  // namespace syncer::chdrd
