// The fetch of block-stored change-set attributes with a scripted download task, and the
// change-set read that starts again on an expired download URL, against the double.
#include "syncer/rd/read_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "engtest/double_ctx.h"
#include "infra/sync/semaphore.h"
#include "syncer/bkp/cset_attr.h"

namespace syncer::rd::read_lib {
namespace {

using error::Error;
using Tag = error::ErrorKind::Tag;
using infra::testing::eventually;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Attr = qnspec::cset::GetCsetAttrData;

qnspec::restore_spec::DownloadInfo dl(std::string url, std::string type = "Block") {
  return {std::move(type), std::nullopt, qnspec::SecretString(std::move(url)), "S3"};
}
Attr large(std::string name, std::string url, uint64_t size = 3, std::string algo = "None") {
  return {std::move(name), std::nullopt, dl(std::move(url)), std::move(algo), size};
}
Attr inline_attr(std::string name, Bytes v) { return {std::move(name), std::move(v), std::nullopt, std::nullopt, std::nullopt}; }
qnspec::cset::GetCsetAttrRsp page_of(std::vector<Attr> a) { return {std::move(a), "next"}; }

// Gates the scripted downloads: each URL waits for its own release.
struct Gates {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<infra::sync::Semaphore>> by_url;
  std::shared_ptr<infra::sync::Semaphore> get(const std::string& url) {
    std::lock_guard lk(mu);
    auto& g = by_url[url];
    if (!g) g = std::make_shared<infra::sync::Semaphore>(0);
    return g;
  }
  void open(const std::string& url) { get(url)->add_permits(1); }
};

// Marks its task's frame gone.
struct FrameGone {
  std::shared_ptr<std::atomic<bool>> flag;
  ~FrameGone() { flag->store(true); }
};

class LargeAttrs : public engtest::DoubleCtx {
 protected:
  void TearDown() override {
    set_large_cset_attr_task({});
    engtest::DoubleCtx::TearDown();
  }
  infra::Expected<qnspec::cset::GetCsetAttrRsp, Error> fetch(const std::shared_ptr<context::Context>& ctx,
                                                             qnspec::cset::GetCsetAttrRsp page, LargeCsetAttrTask task) {
    return drive(fetch_large_cset_attrs(ctx, std::move(page), std::move(task)));
  }
  // A task that answers every record with the bytes of its URL, counting its calls.
  LargeCsetAttrTask echo(std::shared_ptr<std::atomic<int>> called) {
    return [called](std::shared_ptr<context::Context>, Attr a,
                    uint64_t) -> boost::asio::awaitable<infra::Expected<FetchedCsetAttr, Error>> {
      ++*called;
      const std::string url = a.download_info->url.expose();
      co_return FetchedCsetAttr{a.name, Bytes(url.begin(), url.end())};
    };
  }
};

TEST_F(LargeAttrs, ChecksInTheirOrder) {
  struct Case {
    const char* what;
    Attr bad;
    int64_t code;
    const char* text;
    const char* log;
  };
  Attr both = large("v", "u");
  both.value = Bytes{1};
  Attr both_no_size = both;
  both_no_size.size.reset();
  Attr no_size = large("s", "u");
  no_size.size.reset();
  Attr no_algo = large("c", "u");
  no_algo.compression_algo.reset();
  Attr zero = large("z", "u");
  zero.download_info->download_type = "Zero";
  Attr sparse_bad_algo = large("q\"", "u", 3, "gzip");
  sparse_bad_algo.download_info->download_type = "Sparse";
  const Case cases[] = {
      {"no value, no download", inline_attr("n", {}), 0, nullptr, nullptr},
      {"value and download", both, 100001, "Unknown error Got value for attr with download_info",
       "Got value for attr with download_info \"v\""},
      {"value wins over missing size", both_no_size, 100001, "Unknown error Got value for attr with download_info",
       nullptr},
      {"no size", no_size, 100035, "UnexpectedInput Error: Size is not present for attr",
       "Size is not present for attr \"s\""},
      {"no compression", no_algo, 100035, "UnexpectedInput Error: Compression algo is not present for attr",
       "Compression algo is not present for attr \"c\""},
      {"case matters", large("u", "u", 3, "ZSTD"), 100035, "UnexpectedInput Error: Compression algo is not supported",
       "Compression algo \"ZSTD\" is not supported"},
      {"special block", zero, 100035, "UnexpectedInput Error: Unexpected Special BLock as Large Attr",
       "Got Special Block in large attr fetch, Error"},
      {"algorithm before special kind", sparse_bad_algo, 100035,
       "UnexpectedInput Error: Compression algo is not supported", "Compression algo \"gzip\" is not supported"},
  };
  auto ctx = backup_ctx();
  auto called = std::make_shared<std::atomic<int>>(0);
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    Attr record = c.bad;
    if (!c.text) {  // the inline record without a value: the first row of the table
      record.value.reset();
      c.code = 100035;
      c.text = "UnexpectedInput Error: Value is not present for attr";
      c.log = "Value is not present for attr \"n\"";
    }
    // A good large record before the bad one: nothing starts until every record passed.
    auto r = fetch(ctx, page_of({large("ok", "u"), record, inline_attr("i", {1})}), echo(called));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), c.code);
    EXPECT_EQ(r.error().to_string(), c.text);
    if (c.log) {
      auto lines = lines_with(c.log);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find("op=\"fetch_large_cset_attrs\" map_id="), std::string::npos) << lines.back();
    }
  }
  EXPECT_EQ(*called, 0);
  EXPECT_EQ(count("fetching large cset attrs"), 0u);
}

TEST_F(LargeAttrs, InlinePageComesBackUnchanged) {
  auto ctx = backup_ctx();
  auto called = std::make_shared<std::atomic<int>>(0);
  auto page = page_of({inline_attr("a", {1}), inline_attr("b", {})});
  auto r = fetch(ctx, page, echo(called));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->attributes, page.attributes);
  EXPECT_EQ(r->next_page_token, "next");
  EXPECT_EQ(*called, 0);
}

TEST_F(LargeAttrs, ValuesLandInTheirOwnRecordsWhateverOrderTheyFinish) {
  auto ctx = backup_ctx();
  auto gates = std::make_shared<Gates>();
  LargeCsetAttrTask task = [gates](std::shared_ptr<context::Context>, Attr a,
                                   uint64_t) -> boost::asio::awaitable<infra::Expected<FetchedCsetAttr, Error>> {
    const std::string url = a.download_info->url.expose();
    auto p = co_await gates->get(url)->acquire(1);
    co_return FetchedCsetAttr{a.name, Bytes(url.begin(), url.end())};
  };
  // Two records share a name: each keeps its own value.
  auto f = spawn(fetch_large_cset_attrs(
      ctx, page_of({inline_attr("i", {9}), large("a", "u1"), large("b", "u2"), large("a", "u3")}), task));
  for (const char* u : {"u3", "u2", "u1"}) {
    gates->open(u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_EQ(r->attributes.size(), 4u);
  EXPECT_EQ(r->attributes[0].value, Bytes{9});
  EXPECT_EQ(r->attributes[1].value, Bytes({'u', '1'}));
  EXPECT_EQ(r->attributes[2].value, Bytes({'u', '2'}));
  EXPECT_EQ(r->attributes[3].value, Bytes({'u', '3'}));
  EXPECT_TRUE(r->attributes[1].download_info);  // kept
  EXPECT_EQ(count("message=\"fetching large cset attrs\"") + count("fetching large cset attrs"), 1u);
}

TEST_F(LargeAttrs, FirstFailureEndsTheFetchAndStopsTheOthers) {
  auto ctx = backup_ctx();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto never = std::make_shared<infra::sync::Semaphore>(0);
  // The failure waits until the slow download is under way: an abort that comes before a
  // task first runs stops it before its body exists, and there would be no frame to see go.
  auto slow_started = std::make_shared<infra::sync::Semaphore>(0);
  LargeCsetAttrTask task = [gone, never, slow_started](
                               std::shared_ptr<context::Context>, Attr a,
                               uint64_t) -> boost::asio::awaitable<infra::Expected<FetchedCsetAttr, Error>> {
    if (a.name == "bad") {
      auto s = co_await slow_started->acquire(1);
      co_return infra::unexpected(Error(Tag::S3DownloadUrlExpired));
    }
    FrameGone mark{gone};
    slow_started->add_permits(1);
    auto p = co_await never->acquire(1);
    co_return FetchedCsetAttr{a.name, {}};
  };
  auto r = fetch(ctx, page_of({large("slow", "u1"), large("bad", "u2")}), task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100045);
  eventually([&] { return gone->load(); });
}

TEST_F(LargeAttrs, AtMostEightDownloadsAtOnce) {
  auto ctx = backup_ctx();
  auto gate = std::make_shared<infra::sync::Semaphore>(0);
  auto active = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  LargeCsetAttrTask task = [=](std::shared_ptr<context::Context>, Attr a,
                               uint64_t) -> boost::asio::awaitable<infra::Expected<FetchedCsetAttr, Error>> {
    const int now = ++*active;
    ++*started;
    int seen = peak->load();
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
    auto p = co_await gate->acquire(1);
    --*active;
    co_return FetchedCsetAttr{a.name, {1}};
  };
  std::vector<Attr> attrs;
  for (int i = 0; i < 12; ++i) attrs.push_back(large("n" + std::to_string(i), "u" + std::to_string(i)));
  auto f = spawn(fetch_large_cset_attrs(ctx, page_of(attrs), task));
  eventually([&] { return started->load() == 8; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started->load(), 8);
  gate->add_permits(12);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(peak->load(), 8);
  EXPECT_EQ(started->load(), 12);
}

TEST_F(LargeAttrs, SizesAreBounded) {
  auto called = std::make_shared<std::atomic<int>>(0);
  // A declared size the operation may not hold fails before any download.
  auto ctx = backup_ctx(false, [](bkp::BackupParams& p) { p.mem_limit = 1; });
  auto over = fetch(ctx, page_of({large("big", "u", (1u << 20) + 1)}), echo(called));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "UnexpectedInput Error: Size of attr is above the memory limit");
  EXPECT_EQ(*called, 0);
  // A value longer than declared is refused ("u" is one byte more than the declared 0).
  auto longer = fetch(ctx, page_of({large("l", "u", 0)}), echo(called));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().errcode(), 100035);
  auto fits = fetch(ctx, page_of({large("ok", "abc", 1u << 20)}), echo(called));
  ASSERT_TRUE(fits) << fits.error().debug();
  EXPECT_EQ(fits->attributes[0].value, Bytes({'a', 'b', 'c'}));
}

TEST_F(LargeAttrs, AValueTheStoreDoesNotHaveFailsWithTheDownloadsError) {
  auto ctx = backup_ctx();
  ASSERT_TRUE(ctx->set_sync_config(qnspec::cset::GetSyncConfigRsp::default_config()));
  const std::string url = ctl("POST", "/urls", {{"style", "s3"}, {"method", "GET"}, {"key", "nothing/here"}})["url"];
  auto r = drive(fetch_large_cset_attrs(ctx, page_of({large("big", url)})));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("NoSuchKey"), std::string::npos) << r.error().to_string();
}

// ---- the change-set read on top of the fetch

json page_json() {
  return {{"attributes",
           {{{"name", "big"},
             {"value", nullptr},
             {"downloadInfo", {{"downloadType", "Block"}, {"url", "https://store/x"}, {"urlType", "S3"}}},
             {"compressionAlgo", "None"},
             {"size", 3}}}},
          {"nextPageToken", ""}};
}

TEST_F(LargeAttrs, ExpiredUrlsReadThePageAgainAFewTimes) {
  struct Case {
    int expiries;
    bool ok;
  };
  for (const Case c : {Case{1, true}, Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.expiries);
    ctl("POST", "/reset");
    fresh_cset();
    auto ctx = backup_ctx();
    fault(7, {{"status", 200}, {"body", page_json().dump()}, {"contentType", "application/json"}}, 10);
    auto left = std::make_shared<std::atomic<int>>(c.expiries);
    set_large_cset_attr_task([left](std::shared_ptr<context::Context>, Attr a,
                                    uint64_t) -> boost::asio::awaitable<infra::Expected<FetchedCsetAttr, Error>> {
      if (left->fetch_sub(1) > 0) co_return infra::unexpected(Error(Tag::S3DownloadUrlExpired));
      co_return FetchedCsetAttr{a.name, {'x', 'y', 'z'}};
    });
    const size_t passes = count("status=\"init\" seq_id=");
    auto r = drive(bkp::cset_attr::get_cset_attr(ctx, {"big"}, std::string()));
    const size_t reads = count("status=\"init\" seq_id=") - passes;
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->attributes[0].value, Bytes({'x', 'y', 'z'}));
      EXPECT_EQ(reads, static_cast<size_t>(c.expiries + 1));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), 100045);
      EXPECT_EQ(reads, 4u);  // the first read and three more
    }
  }
  EXPECT_GE(count("Error while fetching large cset attrs, err: "), 8u);
}

}  // namespace
}  // namespace syncer::rd::read_lib
