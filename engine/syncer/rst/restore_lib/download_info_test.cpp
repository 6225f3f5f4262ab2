// The download-information fetch against the local storage-service double on 127.0.0.1
// (TLS with the test CA, both codecs) with a seeded snapshot, every wait on the test
// clock; and the block-error policy reader.
#include "syncer/rst/restore_lib/download_info.h"

#include <gtest/gtest.h>

#include "infra/test_util.h"
#include "syncer/rst/rst_double_test_util.h"

namespace syncer::rst::restore_lib {
namespace {

namespace rs = qnspec::restore_spec;
using qnspec::cset::RetryInfo;
using rsttest::json;
using rsttest::SeededBlock;
using Tag = error::ErrorKind::Tag;
using namespace std::chrono_literals;

FileChunkInfo entry(const std::string& path, const std::string& block_id, uint64_t gen) {
  rs::FileChunk c;
  c.block_id = block_id;
  c.offset = (gen - 1) * 65536;
  c.size = 65536;
  c.success = true;
  return FileChunkInfo{path, rs::DataChunk{c}, gen};
}

// What one fetch sent, in order: a unit as "U:<download id>:<generation ids>", an error as
// "E:<code>:<printed text>".
struct Sent {
  std::vector<BmetaResult> items;
  std::vector<std::string> shape() const {
    std::vector<std::string> out;
    for (const auto& i : items) {
      if (i) {
        std::string s = "U:" + i->blocks.at(0).block_info.download_id + ":";
        for (const auto& b : i->blocks) s += std::to_string(b.generation_id) + ",";
        out.push_back(s);
      } else {
        out.push_back("E:" + std::to_string(i.error().errcode()) + ":" + i.error().to_string());
      }
    }
    return out;
  }
  size_t errors() const {
    size_t n = 0;
    for (const auto& i : items) n += !i;
    return n;
  }
};

class FetchDownloadInfo : public rsttest::RstDouble {
 protected:
  // Runs one fetch to its end, driving the clock; everything it sent.
  Sent fetch(std::shared_ptr<context::Context> ctx, std::vector<FileChunkInfo> chunks, bool stop = false,
             std::vector<uint64_t>* waits = nullptr) {
    auto [tx, rx] = infra::sync::mpsc::channel<BmetaResult>(100);
    auto done = spawn(collect(std::move(rx)));
    auto run = spawn(fetch_download_info(++map_id_, std::move(ctx), std::move(tx), std::move(chunks), stop));
    auto moved = drive_until([&] { return done.wait_for(0s) == std::future_status::ready; });
    if (waits) *waits = moved;
    run.get();
    return done.get();
  }
  static boost::asio::awaitable<Sent> collect(BmetaReceiver rx) {
    Sent s;
    for (;;) {
      auto next = rx.recv();
      auto item = co_await std::move(next);
      if (!item) break;
      s.items.push_back(std::move(*item));
    }
    co_return s;
  }
  uint64_t map_id_ = 900;
};

TEST_F(FetchDownloadInfo, UnitsByDownloadIdInEntryOrder) {
  for (const bool json_codec : {false, true}) {
    SCOPED_TRACE(json_codec ? "json" : "msgpack");
    // One bag of two blocks and one block of its own: two download ids.
    auto files = seed({2, 1}, json_codec ? "ZStd" : "ZLib", "Bag");
    auto ctx = context(json_codec);
    const auto& a = files.at(0);
    const auto& b = files.at(1);
    ASSERT_EQ(a.size(), 2u);
    ctl("DELETE", "/log");
    Sent sent = fetch(ctx, {entry("/r/f1000", a[1].block_id, 2), entry("/r/f1001", b[0].block_id, 3),
                            entry("/r/f1000", a[0].block_id, 1), entry("/r/f1000", a[1].block_id, 4)});
    ASSERT_EQ(sent.items.size(), 2u);
    ASSERT_EQ(sent.errors(), 0u);
    const pipedefs::BlockMeta& bag = sent.items[0]->blocks.size() == 3 ? *sent.items[0] : *sent.items[1];
    const pipedefs::BlockMeta& one = sent.items[0]->blocks.size() == 3 ? *sent.items[1] : *sent.items[0];
    // Entry order inside a unit; a block asked for twice is there twice.
    std::vector<uint64_t> gens;
    for (const auto& blk : bag.blocks) gens.push_back(blk.generation_id);
    EXPECT_EQ(gens, (std::vector<uint64_t>{2, 1, 4}));
    EXPECT_EQ(bag.download_info.download_type, "Bag");
    EXPECT_EQ(bag.blocks[0].path, "/r/f1000");
    EXPECT_EQ(bag.blocks[0].chunk_info.block_id(), a[1].block_id);
    EXPECT_EQ(bag.blocks[0].block_info.block_id, a[1].block_id);
    EXPECT_EQ(bag.blocks[2].block_info, bag.blocks[0].block_info);
    ASSERT_EQ(one.blocks.size(), 1u);
    EXPECT_EQ(one.download_info.download_type, "Bag");
    EXPECT_EQ(one.blocks[0].generation_id, 3u);
    EXPECT_TRUE(one.download_info.url.expose().rfind("https://127.0.0.1:", 0) == 0);
    // One call with every id in entry order, duplicates kept.
    const json log = calls(26);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["body"]["blockIDs"], json::array({a[1].block_id, b[0].block_id, a[0].block_id, a[1].block_id}));
    EXPECT_EQ(log[0]["body"]["cacheBagSupport"], true);
    EXPECT_EQ(log[0]["body"]["cacheSync"], false);
  }
}

TEST_F(FetchDownloadInfo, BlockAnswersGiveTheirErrors) {
  auto files = seed({3, 1}, "ZLib", "Bag");
  const auto& a = files.at(0);
  const std::string other = files.at(1).at(0).block_id;
  struct Row {
    const char* name;
    json answer;  // for a[0]
    std::vector<std::string> want;
  };
  const std::string q = "\"/r/f1000\"";
  const Row rows[] = {
      {"missing entry",
       {{"missing", true}},
       {"E:100029:QuennarResponseError Error Did not find block info for block", "U", "U"}},
      {"missing download id",
       {{"noDownload", true}},
       {"E:100029:QuennarResponseError Error Did not find info for download_id", "U"}},
      {"success false, no error",
       {{"fail", true}},
       {"E:100089:QuennarResponsePathError Path " + q + ", Error Unknown block_info quennar error on path", "U", "U"}},
      {"not retryable",
       {{"error", {{"code", "QuennarFS-1099"}, {"msg", "it broke"}, {"retry", false}}}},
       {"E:100089:QuennarResponsePathError Path " + q + ", Error it broke", "U", "U"}},
      {"missing from storage",
       {{"error", {{"code", "S3: NoSuchKey"}, {"msg", "gone"}, {"retry", false}}}},
       {"E:100090:Block was missing for " + q, "U", "U"}},
      {"force flush without a policy",
       {{"error", {{"code", "QuennarFS-1036"}, {"msg", "flush"}, {"retry", true}}}},
       {"E:100050:Did not find retry config for force flush error for path " + q, "U", "U"}},
  };
  auto ctx = context();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ctl("DELETE", "/block-answers");
    answer(a[0].block_id, r.answer);
    Sent sent = fetch(
        ctx, {entry("/r/f1000", a[0].block_id, 1), entry("/r/f1000", a[1].block_id, 2), entry("/r/f1001", other, 3)});
    auto shape = sent.shape();
    for (auto& s : shape)
      if (s.rfind("U:", 0) == 0) s = "U";
    // A missing download id fails its whole group once: a[0] and a[1] share the bag.
    EXPECT_EQ(shape, r.want);
  }
}

TEST_F(FetchDownloadInfo, StopOnFirstErrorSendsExactlyOne) {
  auto files = seed({5});
  const auto& a = files.at(0);
  auto ctx = context();
  answer(a[1].block_id, {{"fail", true}});
  std::vector<FileChunkInfo> five;
  for (size_t i = 0; i < 5; ++i) five.push_back(entry("/r/f1000", a[i].block_id, i + 1));
  Sent stop = fetch(ctx, five, true);
  ASSERT_EQ(stop.items.size(), 1u);
  EXPECT_EQ(stop.items[0].error().errcode(), 100089);
  Sent all = fetch(ctx, five, false);
  ASSERT_EQ(all.items.size(), 5u);
  EXPECT_FALSE(all.items[0]);
  for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(all.items[i]);
}

TEST_F(FetchDownloadInfo, DataPolicyPassEvery100msThen100088) {
  auto files = seed({1, 1});
  auto ctx = context();
  const std::string id = files[0][0].block_id;
  answer(id, {{"error",
               {{"code", "QuennarFS-1050"},
                {"msg", "busy"},
                {"retry", true},
                {"data",
                 {{"initInterval", "100"},
                  {"maxInterval", "1000"},
                  {"jitter", "10"},
                  {"exponent", "2"},
                  {"duration", "60000"}}}}}});
  std::vector<uint64_t> waits;
  Sent sent = fetch(ctx, {entry("/r/f1000", id, 1), entry("/r/f1001", files[1][0].block_id, 2)}, false, &waits);
  ASSERT_EQ(sent.items.size(), 2u);
  EXPECT_TRUE(sent.items[0]);  // the good block in the first pass
  EXPECT_EQ(sent.items[1].error().errcode(), 100088);
  EXPECT_EQ(sent.items[1].error().to_string(), "Retry limit exceed for path \"/r/f1000\"");
  ASSERT_EQ(waits.size(), 600u);
  for (uint64_t w : waits) ASSERT_EQ(w, 100u);
  EXPECT_EQ(calls(26).size(), 601u);
  ASSERT_EQ(lines("Exhausted retry duration.").size(), 1u);
  EXPECT_EQ(engtest::log_field(lines("Exhausted retry duration.")[0], "elapsed"), "60000");
}

TEST_F(FetchDownloadInfo, ForceFlushWaitsGrowThen100057) {
  auto files = seed({1});
  auto ctx = context();
  const std::string id = files[0][0].block_id;
  answer(id, {{"error",
               {{"code", "QuennarFS-1036"},
                {"msg", "flushing"},
                {"retry", true},
                {"data",
                 {{"initInterval", "100"},
                  {"maxInterval", "1000"},
                  {"jitter", "10"},
                  {"exponent", "2"},
                  {"duration", "3000"}}}}}});
  std::vector<uint64_t> waits;
  Sent sent = fetch(ctx, {entry("/r/f1000", id, 1)}, false, &waits);
  ASSERT_EQ(sent.items.size(), 1u);
  EXPECT_EQ(sent.items[0].error().to_string(), "ForceFush error: flushing for path \"/r/f1000\"");
  // About 100, 200, 400, 800, 1000: each wait twice the one before, at most 1000, within
  // the policy's 10 % jitter.
  ASSERT_GE(waits.size(), 5u);
  EXPECT_EQ(waits[0], 100u);
  for (size_t i = 1; i < waits.size(); ++i) {
    const uint64_t ideal = std::min<uint64_t>(2 * waits[i - 1], 1000);
    EXPECT_GE(waits[i], ideal * 9 / 10) << i;
    EXPECT_LE(waits[i], ideal * 11 / 10) << i;
  }
}

// A retryable error that carries no policy is bounded by the call's own policy (500 ms
// here), the passes waiting that policy's first interval.
TEST_F(FetchDownloadInfo, RetryableWithoutPolicyStopsAtTheCallPolicyDuration) {
  auto files = seed({1});
  auto ctx = context();
  const std::string id = files[0][0].block_id;
  answer(id, {{"error", {{"code", "QuennarFS-1050"}, {"msg", "busy"}, {"retry", true}}}});
  std::vector<uint64_t> waits;
  Sent sent = fetch(ctx, {entry("/r/f1000", id, 1)}, false, &waits);
  ASSERT_EQ(sent.items.size(), 1u);
  EXPECT_EQ(sent.items[0].error().errcode(), 100088);
  ASSERT_EQ(waits.size(), 50u);
  for (uint64_t w : waits) EXPECT_EQ(w, 10u);
}

TEST_F(FetchDownloadInfo, ServiceCallFailures) {
  auto files = seed({2});
  const auto& a = files.at(0);
  auto ctx = context();
  const std::vector<FileChunkInfo> two = {entry("/r/f1000", a[0].block_id, 1), entry("/r/f1000", a[1].block_id, 2)};
  auto statuses = [&](size_t from) {
    std::vector<std::string> out;
    auto ev = lines("op=\"qn-retry\"");
    for (size_t i = from; i < ev.size(); ++i) {
      EXPECT_EQ(engtest::log_field(ev[i], "map_id"), std::to_string(map_id_));
      EXPECT_EQ(engtest::log_field(ev[i], "api"), "restsdk::QnApi::download_info");
      out.push_back(engtest::log_field(ev[i], "status"));
    }
    return out;
  };

  size_t mark = lines("op=\"qn-retry\"").size();
  fault(26, {{"status", 400},
             {"body", json{{"code", "QuennarData-1001"}, {"msg", "bad"}, {"retry", false}}.dump()},
             {"contentType", "application/json"}});
  Sent bad = fetch(ctx, two);
  EXPECT_EQ(statuses(mark), (std::vector<std::string>{"init", "resume", "fail:non-retryable"}));
  ASSERT_EQ(bad.items.size(), 1u);
  EXPECT_FALSE(bad.items[0]);
  EXPECT_EQ(lines("Quennar api error for block_ids=").size(), 1u);

  mark = lines("op=\"qn-retry\"").size();
  fault(26, {{"status", 503}}, 1000);
  Sent lasting = fetch(ctx, two);
  auto st = statuses(mark);
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back(), "fail:retry-exhausted");
  ASSERT_EQ(lasting.items.size(), 1u);
  EXPECT_FALSE(lasting.items[0]);
  ctl("DELETE", "/faults");

  ctl("DELETE", "/log");
  mark = lines("op=\"qn-retry\"").size();
  ctx->set_job_aborted();
  Sent aborted = fetch(ctx, two);
  EXPECT_EQ(statuses(mark), (std::vector<std::string>{"init", "resume", "fail:fatal-error"}));
  ASSERT_EQ(aborted.items.size(), 1u);
  EXPECT_EQ(aborted.items[0].error().errcode(), 100033);
  EXPECT_EQ(calls(26).size(), 0u);
}

TEST_F(FetchDownloadInfo, AConsumerThatHasGoneStillSeesThePassesFinish) {
  auto files = seed({2, 1});
  auto ctx = context();
  const auto& a = files.at(0);
  answer(a[0].block_id, {{"error", {{"code", "QuennarFS-1050"}, {"msg", "busy"}, {"retry", true}}}, {"times", 1}});
  auto [tx, rx] = infra::sync::mpsc::channel<BmetaResult>(100);
  rx.close();
  ctl("DELETE", "/log");
  auto run = spawn(fetch_download_info(7, ctx, std::move(tx),
                                       {entry("/r/f1000", a[0].block_id, 1), entry("/r/f1000", a[1].block_id, 2),
                                        entry("/r/f1001", files[1][0].block_id, 3)},
                                       false));
  drive_until([&] { return run.wait_for(0s) == std::future_status::ready; });
  run.get();
  EXPECT_EQ(calls(26).size(), 2u);
  // Two units in the first pass, one in the second: one line per lost send.
  EXPECT_EQ(lines("Error is sending block meta result on result channel.").size(), 3u);
}

TEST_F(FetchDownloadInfo, AnEmptyBatchMakesNoCall) {
  seed({1});
  auto ctx = context();
  ctl("DELETE", "/log");
  Sent sent = fetch(ctx, {});
  EXPECT_TRUE(sent.items.empty());
  EXPECT_EQ(calls(26).size(), 0u);
  EXPECT_EQ(lines("empty batch, nothing to fetch").size(), 1u);
}

rs::ErrorInfo with_data(std::optional<std::map<std::string, std::string>> data) {
  return rs::ErrorInfo{"QuennarFS-1036", "flush", true, std::move(data)};
}

TEST(GetQnRetryConfig, Table) {
  const std::map<std::string, std::string> full = {
      {"initInterval", "100"}, {"maxInterval", "1000"}, {"jitter", "10"}, {"exponent", "2"}, {"duration", "60000"}};
  auto with = [&](const std::string& k, std::optional<std::string> v) {
    auto m = full;
    if (v)
      m[k] = *v;
    else
      m.erase(k);
    return m;
  };
  struct Row {
    const char* name;
    std::optional<std::map<std::string, std::string>> data;
    std::optional<RetryInfo> want;
  };
  const Row rows[] = {
      {"all five", full, RetryInfo{100, 1000, 2.0f, 60000, 10}},
      {"plus sign", with("initInterval", "+5"), RetryInfo{5, 1000, 2.0f, 60000, 10}},
      {"largest 32-bit", with("duration", "4294967295"), RetryInfo{100, 1000, 2.0f, 4294967295u, 10}},
      {"no data", std::nullopt, std::nullopt},
      {"empty data", std::map<std::string, std::string>{}, std::nullopt},
      {"duration missing", with("duration", std::nullopt), std::nullopt},
      {"minus", with("jitter", "-1"), std::nullopt},
      {"empty value", with("maxInterval", ""), std::nullopt},
      {"lone plus", with("maxInterval", "+"), std::nullopt},
      {"one above 32 bits", with("duration", "4294967296"), std::nullopt},
      {"fractional exponent", with("exponent", "1.5"), std::nullopt},
      {"blank inside", with("initInterval", "1 0"), std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    infra::testing::LogCapture log("info");
    EXPECT_EQ(get_qn_retry_config(with_data(r.data)), r.want);
    bool info = false, error = false;
    for (const auto& l : log.lines()) {
      info |= l.find("retry config: RetryInfo {") != std::string::npos &&
              l.find("for Error: ErrorInfo {") != std::string::npos;
      error |= l.find("No retry config for Error: ErrorInfo {") != std::string::npos;
    }
    EXPECT_EQ(info, r.want.has_value());
    EXPECT_EQ(error, !r.want.has_value());
  }
}

}  // namespace
}  // namespace syncer::rst::restore_lib
