// Download units, URL refresh, the cache-server fallback and the single-block recovery against
// the storage-service double (TLS with the test CA), every wait on the test clock.
#include "syncer/download_unit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "syncer/blockio.h"
#include "syncer/rd/read_lib_download.h"
#include "syncer/rst/rst_double_test_util.h"

namespace syncer {
namespace {

namespace rs = qnspec::restore_spec;
using rsttest::json;
using rst::pipedefs::BlockMeta;
using rst::pipedefs::ObjectBlock;
using Tag = error::ErrorKind::Tag;
using namespace std::chrono_literals;

class Units : public rsttest::RstDouble {
 protected:
  void SetUp() override {
    RstDouble::SetUp();
    ctl("PUT", "/profiles/7/12", {{"cacheAttached", false}});
  }
  void TearDown() override {
    set_refresh_fetch_for_test({});
    ctl("POST", "/listeners/cache/start");
    RstDouble::TearDown();
  }

  // Files of `blocks` distinct 64 KiB blocks each, seeded under "/u" (ZLib) with the bag
  // policy given, `extra` seed options; the plain bytes of every block by id.
  std::map<std::string, std::string> seed_files(const std::vector<int>& blocks, const std::string& bag_policy,
                                                json extra = json::object()) {
    ctl("PUT", "/profiles/7/12", {{"bagPolicy", bag_policy}});
    const auto src = dir_ / ("units" + std::to_string(seeds_++));
    std::filesystem::create_directories(src);
    std::mt19937_64 rng(seeds_ * 7919);
    std::vector<std::string> plain;
    for (size_t f = 0; f < blocks.size(); ++f) {
      std::string bytes(static_cast<size_t>(blocks[f]) * 65536, '\0');
      for (auto& c : bytes) c = static_cast<char>(rng() | 1);
      std::ofstream(src / ("f" + std::to_string(f)), std::ios::binary) << bytes;
      plain.push_back(bytes);
    }
    json from = {{"dir", src.string()}, {"syncMethod", "File64K"}, {"compression", "ZLib"}, {"prefix", "/u"}};
    from.update(extra);
    const json r = ctl("POST", "/snapshots/7/12", {{"from", from}});
    snapshot_ = r["id"];
    std::map<std::string, std::string> out;
    const json snap = ctl("GET", "/snapshots/7/12").back();
    for (size_t f = 0; f < snap["files"].size(); ++f)
      for (const auto& c : snap["files"][f]["chunks"]) {
        const uint64_t off = c["offset"];
        out[c["blockId"]] = plain[f].substr(off, 65536);
        order_.push_back(c["blockId"]);
      }
    return out;
  }
  // A unit naming those blocks, as the listing gives them; no download information yet.
  static BlockMeta request(const std::vector<std::string>& ids) {
    BlockMeta m;
    uint64_t gen = 0;
    for (const auto& id : ids) {
      rs::FileChunk c;
      c.block_id = id;
      c.size = 65536;
      c.success = true;
      m.blocks.push_back(ObjectBlock{"/u/f", rs::DataChunk{c}, rs::BlockInfo{}, ++gen});
    }
    return m;
  }
  // The units the service hands out for those blocks now.
  std::vector<BlockMeta> units(std::shared_ptr<context::Context> ctx, const std::vector<std::string>& ids) {
    auto collect = [](rst::restore_lib::BmetaReceiver rx) -> boost::asio::awaitable<std::vector<BlockMeta>> {
      std::vector<BlockMeta> out;
      for (;;) {
        auto op = rx.recv();
        auto item = co_await std::move(op);
        if (!item) break;
        EXPECT_TRUE(*item);
        if (*item) out.push_back(std::move(**item));
      }
      co_return out;
    };
    auto f = spawn(collect(refresh_block_info(ctx, 1, request(ids))));
    drive_until([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto f = spawn(std::move(aw));
    drive_until([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  }
  // Every block of the pairs sliced and decoded must be its plain bytes.
  void expect_blocks(const context::Context& ctx, const DownloadedUnits& pairs,
                     const std::map<std::string, std::string>& plain) {
    for (const auto& [unit, bytes] : pairs) {
      ASSERT_TRUE(bytes) << bytes.error().to_string();
      for (const auto& b : unit.blocks) {
        auto part = blockio::slice_buffer(ctx, *bytes, b.block_info, unit.download_info.download_type,
                                          unit.download_info.url_type);
        ASSERT_TRUE(part) << part.error().to_string();
        auto out = blockio::decompress(*part, b.block_info.compression_algo, unit.download_info.download_type, 65536, 1);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->data()), out->len()), plain.at(b.block_info.block_id));
      }
    }
  }
  void store_fault(const std::string& listener, json action, int times) {
    ctl("POST", "/faults", {{"match", {{"listener", listener}, {"method", "GET"}}}, {"times", times}, {"action", std::move(action)}});
  }
  size_t store_gets(const std::string& listener) {
    size_t n = 0;
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == listener && e["method"] == "GET") ++n;
    return n;
  }
  std::shared_ptr<context::Context> kw_context() {
    ctl("PUT", "/profiles/7/12", {{"cacheAttached", true}});
    return context(false, {10, 20, 2.0f, 500, 0}, [](qnspec::cset::GetSyncConfigRsp& cfg) {
      cfg.tarn_hold_configured = true;
      qnspec::cset::TarnholdInfo kw;
      kw.kw_retry_info = {10, 20, 2.0f, 50, 0};
      kw.cache_type = "Tarnhold";
      kw.fallback_to_cloud = true;
      cfg.tarn_hold_info = kw;
    });
  }
  std::vector<std::string> order_;
};

TEST_F(Units, ExpiredUrlsWithinTheRefreshBudget) {
  auto plain = seed_files({1}, "Block");
  struct Case {
    std::string name;
    uint8_t budget;
    int expiries;
    int64_t code;  // 0: the block arrives
    size_t refreshes;
  };
  const std::vector<Case> cases = {
      {"one expiry, budget 1", 1, 1, 0, 1},
      {"two expiries, budget 1", 1, 2, 100045, 1},
      {"budget 0", 0, 1, 100045, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl("POST", "/reset");
    auto ctx = context();
    auto unit = units(ctx, {order_[0]});
    ASSERT_EQ(unit.size(), 1u);
    const size_t mark = log_.lines().size();
    const size_t asked = calls(26).size();
    store_fault("store", {{"expiredUrl", true}}, c.expiries);
    auto r = run(retry_download_block(ctx, unit[0].clone(), 5, c.budget));
    const auto all = log_.lines();
    auto since = [&](const std::string& needle) {
      size_t n = 0;
      for (size_t i = mark; i < all.size(); ++i) n += all[i].find(needle) != std::string::npos;
      return n;
    };
    EXPECT_EQ(calls(26).size() - asked, c.refreshes);
    EXPECT_EQ(since("got url expiry error for bmeta BlockMeta"), static_cast<size_t>(c.expiries));
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(r->size(), 1u);
      expect_blocks(*ctx, *r, plain);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), c.code);
      EXPECT_EQ(since("Exhausting retries while refreshing download url for bmeta BlockMeta"), 1u);
      EXPECT_EQ(since("Propagating errors. cache_sync=false"), 1u);
    }
  }
}

TEST_F(Units, RefreshAnsweringTwoUnitsIsRefused) {
  seed_files({2}, "Block");  // two blocks, two objects
  auto ctx = context();
  auto got = units(ctx, {order_[0], order_[1]});
  ASSERT_EQ(got.size(), 2u);
  // One unit claiming both blocks: its refresh answers with two.
  BlockMeta both = got[0].clone();
  both.blocks.push_back(got[1].blocks[0]);
  store_fault("store", {{"expiredUrl", true}}, 1);
  uint8_t budget = 10;
  auto r = run(download_unit(ctx, std::move(both), 5, budget));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100029);
  EXPECT_EQ(r.error().to_string().rfind("QuennarResponseError Error For url expiry refresh, received multiple blockinfo "
                                        "from quennar for bmeta BlockMeta",
                                        0),
            0u);
  EXPECT_EQ(budget, 9);
}

TEST_F(Units, CacheServerFailuresFallBackToTheCloud) {
  struct Case {
    std::string name;
    std::function<void()> fail;
    int64_t stored;  // the code the disconnection keeps
  };
  const std::vector<Case> cases = {
      {"listener stopped", [this] { ctl("POST", "/listeners/cache/stop"); }, 100056},
      {"body cut mid-transfer", [this] { store_fault("cache", {{"cutAfter", 100}}, 1000); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl("POST", "/reset");
    ctl("POST", "/listeners/cache/start");
    order_.clear();
    auto plain = seed_files({3, 2}, "Bag", {{"cached", true}});
    auto ctx = kw_context();
    auto first = units(ctx, {order_[0], order_[1], order_[2]});
    auto second = units(ctx, {order_[3], order_[4]});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(first[0].download_info.url_type, "Tarnhold");
    c.fail();
    auto r = run(retry_download_block(ctx, first[0].clone(), 5, 10));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_NE(r->front().first.download_info.url_type, "Tarnhold");
    EXPECT_EQ(r->front().first.blocks.size(), 3u);
    expect_blocks(*ctx, *r, plain);
    ASSERT_TRUE(ctx->kw_disconnected());
    const auto stored = ctx->kw_disconnected_error();
    ASSERT_TRUE(stored);
    if (c.stored) {
      EXPECT_EQ(stored->errcode(), c.stored);
    }
    EXPECT_NE(stored->errcode(), 100095);  // kept in its cache-server form

    // A later cache-server unit fails before sending anything and comes from the cloud.
    const size_t cache_gets = store_gets("cache");
    const size_t upfront = lines("KW disconnected; failing KW download upfront for bmeta BlockMeta").size();
    auto again = run(retry_download_block(ctx, second[0].clone(), 6, 10));
    ASSERT_TRUE(again) << again.error().to_string();
    expect_blocks(*ctx, *again, plain);
    EXPECT_EQ(store_gets("cache"), cache_gets);
    EXPECT_EQ(lines("KW disconnected; failing KW download upfront for bmeta BlockMeta").size(), upfront + 1);
  }
}

TEST_F(Units, FallbackPairsFollowTheFreshUnits) {
  auto plain = seed_files({4, 4}, "Bag");  // two bags of four blocks
  auto ctx = kw_context();
  // A cache-server unit of all eight blocks whose copy is gone.
  BlockMeta kw = request(order_);
  kw.download_info.download_type = "Bag";
  kw.download_info.url_type = "Tarnhold";
  kw.download_info.url =
      qnspec::SecretString(ctl("POST", "/urls", {{"style", "cache"}, {"method", "GET"}, {"key", "gone"}})["url"].get<std::string>());
  for (auto& b : kw.blocks) b.block_info.block_id = b.chunk_info.block_id();
  auto r = run(retry_download_block(ctx, kw.clone(), 5, 10));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].first.blocks.size(), 4u);
  EXPECT_EQ((*r)[1].first.blocks.size(), 4u);
  expect_blocks(*ctx, *r, plain);

  // A fresh download that fails is still its own pair; the call succeeds.
  ctl("POST", "/faults", {{"match", {{"listener", "store"}, {"method", "GET"}}}, {"times", 1},
                          {"action", {{"xmlError", {{"status", 403}, {"code", "AccessDenied"}, {"message", "no"}}}}}});
  r = run(retry_download_block(ctx, kw.clone(), 7, 10));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(!(*r)[0].second + !(*r)[1].second, 1);

  // Fresh information covering fewer blocks than the unit had is refused.
  set_refresh_fetch_for_test([](uint64_t map_id, std::shared_ptr<context::Context> c, rst::restore_lib::BmetaSender tx,
                                std::vector<rst::restore_lib::FileChunkInfo> chunks, bool stop) {
    chunks.pop_back();
    return rst::restore_lib::fetch_download_info(map_id, std::move(c), std::move(tx), std::move(chunks), stop);
  });
  r = run(retry_download_block(ctx, kw.clone(), 8, 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "QuennarResponseError Error on kw fallback, different number of blocks received than initial");
  auto mismatch = lines("on kw fallback, different number of blocks received than initial");
  ASSERT_FALSE(mismatch.empty());
  EXPECT_EQ(engtest::log_field(mismatch.back(), "initial_bmeta_blocks"), "8");
  EXPECT_EQ(engtest::log_field(mismatch.back(), "received_bmeta_blocks"), "7");
}

TEST_F(Units, CacheCopyThatCannotBeSlicedIsFetchedFromTheCloud) {
  auto plain = seed_files({3}, "Bag", {{"cached", true}, {"cacheCopy", "noHandles"}});
  auto ctx = kw_context();
  auto got = units(ctx, {order_[1]});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].download_info.url_type, "Tarnhold");
  uint8_t budget = 1;
  auto bytes = run(download_unit(ctx, got[0].clone(), 3, budget));
  ASSERT_TRUE(bytes);
  const auto& blk = got[0].blocks[0];
  auto sliced = blockio::slice_buffer(*ctx, *bytes, blk.block_info, "Bag", "Tarnhold");
  ASSERT_FALSE(sliced);
  EXPECT_EQ(sliced.error().to_string(), "Unknown error Given handle_id doesn't exist in bag header.");

  const std::string reason = "slice_buffer failed for tarn-hold block; retrying via download_single_block.";
  auto again = run(rd::read_lib::redownload_compressed_after_kw_failure(ctx, 3, reason, sliced.error(), blk,
                                                                       got[0].download_info));
  ASSERT_TRUE(again) << again.error().to_string();
  auto out = blockio::decompress(*again, blk.block_info.compression_algo, "Bag", 65536, 4096);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->data()), out->len()), plain.at(order_[1]));
  auto warn = lines("reason=\"" + reason + "\"");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(engtest::log_field(warn[0], "block_id"), order_[1]);
  ASSERT_TRUE(ctx->kw_disconnected());
  EXPECT_EQ(ctx->kw_disconnected_error()->errcode(), 100001);
}

// Sends the given units as a refresh's answer.
boost::asio::awaitable<void> answer_units(rst::restore_lib::BmetaSender tx, std::vector<BlockMeta> units) {
  for (auto& u : units) {
    auto op = tx.send(rst::restore_lib::BmetaResult(std::move(u)));
    (void)co_await std::move(op);
  }
}

TEST_F(Units, SingleBlockDownloadRefusesOtherShapes) {
  seed_files({2}, "Block");
  auto ctx = context();
  auto got = units(ctx, {order_[0], order_[1]});
  ASSERT_EQ(got.size(), 2u);

  BlockMeta two = got[0].clone();
  two.blocks.push_back(got[1].blocks[0]);
  auto r = run(rd::read_lib::download_single_block(ctx, std::move(two)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "UnexpectedInput Error: download_single_block expects BlockMeta.blocks len 1, got 2");

  // Fresh information of a cache-server unit answering one block in two units (one of them
  // empty): the block count matches, the unit count does not.
  BlockMeta empty = got[1].clone();
  empty.blocks.clear();
  set_refresh_fetch_for_test([units = std::vector<BlockMeta>{got[0].clone(), empty.clone()}](
                                 uint64_t, std::shared_ptr<context::Context>, rst::restore_lib::BmetaSender tx,
                                 std::vector<rst::restore_lib::FileChunkInfo>, bool) {
    std::vector<BlockMeta> copy;
    for (const auto& u : units) copy.push_back(u.clone());
    return answer_units(std::move(tx), std::move(copy));
  });
  BlockMeta kw_one = got[0].clone();
  kw_one.download_info.url_type = "Tarnhold";
  ctx->set_kw_disconnected(error::Error(Tag::QuillmereUnavailable));
  r = run(rd::read_lib::download_single_block(ctx, std::move(kw_one)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100035);
  EXPECT_EQ(r.error().to_string(), "UnexpectedInput Error: download_single_block expected one downloaded item, got 2");
}

}  // namespace
}  // namespace syncer
