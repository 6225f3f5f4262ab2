// The cached-read session against the storage-service double: a seeded snapshot, TLS with
// the test CA, both codecs and the test clock.

#include "syncer/chdrd/cached_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "syncer/chdrd/caches/cache.h"
#include "syncer/observe.h"
#include "syncer/rst/rst_double_test_util.h"
#include "syncer/stats.h"

namespace syncer::chdrd {
namespace {

using rsttest::json;
using Values = observe::SyncerStatValues;
constexpr uint64_t MiB = 1 << 20;

class CachedReadDouble : public rsttest::RstDouble {
 protected:
  // Random bytes that hold no zero block.
  static std::string noise(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() | 1);
    return s;
  }
  // Stores `files` (name -> bytes) under "/c" with `method`, plus the records `extra`; the
  // context's snapshot becomes the new one.
  json seed_files(const std::string& method, const std::map<std::string, std::string>& files,
                  json extra = json::array(), bool cached = false, json sparse = json::object()) {
    const auto src = dir_ / ("cr" + std::to_string(seeds_++));
    rsttest::fs::create_directories(src);
    for (const auto& [name, bytes] : files) std::ofstream(src / name, std::ios::binary) << bytes;
    const json r = ctl("POST", "/snapshots/7/12",
                       {{"from", {{"dir", src.string()}, {"syncMethod", method}, {"compression", "ZStd"}, {"prefix", "/c"},
                                  {"cached", cached}, {"sparse", std::move(sparse)}}},
                        {"files", std::move(extra)}});
    snapshot_ = r["id"];
    return r;
  }
  CachedRead open(CacheParams p, bool json_codec = false, bool kw = false, uint64_t ahead_budget = 64 * MiB) {
    if (kw) ctl("PUT", "/profiles/7/12", {{"cacheAttached", true}});
    ctx_ = kw ? context(false, {10, 20, 2.0f, 500, 0},
                        [](qnspec::cset::GetSyncConfigRsp& cfg) {
                          cfg.tarn_hold_configured = true;
                          qnspec::cset::TarnholdInfo info;
                          info.kw_retry_info = {10, 20, 2.0f, 50, 0};
                          info.cache_type = "Tarnhold";
                          info.fallback_to_cloud = true;
                          cfg.tarn_hold_info = info;
                        })
              : context(json_codec);
    return CachedRead::new_(ctx_, p, types::CachedReadDataLimit(64 * MiB, ahead_budget));
  }
  infra::Expected<std::string, error::Error> read(const CachedRead& cr, const std::string& path, uint64_t offset,
                                                  uint64_t size) {
    std::string out(size, '\0');
    auto r = infra::testing::block_on(
        rt_, cr.read_file(path, std::nullopt, offset, size,
                          infra::mem::CallerBuffer{reinterpret_cast<uint8_t*>(out.data()), size}));
    if (!r) return infra::unexpected(r.error());
    return out;
  }
  uint64_t stat(std::atomic<uint64_t> Values::*k) const { return (ctx_->stats().*k).load(); }
  size_t gets(const std::string& listener = "store") {
    size_t n = 0;
    for (auto& e : ctl("GET", "/log")) n += e["listener"] == listener && e["method"] == "GET";
    return n;
  }
  // Closes the session and lets its statistics task see it.
  void finish(const CachedRead& cr) {
    (void)infra::testing::block_on(rt_, cr.cache()->end());
    clock_.clk->advance(std::chrono::seconds(120));
    infra::testing::eventually([&] { return !lines("Exiting print cache stats loop").empty(); });
  }
  std::shared_ptr<context::Context> ctx_;
};

TEST_F(CachedReadDouble, SequentialReadEqualsTheSourceWithReadAhead) {
  const std::string src = noise(20 * MiB, 1);
  seed_files("File1M", {{"big", src}});
  for (bool json_codec : {false, true}) {
    SCOPED_TRACE(json_codec ? "json" : "msgpack");
    auto cr = open({64, 4, 4}, json_codec);
    const uint64_t piece = 3 * MiB / 2;
    for (uint64_t off = 0; off < src.size(); off += piece) {
      const uint64_t n = std::min<uint64_t>(piece, src.size() - off);
      auto got = read(cr, "/c/big", off, n);
      ASSERT_TRUE(got) << off << ": " << got.error().to_string();
      ASSERT_TRUE(*got == src.substr(off, n)) << "at " << off;
    }
    infra::testing::eventually([&] { return stat(&Values::read_file_ahead_out) == stat(&Values::read_file_ahead_in); });
    EXPECT_EQ(stat(&Values::read_file_in), stat(&Values::read_file_out));
    finish(cr);
  }
}

TEST_F(CachedReadDouble, ReadAheadFetchesTheNextWindowAsAhead) {
  seed_files("File1M", {{"big", noise(10 * MiB, 2)}});
  auto cr = open({64, 4, 4});
  ASSERT_TRUE(read(cr, "/c/big", 0, 3 * MiB / 2));
  infra::testing::eventually([&] { return stat(&Values::read_file_ahead_out) == 1; });
  EXPECT_EQ(lines("status=\"read_ahead_request\" offset=2097152 size=6291456").size(), 1u);
  EXPECT_EQ(lines("req_type=\"Ahead\"").size(), 1u);
  const size_t after_ahead = gets();
  EXPECT_EQ(after_ahead, 8u);  // blocks 0-1 for the read, 2-7 ahead
  ASSERT_TRUE(read(cr, "/c/big", 2 * MiB, MiB));
  EXPECT_EQ(gets(), after_ahead);
  infra::testing::eventually([&] { return stat(&Values::read_file_ahead_out) == 2; });
  finish(cr);
}

// Pages of 4 MiB: the read-ahead of 2-8 MiB also asks for the page at 8 MiB that its next
// top-up needs, so a later read there finds it cached.
TEST_F(CachedReadDouble, ReadAheadAsksForTheNextChunkListPageEarly) {
  const std::string src = noise(10 * MiB, 12);
  seed_files("File1M", {{"big", src}});
  auto cr = open({64, 4, 4});
  ASSERT_TRUE(read(cr, "/c/big", 0, 3 * MiB / 2));
  infra::testing::eventually([&] { return stat(&Values::read_file_ahead_out) == 1; });
  infra::testing::eventually([&] { return infra::testing::block_on(rt_, cr.stats()).value().second.misses == 3; });
  auto got = read(cr, "/c/big", 8 * MiB + 5, MiB);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(*got == src.substr(8 * MiB + 5, MiB));
  const auto s = infra::testing::block_on(rt_, cr.stats()).value();
  EXPECT_EQ(s.second.misses, 3u);  // pages 0, 4 and 8 MiB, each listed once
  infra::testing::eventually([&] { return stat(&Values::read_file_ahead_out) == stat(&Values::read_file_ahead_in); });
  finish(cr);
}

// A reader going front to back gets more windows in flight the longer it goes, as many as
// the read-ahead budget holds beside the following range: after the first 6 MiB of 1 MiB
// reads with a window of one block, the blocks fetched in all are the ones read, the
// following range, and the extra windows asked for so far.
TEST_F(CachedReadDouble, ReadAheadDepthStaysWithinItsBudget) {
  const std::string src = noise(16 * MiB, 10);
  seed_files("File1M", {{"big", src}});
  struct Row {
    uint64_t budget;
    size_t fetched;
  };
  for (const Row& r : {Row{8 * MiB, 11}, Row{3 * MiB, 8}, Row{2 * MiB, 7}}) {
    SCOPED_TRACE(r.budget);
    const size_t before = gets();
    auto cr = open({64, 4, 1}, false, false, r.budget);
    for (uint64_t off = 0; off < 6 * MiB; off += MiB) {
      auto got = read(cr, "/c/big", off, MiB);
      ASSERT_TRUE(got) << off << ": " << got.error().to_string();
      ASSERT_TRUE(*got == src.substr(off, MiB)) << "at " << off;
    }
    infra::testing::eventually([&] { return stat(&Values::read_file_ahead_out) == stat(&Values::read_file_ahead_in); });
    EXPECT_EQ(gets() - before, r.fetched);
    const auto ahead = cr.cache()->block_cache.limits().get_ahead_data_limit();
    EXPECT_EQ(ahead.available_permits(), r.budget);  // every batch gave its permits back
    finish(cr);
  }
}

// A cache of four blocks read front to back evicts eight of twelve: each evicted block's
// bytes go back to the operation's spares and the next block decodes into them, leaving
// nothing of what they held.
TEST_F(CachedReadDouble, EvictedBlocksAreDecodedIntoAgain) {
  const std::string src = noise(12 * MiB, 13);
  seed_files("File1M", {{"big", src}});
  auto cr = open({4, 64, 0});
  for (uint64_t off = 0; off < src.size(); off += MiB) {
    auto got = read(cr, "/c/big", off, MiB);
    ASSERT_TRUE(got) << off << ": " << got.error().to_string();
    ASSERT_TRUE(*got == src.substr(off, MiB)) << "at " << off;
  }
  // A read returns once its blocks are queued to the cache, before the cache has put the
  // last one and evicted another for it; the statistics request queues behind that put.
  ASSERT_TRUE(infra::testing::block_on(rt_, cr.stats()));
  const auto spares = ctx_->allocator().spare_stats();
  EXPECT_GE(spares.count, 1u);  // the last one evicted
  EXPECT_LE(spares.count, 2u);  // the others were taken again
  finish(cr);
}

TEST_F(CachedReadDouble, RangesInsideAndAcrossBlocks) {
  const std::string blob = noise(3000, 3);
  seed_files("FileBlob", {{"blob", blob}});
  {
    auto cr = open({64, 64, 0});
    auto got = read(cr, "/c/blob", 1000, 500);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got == blob.substr(1000, 500));
    finish(cr);
  }
  const std::string big = noise(3 * MiB, 4);
  seed_files("File1M", {{"big", big}});
  auto cr = open({64, 64, 0});
  auto got = read(cr, "/c/big", 1'048'000, 1000);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(*got == big.substr(1'048'000, 1000));
  EXPECT_EQ(gets(), 3u);  // the blob's one block, then blocks 0 and 1
  finish(cr);
}

TEST_F(CachedReadDouble, RefusedReads) {
  seed_files("File1M", {{"big", noise(2 * MiB, 5)}},
             json::array({{{"path", "/c/dir"}, {"syncMethod", "Folder"}, {"stat", {{"size", 0}}}},
                          {{"path", "/c/cont"}, {"syncMethod", "Container"}, {"stat", {{"size", 100}}}}}));
  auto cr = open({256, 64, 0}, /*json_codec=*/true);
  struct Row {
    const char* name;
    std::string path;
    uint64_t offset, size;
    int64_t code;
  };
  const Row rows[] = {
      {"size 0", "/c/big", 0, 0, 100041},
      {"offset at the end", "/c/big", 2 * MiB, 1, 100048},
      {"one byte past the end", "/c/big", 2 * MiB - 1, 2, 100041},
      {"a folder", "/c/dir", 0, 1, 100043},
      {"a container", "/c/cont", 0, 1, 100043},
      {"a missing path", "/c/none", 0, 1, 100044},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = read(cr, r.path, r.offset, r.size);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().errcode(), r.code) << got.error().to_string();
  }
  EXPECT_EQ(read(cr, "/c/dir", 0, 1).error().to_string(),
            "Read File operation is not supported for file with sync method: \"Folder\". Path: \"/c/dir\".");
  // An unknown snapshot, as the service reports it for the object fetch.
  const json unknown = {{"code", "QuennarData-1019"}, {"message", "no snapshot"}, {"retryable", nullptr}};
  json action = {{"status", 404}, {"contentType", "application/json"}, {"body", unknown.dump()}};
  json rule = {{"match", {{"listener", "service"}, {"call", 21}}}, {"times", 1}, {"action", action}};
  ctl("POST", "/faults", rule);
  EXPECT_EQ(read(cr, "/c/other", 0, 1).error().errcode(), 100075);
  EXPECT_EQ(stat(&Values::read_file_in), 8u);
  EXPECT_EQ(stat(&Values::read_file_out), 8u);
  EXPECT_EQ(stat(&Values::read_file_ahead_in), 0u);
  finish(cr);
}

TEST_F(CachedReadDouble, ZeroAndSparseBlocks) {
  // data, zero, data, sparse, data: one chunk entry per block.
  std::string src = noise(5 * MiB, 9);
  std::fill(src.begin() + MiB, src.begin() + 2 * MiB, '\0');
  std::fill(src.begin() + 3 * MiB, src.begin() + 4 * MiB, '\0');
  seed_files("File1M", {{"big", src}}, json::array(), false, {{"big", {3}}});
  auto cr = open({64, 8, 0});
  auto zeros = read(cr, "/c/big", MiB / 2, 2 * MiB);
  ASSERT_TRUE(zeros) << zeros.error().to_string();
  EXPECT_TRUE(*zeros == src.substr(MiB / 2, 2 * MiB));
  struct Row {
    uint64_t offset, size;
    int64_t code;
  };
  for (const Row& r : {Row{3 * MiB, 100, 100084}, Row{2 * MiB, 2 * MiB, 100083}, Row{3 * MiB + 5, MiB, 100083}}) {
    auto got = read(cr, "/c/big", r.offset, r.size);
    ASSERT_FALSE(got) << r.offset;
    EXPECT_EQ(got.error().errcode(), r.code) << r.offset;
  }
  finish(cr);
}

// A stored block that still decodes, to other bytes, must fail its reads, not fill the
// caller's buffer with them; the blocks beside it read as they are.
TEST_F(CachedReadDouble, ABlockThatDecodesToOtherBytesFailsItsReads) {
  const std::string src = noise(2 * MiB, 9);
  const json seeded = seed_files("File1M", {{"big", src}});
  std::vector<std::string> blocks;  // in file order: one stored object per block
  for (const auto& object : seeded["manifest"])
    for (const auto& b : object["blocks"]) blocks.push_back(b["blockId"]);
  ASSERT_EQ(blocks.size(), 2u) << seeded.dump();
  ctl("POST", "/blocks/damage", {{"blockId", blocks[1]}, {"how", "flip"}});
  auto cr = open({64, 64, 0});
  auto whole = read(cr, "/c/big", 10, 100);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_TRUE(*whole == src.substr(10, 100));
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed block is not kept in the cache
    auto bad = read(cr, "/c/big", MiB + 5, 10);
    ASSERT_FALSE(bad) << attempt;
    EXPECT_EQ(bad.error().errcode(), 100027) << bad.error().to_string();
  }
  finish(cr);
}

TEST_F(CachedReadDouble, TwoReadersOfOneRangeCauseOneDownload) {
  const std::string src = noise(4 * MiB, 6);
  seed_files("File1M", {{"big", src}});
  auto cr = open({64, 4, 0});
  auto reader = [&](std::string* out) -> boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> {
    out->assign(2 * MiB, '\0');
    co_return co_await cr.read_file("/c/big", std::nullopt, MiB, 2 * MiB,
                                    infra::mem::CallerBuffer{reinterpret_cast<uint8_t*>(out->data()), 2 * MiB});
  };
  std::string a, b;
  auto fa = spawn(reader(&a));
  auto fb = spawn(reader(&b));
  ASSERT_TRUE(fa.get());
  ASSERT_TRUE(fb.get());
  EXPECT_TRUE(a == src.substr(MiB, 2 * MiB));
  EXPECT_TRUE(b == a);
  EXPECT_EQ(gets(), 2u);
  auto s = infra::testing::block_on(rt_, cr.stats()).value();
  EXPECT_EQ(s.first.misses, 2u);                      // the two blocks
  EXPECT_EQ(s.first.hits + s.first.inflight_hits, 2u);  // the other reader's
  EXPECT_EQ(s.second.misses, 1u);                     // one 4 MiB page
  finish(cr);
}

// One block's object refused for good: the read of the range fails with its error, while
// the other blocks of the same batch arrive and stay cached; the failed block is not
// cached and is fetched again once its object can be read.
TEST_F(CachedReadDouble, AFailedBlockFailsOnlyItsReaders) {
  const std::string src = noise(4 * MiB, 11);
  seed_files("File1M", {{"big", src}});
  std::string object;  // block 1's object, as a first session fetched it
  {
    auto probe = open({64, 4, 0});
    const size_t before = ctl("GET", "/log").size();
    ASSERT_TRUE(read(probe, "/c/big", MiB, 1));
    for (const auto& e : ctl("GET", "/log"))
      if (e["listener"] == "store" && e["method"] == "GET") object = e["target"];
    ASSERT_EQ(ctl("GET", "/log").size() - before, 4u);  // file stat, page, download info, block
    finish(probe);
  }
  object = object.substr(0, object.find('?'));
  ASSERT_FALSE(object.empty());
  ctl("POST", "/faults", {{"match", {{"listener", "store"}, {"method", "GET"}, {"path", object}}}, {"times", 1000},
                          {"action", {{"xmlError", {{"status", 404}, {"code", "NoSuchKey"}, {"message", "gone"}}}}}});
  auto cr = open({64, 4, 0});
  auto whole = read(cr, "/c/big", 0, 4 * MiB);
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().to_string().find("NoSuchKey"), std::string::npos) << whole.error().to_string();
  const size_t after_fail = gets();
  for (uint64_t b : {0, 2, 3}) {
    auto got = read(cr, "/c/big", b * MiB, MiB);
    ASSERT_TRUE(got) << b << ": " << got.error().to_string();
    EXPECT_TRUE(*got == src.substr(b * MiB, MiB)) << b;
  }
  EXPECT_EQ(gets(), after_fail);  // all three came with the failed batch
  ctl("DELETE", "/faults");
  auto again = read(cr, "/c/big", MiB, MiB);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(*again == src.substr(MiB, MiB));
  EXPECT_EQ(gets(), after_fail + 1);
  finish(cr);
}

TEST_F(CachedReadDouble, CacheServerCopyCutMidReadFallsBackToTheCloud) {
  const std::string src = noise(3 * MiB, 8);
  seed_files("File1M", {{"big", src}}, json::array(), /*cached=*/true);
  auto cr = open({64, 4, 0}, false, /*kw=*/true);
  ctl("POST", "/faults", {{"match", {{"listener", "cache"}, {"method", "GET"}}}, {"times", 1000},
                          {"action", {{"cutAfter", 100}}}});
  std::string got(2 * MiB, '\0');
  auto f = spawn(cr.read_file("/c/big", std::nullopt, MiB / 2, 2 * MiB,
                              infra::mem::CallerBuffer{reinterpret_cast<uint8_t*>(got.data()), 2 * MiB}));
  drive_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(got == src.substr(MiB / 2, 2 * MiB));
  EXPECT_GE(gets("store"), 1u);  // served by the cloud copy
  EXPECT_TRUE(ctx_->kw_disconnected());
  finish(cr);
}

TEST_F(CachedReadDouble, SetUpStatisticsAndClose) {
  seed_files("File1M", {{"big", noise(MiB, 7)}});
  auto cr = open({256, 64, 0});  // the service's set-up
  infra::testing::eventually([&] { return lines("cache stats").size() == 1; });
  const auto first = lines("cache stats")[0];
  EXPECT_NE(first.find("cache_id=" + std::to_string(cr.cache_id())), std::string::npos);
  EXPECT_NE(first.find("op=\"cache_stats_loop\""), std::string::npos);
  EXPECT_NE(first.find("filestat_cache_hits=0"), std::string::npos);
  ASSERT_TRUE(read(cr, "/c/big", 0, 10));
  // The loop logs before it starts its wait: a move of the clock in between is lost, so the
  // clock moves again until the loop has taken a turn.
  const auto turn = [&](const char* needle, size_t want) {
    infra::testing::eventually([&] {
      if (lines(needle).size() >= want) return true;
      clock_.clk->advance(std::chrono::seconds(120));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    });
  };
  turn("cache stats", 2);
  EXPECT_NE(lines("cache stats")[1].find("block_cache_misses=1"), std::string::npos);

  ASSERT_TRUE(infra::testing::block_on(rt_, cr.cache()->end()));
  turn("Exiting print cache stats loop", 1);
  // Once the loops have ended, a second end still tries and fails.
  infra::testing::eventually([&] {
    auto s = infra::testing::block_on(rt_, cr.cache()->file_stat_cache.stats());
    return !s && s.error().errcode() == 100028;
  });
  auto again = infra::testing::block_on(rt_, cr.cache()->end());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errcode(), 100028);
  EXPECT_FALSE(lines("failed to get cache stats").empty());
  auto after = read(cr, "/c/big", 0, 10);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().errcode(), 100028);
}

}  // namespace
}  // namespace syncer::chdrd
