// The upload routine and stage against the local storage-service double on 127.0.0.1
// (TLS with the test CA; the service over h2 and HTTP/1.1, both codecs; S3 and Azure
// style stores and the cache-server listener), with a test queue in place of the commit
// and fallback stages, on the test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "doubles/storage_double.h"
#include "engtest/double_pair.h"
#include "engtest/double_session.h"
#include "infra/test_util.h"
#include "syncer/bkp/batch/batch_test_util.h"
#include "syncer/bkp/pipe/fetch_url.h"
#include "syncer/bkp/pipe/upload.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/map_id.h"
#include "syncer/stats.h"

namespace syncer::bkp::pipe::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using batch::commit::CommitFeed;
using batch::upload::UploadBatch;
using batch::upload::UploadChunk;
using nlohmann::json;
using Cfg = qnspec::cset::GetSyncConfigRsp;

class UploadDouble : public engtest::DoublePair {
 protected:
  void SetUp() override {
    reset_all();
  }
  void TearDown() override {
    sessions_.clear();
    expect_no_violations();
  }

  void fault(json match, json action, int times) {
    ctl("POST", "/faults", {{"match", std::move(match)}, {"after", 0}, {"times", times}, {"action", std::move(action)}});
  }
  size_t count_log(const std::string& listener, const std::string& method) const {
    size_t n = 0;
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == listener && e["method"] == method) ++n;
    return n;
  }
  std::string mint(const std::string& style) const {
    return ctl("POST", "/urls", {{"style", style}, {"method", "PUT"}})["url"].get<std::string>();
  }
  static qnspec::objstart::SharedPutUrl put_url(std::string url, std::string url_type, std::string type = "Bag") {
    auto p = std::make_shared<qnspec::objstart::PutUrl>();
    p->url = qnspec::SecretString(std::move(url));
    p->url_type = std::move(url_type);
    p->upload_type = std::move(type);
    p->success = true;
    if (p->url_type == "Azure") p->header = std::map<std::string, qnspec::SecretString>{{"x-ms-blob-type", qnspec::SecretString("BlockBlob")}};
    return p;
  }

  // A backup context on the double with an open snapshot; object-storage and cache-server
  // retries of 10 ms, at most 20 ms, for 100 ms.
  bkptest::Session& session(bool json_codec = false, std::function<void(Cfg&)> change = nullptr) {
    const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
    auto rec = engtest::to_session(s);
    auto p = bkp::BackupParams::new_(dbl()->ServiceHost(), 7, 12, rec, "tenant-a", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    p->codec = json_codec ? 1 : 0;
    p->mem_limit = 64;
    auto ctx = context::ContextBuilder::new_(context::TaskParams{std::move(*p)})
                   .with_runtime(rt_)
                   .with_client_factory(std::make_shared<context::RestClientFactory>())
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    Cfg cfg = bkptest::fixture_config();
    cfg.qn_retry_info = qnspec::cset::RetryInfo{10, 20, 2.0f, 100, 0};
    cfg.cloud_retry_info = qnspec::cset::RetryInfo{10, 20, 2.0f, 100, 0};
    cfg.tarn_hold_configured = true;
    qnspec::cset::TarnholdInfo kw;
    kw.kw_retry_info = qnspec::cset::RetryInfo{10, 20, 2.0f, 100, 0};
    kw.fallback_to_cloud = true;
    cfg.tarn_hold_info = kw;
    if (change) change(cfg);
    if (auto r = (*ctx)->set_sync_config(std::move(cfg)); !r) throw std::runtime_error(r.error().debug());
    auto snap = dbl()->Request("POST", "https://" + dbl()->ServiceHost() + "/control/v1/storages/7/csets/12/snapshots",
                               {"Content-Type: application/json", "Accept: application/json",
                                "X-Kzt-Accesstoken-Jwt: " + rec.access_token.expose(), "X-Kzt-Sessionid: " + rec.session_id},
                               R"({"storage_id":7,"cset_id":12})");
    if (snap.status != 200) throw std::runtime_error("snapshot start: " + snap.body);
    auto b = std::make_unique<bkptest::Session>();
    b->ctx = *ctx;
    b->start_pipeline();
    sessions_.push_back(std::move(b));
    return *sessions_.back();
  }

  file::FilePtr file(bkptest::Session& s, const std::string& path) { return s.start(path, "File64K"); }
  UploadChunk unit(bkptest::Session& s, const file::FilePtr& f, uint64_t off, std::string handle) {
    auto b = s.block(4096, uint8_t(off >> 12));
    types::SrcChunk c{{uint8_t(off >> 12), 1}, "blk", std::move(b), f, f->wg().add_work(), new_chunk_id(), off, false};
    batch::chunk::BatchChunk bc(std::move(c));
    bc.handle_id = std::move(handle);
    bc.compression_algo = "ZStd";
    bc.compression_level = 3;
    return UploadChunk{f, off, std::move(bc), std::nullopt};
  }
  // A compressed bag of the given blocks behind the URL.
  UploadBatch bag_batch(bkptest::Session& s, std::vector<UploadChunk> blocks, qnspec::objstart::SharedPutUrl url) {
    UploadBatch b;
    b.upload_id = "u1";
    b.bid = syncer::get_map_id();
    b.put_info.put_url = std::move(url);
    b.blocks = std::move(blocks);
    auto r = s.run(b.compress_bag(*s.ctx));
    if (!r) throw std::runtime_error(r.error().debug());
    return b;
  }

  // Runs the coroutine, moving the test clock over each retry wait the loop announces.
  template <class T>
  T drive(boost::asio::awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    boost::asio::co_spawn(rt_.executor(), std::move(aw), [p](std::exception_ptr e, T v) {
      if (e) p->set_exception(e);
      else p->set_value(std::move(v));
    });
    static const std::regex kWait(R"(status="retry" .* retry_after=(\d+))");
    size_t seen = 0;
    while (f.wait_for(1ms) != std::future_status::ready) {
      size_t n = 0;
      for (const auto& l : log_.lines()) {
        std::smatch m;
        if (!std::regex_search(l, m, kWait) || ++n <= seen) continue;
        clock_.clk->advance(std::chrono::milliseconds(std::stoull(m[1].str())));
      }
      seen = std::max(seen, n);
    }
    return f.get();
  }
  size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : log_.lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  infra::testing::ClockGuard clock_;
  infra::testing::LogCapture log_{"debug"};
  infra::runtime::SpannedRuntime rt_ = infra::testing::test_runtime();
  std::vector<std::unique_ptr<bkptest::Session>> sessions_;
};

boost::asio::awaitable<int> as_int(boost::asio::awaitable<void> aw) {
  co_await std::move(aw);
  co_return 0;
}

std::vector<CommitFeed> drain(bkptest::Session& s, infra::sync::mpsc::Receiver<CommitFeed>& rx) {
  std::vector<CommitFeed> out;
  for (;;) {
    auto got = s.run(rx.recv());
    if (!got) return out;
    out.push_back(std::move(*got));
  }
}

// A 200 with an ETag: the file commit carries its last block, the other blocks go as one
// chunk list per file, all with the tag and cache-sync false; the permit goes back.
TEST_F(UploadDouble, StoredBagIsHandedToCommit) {
  for (std::string style : {"s3", "azure"}) {
    SCOPED_TRACE(style);
    auto& s = session();
    auto fa = file(s, "docs/a");
    auto fb = file(s, "docs/b");
    std::vector<UploadChunk> blocks;
    blocks.push_back(unit(s, fa, 0, "ha0"));
    blocks.push_back(unit(s, fb, 0, "hb0"));
    blocks.push_back(unit(s, fa, 65536, "ha1"));
    auto [reply_tx, reply_rx] = infra::sync::oneshot::channel<infra::Expected<infra::Unit, error::Error>>();
    blocks.back().commit.emplace(batch::commit::CommitFile{batch::pathinfo::op::FileCommit{std::move(reply_tx)}, "ck",
                                                           FileStat{}, std::nullopt, fa, false, std::nullopt});
    auto b = bag_batch(s, std::move(blocks), put_url(mint(style), style == "s3" ? "S3" : "Azure"));
    DataLimit limit(1 << 20);
    auto permit = s.run(limit.limited_acquire(b.payload_len()));
    auto [tx, rx] = infra::sync::mpsc::channel<CommitFeed>(40);
    auto r = drive(UploadStage::upload_batch(s.ctx, std::move(tx), std::move(permit), b));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(limit.available_permits(), 1u << 20);
    EXPECT_TRUE(b.blocks.empty());
    auto items = drain(s, rx);
    ASSERT_EQ(items.size(), 3u);
    auto* first = std::get_if<CommitFeed::CommitFileItem>(&items[0].v);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->file.chunk);
    EXPECT_EQ(first->file.chunk->off, 65536u);
    const auto tag = first->file.chunk->upload_etag;
    EXPECT_FALSE(tag.empty());
    EXPECT_FALSE(first->file.chunk->cache_sync);
    std::set<std::string> lists;
    for (size_t i = 1; i < 3; ++i) {
      auto* c = std::get_if<CommitFeed::Chunks>(&items[i].v);
      ASSERT_TRUE(c);
      ASSERT_EQ(c->chunks.size(), 1u);
      EXPECT_EQ(c->chunks[0].upload_etag, tag);
      lists.insert(*c->path);
    }
    EXPECT_EQ(lists, (std::set<std::string>{"docs/a", "docs/b"}));
    EXPECT_EQ(count_log("store", "PUT"), 1u);
    EXPECT_EQ(s.ctx->stats().comp_bytes_uploaded_cloud.load(), b.payload_len());
    EXPECT_EQ(s.ctx->stats().src_bytes_uploaded_cloud.load(), 3u * 4096u);
    ctl("DELETE", "/log");
  }
}

// Ten expiries are refreshed ten times (service over h2 and HTTP/1.1, both codecs); the
// eleventh expiry fails with 100045.
TEST_F(UploadDouble, ExpiredUrlIsRefreshedTenTimes) {
  for (bool h1 : {false, true})
    for (bool json_codec : {false, true}) {
      SCOPED_TRACE(std::to_string(h1) + std::to_string(json_codec));
      h1_mode_ = h1;
      for (int expiries : {10, 11}) {
        auto& s = session(json_codec);
        auto f = file(s, "docs/x");
        std::vector<UploadChunk> blocks;
        blocks.push_back(unit(s, f, 0, "h0"));
        auto b = bag_batch(s, std::move(blocks), put_url(mint("s3"), "S3"));
        const std::string fresh = mint("s3");
        const json rec = {{"error", nullptr}, {"header", nullptr}, {"url", fresh}, {"success", true},
                          {"uploadType", "Bag"}, {"urlType", "S3"}, {"needUploadSize", false}};
        fault({{"listener", "service"}, {"call", 13}},
              {{"status", 200}, {"contentType", "application/json"}, {"body", json{{"uploadInfo", {{"u1", rec}}}}.dump()}}, 10);
        fault({{"listener", "store"}, {"method", "PUT"}}, {{"expiredUrl", true}}, expiries);
        auto [tx, rx] = infra::sync::mpsc::channel<CommitFeed>(40);
        const size_t before = lines_with("URL expired. Refreshing upload URL.");
        auto r = drive(UploadStage::upload_batch(s.ctx, std::move(tx), DataLimit::Permit(), b));
        EXPECT_EQ(lines_with("URL expired. Refreshing upload URL.") - before, 10u);
        if (expiries == 10) {
          ASSERT_TRUE(r) << r.error().debug();
          EXPECT_EQ(drain(s, rx).size(), 1u);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().errcode(), 100045);
          EXPECT_GE(lines_with("URL expired. Exhausted retry counter."), 1u);
          EXPECT_EQ(s.ctx->stats().failed_blocks_on_cloud.load(), 1u);
        }
        ctl("DELETE", "/faults");
      }
    }
}

// A 503 is retried on the policy's waits until its budget ends; the "put-retry" events
// carry the URL type and no signature.
TEST_F(UploadDouble, UnavailableIsRetriedUntilTheBudgetEnds) {
  auto& s = session();
  auto f = file(s, "docs/x");
  std::vector<UploadChunk> blocks;
  blocks.push_back(unit(s, f, 0, "h0"));
  auto b = bag_batch(s, std::move(blocks), put_url(mint("s3"), "S3"));
  fault({{"listener", "store"}, {"method", "PUT"}}, {{"status", 503}}, 1000);
  auto [tx, rx] = infra::sync::mpsc::channel<CommitFeed>(40);
  auto r = drive(UploadStage::upload_batch(s.ctx, std::move(tx), DataLimit::Permit(), b));
  ASSERT_FALSE(r);
  EXPECT_GE(lines_with("op=\"put-retry\" status=\"retry\""), 3u);
  EXPECT_EQ(lines_with("op=\"put-retry\" status=\"fail:retry-exhausted\""), 1u);
  EXPECT_GE(lines_with("url_type=\"Cloud\""), 1u);
  EXPECT_EQ(s.ctx->stats().s3api_retry.load() + 1, s.ctx->stats().s3api_start.load());
  EXPECT_EQ(lines_with("X-Amz-Signature"), 0u);
  EXPECT_FALSE(b.blocks.empty());  // the caller still owns what failed
}

// A refused signature leaves no signature in any log line or error text.
TEST_F(UploadDouble, RefusedSignatureIsNotLogged) {
  auto& s = session();
  auto f = file(s, "docs/x");
  std::vector<UploadChunk> blocks;
  blocks.push_back(unit(s, f, 0, "h0"));
  std::string url = mint("s3");
  const auto at = url.find("X-Amz-Signature=");
  ASSERT_NE(at, std::string::npos);
  const std::string sig = url.substr(at + 16, 16);
  url.replace(at + 16, 4, "0000");  // the store answers SignatureDoesNotMatch
  auto b = bag_batch(s, std::move(blocks), put_url(url, "S3"));
  auto [tx, rx] = infra::sync::mpsc::channel<CommitFeed>(40);
  auto r = drive(UploadStage::upload_batch(s.ctx, std::move(tx), DataLimit::Permit(), b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug().find(sig.substr(4)), std::string::npos);
  EXPECT_EQ(lines_with(sig.substr(4)), 0u);
  EXPECT_EQ(lines_with("SignatureDoesNotMatch") > 0, true);
}

// A cache-server 500 marks the cache server disconnected and sends the batch to the
// fallback queue; the next cache-server batch makes no PUT and follows it.
TEST_F(UploadDouble, CacheServerFailureMovesBatchesToFallback) {
  auto& s = session();
  auto f = file(s, "docs/x");
  fault({{"listener", "cache"}, {"method", "PUT"}}, {{"status", 500}}, 1);
  auto [ctx_tx, commit_rx] = infra::sync::mpsc::channel<CommitFeed>(40);
  auto [fb_tx, fb_rx] = infra::sync::mpsc::channel<UploadBatch>(40);
  for (int i = 0; i < 2; ++i) {
    std::vector<UploadChunk> blocks;
    blocks.push_back(unit(s, f, uint64_t(i) * 65536, "h" + std::to_string(i)));
    auto b = bag_batch(s, std::move(blocks), put_url(mint("cache"), "Tarnhold"));
    drive(as_int(UploadStage::upload(s.ctx, ctx_tx, fb_tx, DataLimit::Permit(), std::move(b))));
    auto got = s.run(fb_rx.recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->blocks.size(), 1u);
    EXPECT_TRUE(s.ctx->kw_disconnected());
  }
  EXPECT_EQ(s.ctx->stats().s3api_start.load(), 1u);  // the second batch made no PUT
  EXPECT_EQ(lines_with("status=\"fail:KW-disconnected\""), 1u);
  EXPECT_EQ(s.ctx->stats().failed_blocks_on_cache.load(), 2u);
  EXPECT_EQ(s.ctx->stats().stage_upload_out_count.load(), 2u);
}


// Milliseconds of the day of a log entry's ISO time (the request's arrival).
int64_t arrival_ms(const json& e) {
  const std::string t = e["time"];
  const auto at = t.find('T');
  return ((std::stoll(t.substr(at + 1, 2)) * 60 + std::stoll(t.substr(at + 4, 2))) * 60) * 1000 +
         int64_t(std::stod(t.substr(at + 7, 6)) * 1000);
}

// Bytes in flight never exceed the budget: with room for two payloads and every PUT held
// 300 ms by the store, no more than two PUTs are ever open at once, later batches wait for
// a permit instead of starting, and every batch still reaches the commit queue.
TEST_F(UploadDouble, BytesInFlightStayWithinTheBudget) {
  auto& s = session();
  auto f = file(s, "docs/budget");
  constexpr int kBatches = 8;
  constexpr int64_t kHoldMs = 300;
  fault({{"listener", "store"}, {"method", "PUT"}}, {{"delayMs", kHoldMs}}, kBatches);
  std::vector<UploadBatch> batches;
  for (int i = 0; i < kBatches; ++i) {
    std::vector<UploadChunk> blocks;
    blocks.push_back(unit(s, f, 0, "h" + std::to_string(i)));  // equal bytes: equal payloads
    batches.push_back(bag_batch(s, std::move(blocks), put_url(mint("s3"), "S3")));
  }
  const uint64_t len = batches[0].payload_len();
  ASSERT_GT(len, 0u);
  DataLimit limit(2 * len + len / 2);
  auto [commit_tx, commit_rx] = infra::sync::mpsc::channel<CommitFeed>(40);
  auto [fb_tx, fb_rx] = infra::sync::mpsc::channel<UploadBatch>(40);
  waitg::waitgroup::WaitGroup wg;
  std::optional<UploadStage::Sender> in(UploadStage::start(s.ctx, wg.add_work(), std::move(commit_tx), std::move(fb_tx), limit));
  for (auto& b : batches) ASSERT_TRUE(s.run(in->send(std::move(b))));
  in.reset();
  s.run(wg.wait());
  EXPECT_EQ(drain(s, commit_rx).size(), size_t(kBatches));
  EXPECT_EQ(limit.available_permits(), 2 * len + len / 2);

  // Each PUT was open from its arrival for at least the hold: count the overlaps.
  std::vector<int64_t> starts;
  for (auto& e : ctl("GET", "/log"))
    if (e["listener"] == "store" && e["method"] == "PUT") starts.push_back(arrival_ms(e));
  ASSERT_EQ(starts.size(), size_t(kBatches));
  std::sort(starts.begin(), starts.end());
  size_t most = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t open = 0;
    for (size_t j = 0; j <= i; ++j) open += starts[j] + kHoldMs > starts[i];
    most = std::max(most, open);
  }
  EXPECT_LE(most, 2u);
  EXPECT_GE(starts.back() - starts.front(), (kBatches / 2 - 1) * kHoldMs);  // at most two at a time
}

// A refreshed record the service marks unsuccessful fails the batch; nothing is PUT to it.
TEST_F(UploadDouble, UnusableRefreshedRecordFailsTheBatch) {
  auto& s = session();
  auto f = file(s, "docs/x");
  std::vector<UploadChunk> blocks;
  blocks.push_back(unit(s, f, 0, "h0"));
  auto b = bag_batch(s, std::move(blocks), put_url(mint("s3"), "S3"));
  const json rec = {{"error", nullptr}, {"header", nullptr}, {"url", ""}, {"success", false},
                    {"uploadType", "Bag"}, {"urlType", "S3"}, {"needUploadSize", false}};
  fault({{"listener", "service"}, {"call", 13}},
        {{"status", 200}, {"contentType", "application/json"}, {"body", json{{"uploadInfo", {{"u1", rec}}}}.dump()}}, 1);
  fault({{"listener", "store"}, {"method", "PUT"}}, {{"expiredUrl", true}}, 1);
  auto [tx, rx] = infra::sync::mpsc::channel<CommitFeed>(40);
  auto r = drive(UploadStage::upload_batch(s.ctx, std::move(tx), DataLimit::Permit(), b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100029);
  EXPECT_EQ(s.ctx->stats().s3api_start.load(), 1u);
}

// URL fetch: one call per gathering and cloud-only flag; each batch gets its record or
// fails alone (no record, an error record, an empty URL, "success" false); a repeated id
// shares its record; one id with two sizes fails its whole group without a call.
TEST_F(UploadDouble, UrlFetchGroupsAndChecksRecords) {
  auto& s = session();
  const std::string url = mint("s3");
  auto rec = [&](json error, std::string u, bool ok) {
    return json{{"error", std::move(error)}, {"header", nullptr}, {"url", u}, {"success", ok},
                {"uploadType", "Block"}, {"urlType", "S3"}, {"needUploadSize", false}};
  };
  const json err = {{"code", "QuennarData-1"}, {"data", nullptr}, {"msg", "no"}, {"retry", false}};
  const json body = {{"uploadInfo",
                      {{"good", rec(nullptr, url, true)}, {"dup", rec(nullptr, url, true)}, {"err", rec(err, url, true)},
                       {"empty", rec(nullptr, "", true)}, {"nosuccess", rec(nullptr, url, false)},
                       {"cloud", rec(nullptr, url, true)}}}};
  fault({{"listener", "service"}, {"call", 13}},
        {{"status", 200}, {"contentType", "application/json"}, {"body", body.dump()}, {"logBody", true}}, 2);

  struct In {
    std::string id;
    uint64_t size;
    bool cloud_only;
    int64_t code;  // 0: handed on
  };
  const std::vector<In> ins = {{"good", 10, false, 0},  {"dup", 20, false, 0},     {"dup", 20, false, 0},
                               {"err", 30, false, 100029}, {"empty", 40, false, 100029}, {"nosuccess", 50, false, 100029},
                               {"missing", 60, false, 100029}, {"cloud", 70, true, 0}};
  auto [up_tx, up_rx] = infra::sync::mpsc::channel<UploadBatch>(40);
  waitg::waitgroup::WaitGroup wg;
  std::optional<fetch_url::FetchUrlStage::Sender> in(fetch_url::FetchUrlStage::start(s.ctx, wg.add_work(), std::move(up_tx)));
  std::vector<file::FilePtr> files;
  for (size_t i = 0; i < ins.size(); ++i) {
    files.push_back(file(s, "docs/u" + std::to_string(i)));
    UploadBatch b;
    b.upload_id = ins[i].id;
    b.bid = syncer::get_map_id();
    b.size = ins[i].size;
    b.cloud_only = ins[i].cloud_only;
    auto p = std::make_shared<qnspec::objstart::PutUrl>();
    p->upload_type = "Block";
    p->need_upload_size = true;
    b.put_info.put_url = std::move(p);
    b.blocks.push_back(unit(s, files.back(), 0, "h"));
    ASSERT_TRUE(s.run(in->send(std::move(b))));
  }
  in.reset();
  std::multiset<std::string> passed;
  for (;;) {
    auto got = drive(up_rx.recv());
    if (!got) break;
    EXPECT_EQ(got->put_url().url.expose(), url);
    passed.insert(got->upload_id);
  }
  EXPECT_EQ(passed, (std::multiset<std::string>{"good", "dup", "dup", "cloud"}));
  for (size_t i = 0; i < ins.size(); ++i) {
    auto e = files[i]->inner_error();
    EXPECT_EQ(e ? e->errcode() : 0, ins[i].code) << ins[i].id;
  }
  size_t calls = 0;
  for (auto& e : ctl("GET", "/log")) calls += e["listener"] == "service" && e["call"] == 13;
  EXPECT_EQ(calls, 2u);

  // Two sizes for one id: the whole group fails before any call.
  ctl("DELETE", "/log");
  auto [up2_tx, up2_rx] = infra::sync::mpsc::channel<UploadBatch>(40);
  waitg::waitgroup::WaitGroup wg2;
  std::optional<fetch_url::FetchUrlStage::Sender> in2(fetch_url::FetchUrlStage::start(s.ctx, wg2.add_work(), std::move(up2_tx)));
  auto fx = file(s, "docs/sz1");
  auto fy = file(s, "docs/sz2");
  for (auto& [f, size] : std::vector<std::pair<file::FilePtr, uint64_t>>{{fx, 1}, {fy, 2}}) {
    UploadBatch b;
    b.upload_id = "same";
    b.size = size;
    b.put_info.put_url = std::make_shared<qnspec::objstart::PutUrl>();
    b.blocks.push_back(unit(s, f, 0, "h"));
    ASSERT_TRUE(s.run(in2->send(std::move(b))));
  }
  in2.reset();
  EXPECT_FALSE(drive(up2_rx.recv()));
  EXPECT_EQ(fx->inner_error()->errcode(), 100035);
  EXPECT_EQ(fy->inner_error()->errcode(), 100035);
  EXPECT_EQ(ctl("GET", "/log").size(), 0u);
}

}  // namespace
}  // namespace syncer::bkp::pipe::upload
