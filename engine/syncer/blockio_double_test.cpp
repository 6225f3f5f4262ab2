// Block download against the storage-service double: object stores in S3 and Azure style and
// the cache server, all over TLS with the test CA; every wait on the test clock.
#include <gtest/gtest.h>

#include <thread>

#include "engtest/double_ctx.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/blockio.h"
#include "syncer/stats.h"

namespace syncer::blockio {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Tag = error::ErrorKind::Tag;

class BlockDownload : public engtest::DoubleCtx {
 protected:
  // A context whose data calls run under `policy`, with the cache server attached.
  std::shared_ptr<context::Context> ctx(qnspec::cset::RetryInfo policy = {500, 30000, 2.0f, 600000, 10}) {
    auto c = backup_ctx(false, [policy](bkp::BackupParams& p) { p.data_retry_info = policy; });
    auto cfg = bkptest::fixture_config();
    cfg.tarn_hold_configured = true;
    cfg.cloud_retry_info = policy;  // what a duration of 0 on the parameters falls back to
    qnspec::cset::TarnholdInfo kw;
    kw.kw_retry_info = policy;
    kw.cache_type = "Tarnhold";
    kw.fallback_to_cloud = true;
    cfg.tarn_hold_info = kw;
    EXPECT_TRUE(c->set_sync_config(std::move(cfg)));
    return c;
  }
  // Stores `bytes` under `key` in the store of that style ("s3", "azure", "cache") and
  // returns the descriptor of a GET of it.
  qnspec::restore_spec::DownloadInfo object(const std::string& style, const std::string& key, const std::string& bytes,
                                            const std::string& type = "Block") {
    const std::string put = ctl("POST", "/urls", {{"style", style}, {"method", "PUT"}, {"key", key}})["url"];
    std::vector<std::string> headers;
    if (style == "azure") headers.push_back("x-ms-blob-type: BlockBlob");
    auto r = dbl()->Request("PUT", put, headers, bytes);
    EXPECT_TRUE(r.status == 200 || r.status == 201) << r.body;
    qnspec::restore_spec::DownloadInfo d;
    d.download_type = type;
    d.url = qnspec::SecretString(ctl("POST", "/urls", {{"style", style}, {"method", "GET"}, {"key", key}})["url"].get<std::string>());
    d.url_type = style == "cache" ? "Tarnhold" : "Cloud";
    return d;
  }
  void store_fault(json action, int times = 1, const std::string& listener = "store") {
    ctl("POST", "/faults", {{"match", {{"listener", listener}, {"method", "GET"}}}, {"times", times}, {"action", std::move(action)}});
  }
  // GETs a store listener answered itself (fault answers are not logged).
  size_t gets(const std::string& listener = "store") {
    size_t n = 0;
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == listener && e["method"] == "GET") ++n;
    return n;
  }
  size_t fired() {
    size_t n = 0;
    for (auto& r : ctl("GET", "/faults")) n += r["fired"].get<size_t>();
    return n;
  }
  static uint64_t stat(const context::Context& c, std::atomic<uint64_t> observe::SyncerStatValues::*k) {
    return (c.stats().*k).load();
  }
  // The download's events of that status, from the `from`-th captured line on.
  std::vector<std::string> get_lines(const std::string& status, size_t from = 0) {
    std::vector<std::string> out;
    const std::string needle = "op=\"get-retry\" status=\"" + status + "\"";
    auto all = log_.lines();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].find(needle) != std::string::npos) out.push_back(all[i]);
    return out;
  }
};

TEST_F(BlockDownload, RetriesUnderOneSequenceIdWithJitteredWaits) {
  auto c = ctx();
  const std::string bytes(100000, 'q');
  auto info = object("s3", "b/retry", bytes);
  store_fault({{"status", 503}}, 2);
  auto r = drive(download_block(c, 77, info));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text(), bytes);
  EXPECT_EQ(fired(), 2u);

  auto retries = get_lines("retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(engtest::log_field(retries[0], "retry_after"), "500");
  const int second = std::stoi(engtest::log_field(retries[1], "retry_after"));
  EXPECT_GE(second, 900);
  EXPECT_LE(second, 1100);
  auto ok = get_lines("ok");
  ASSERT_EQ(ok.size(), 1u);
  const std::string seq = engtest::log_field(ok[0], "seq_id");
  for (auto& l : retries) EXPECT_EQ(engtest::log_field(l, "seq_id"), seq);
  EXPECT_EQ(engtest::log_field(ok[0], "map_id"), "77");
  EXPECT_EQ(engtest::log_field(ok[0], "url_type"), "Cloud");
  EXPECT_EQ(engtest::log_field(ok[0], "buflen"), "100000");
  EXPECT_EQ(engtest::log_field(ok[0], "hostname"), "127.0.0.1");
  EXPECT_EQ(engtest::log_field(ok[0], "retry_count"), "2");
  EXPECT_EQ(stat(*c, &observe::SyncerStatValues::comp_bytes_restored_cloud), bytes.size());
  EXPECT_EQ(stat(*c, &observe::SyncerStatValues::comp_bytes_restored_cache), 0u);
  EXPECT_EQ(stat(*c, &observe::SyncerStatValues::s3api_retry), 2u);
}

TEST_F(BlockDownload, FailuresThatEndTheDownload) {
  struct Case {
    std::string name;
    std::string style;
    qnspec::cset::RetryInfo policy;
    json action;
    int64_t code;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"budget 0", "s3", {500, 30000, 2.0f, 0, 10}, {{"status", 503}}, 0, "fail:retry-exhausted"},
      {"access denied", "s3", {500, 30000, 2.0f, 600000, 10},
       {{"xmlError", {{"status", 403}, {"code", "AccessDenied"}, {"message", "Access Denied"}}}}, 0,
       "fail:non-retryable"},
      {"expired s3 url", "s3", {500, 30000, 2.0f, 600000, 10}, {{"expiredUrl", true}}, 100045, "fail:non-retryable"},
      {"expired azure url", "azure", {500, 30000, 2.0f, 600000, 10}, {{"expiredUrl", true}}, 100045,
       "fail:non-retryable"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ctl("POST", "/reset");
    const size_t mark = log_.lines().size();
    auto c = ctx(k.policy);
    auto info = object(k.style, "b/fail-" + k.style, "data");
    store_fault(k.action, 5);
    auto r = drive(download_block(c, 1, info));
    ASSERT_FALSE(r);
    if (k.code) {
      EXPECT_EQ(r.error().errcode(), k.code);
    }
    EXPECT_EQ(fired(), 1u);  // one attempt, no wait
    auto fail = get_lines(k.status, mark);
    ASSERT_EQ(fail.size(), 1u);
    EXPECT_EQ(engtest::log_field(fail[0], "retry_count"), "0");
    EXPECT_TRUE(get_lines("retry", mark).empty());
    EXPECT_EQ(stat(*c, &observe::SyncerStatValues::s3api_failure), 1u);
  }
}

TEST_F(BlockDownload, FatalErrorOfAnotherTaskStopsTheNextAttempt) {
  auto c = ctx();
  auto info = object("s3", "b/fatal", "data");
  store_fault({{"status", 503}}, 1);
  auto f = spawn(download_block(c, 1, info));
  while (get_lines("retry").empty()) std::this_thread::sleep_for(1ms);
  c->set_err(error::Error(error::ErrorKind(Tag::Unknown, "another transfer failed")));
  clock_.clk->advance(600ms);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Unknown error another transfer failed");
  EXPECT_EQ(get_lines("fail:fatal-error").size(), 1u);
  EXPECT_EQ(fired(), 1u);  // the faulted attempt only
  EXPECT_EQ(gets(), 0u);
}

TEST_F(BlockDownload, PausedSendsNothingUntilResumed) {
  auto c = ctx();
  auto info = object("azure", "b/paused", "paused bytes");
  c->pause();
  auto f = spawn(download_block(c, 1, info));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(gets(), 0u);
  EXPECT_EQ(stat(*c, &observe::SyncerStatValues::s3api_start), 0u);
  c->resume();
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "paused bytes");
  EXPECT_EQ(gets(), 1u);
}

TEST_F(BlockDownload, CacheServerAndSpecialKinds) {
  auto c = ctx();
  auto kw = object("cache", "b/kw", "cached bytes");
  auto r = drive(download_block(c, 1, kw));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text(), "cached bytes");
  EXPECT_EQ(engtest::log_field(get_lines("ok").at(0), "url_type"), "Tarnhold");
  EXPECT_EQ(stat(*c, &observe::SyncerStatValues::comp_bytes_restored_cache), 12u);
  EXPECT_EQ(stat(*c, &observe::SyncerStatValues::comp_bytes_restored_cloud), 0u);

  // Special kinds send nothing.
  for (const char* type : {"Zero", "Sparse"}) {
    auto z = kw;
    z.download_type = type;
    auto e = drive(download_block(c, 1, z));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
  }
  EXPECT_EQ(gets("cache"), 1u);

  // Once the cache server is marked disconnected nothing more goes to it; the cloud is unaffected.
  c->set_kw_disconnected(error::Error(Tag::QuillmereUnavailable));
  auto d = drive(download_block(c, 1, kw));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().errcode(), 100056);
  EXPECT_EQ(get_lines("fail:KW-disconnected").size(), 1u);
  EXPECT_EQ(gets("cache"), 1u);
  auto cloud = object("s3", "b/cloud", "cloud bytes");
  ASSERT_TRUE(drive(download_block(c, 1, cloud)));
}

TEST_F(BlockDownload, DisconnectMidRetriesStopsBeforeTheNextAttempt) {
  auto c = ctx();
  auto kw = object("cache", "b/kw-mid", "bytes");
  store_fault({{"status", 503}}, 1, "cache");
  auto f = spawn(download_block(c, 1, kw));
  while (get_lines("retry").empty()) std::this_thread::sleep_for(1ms);
  c->set_kw_disconnected(error::Error(Tag::QuillmereUnavailable));
  clock_.clk->advance(600ms);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100056);
  EXPECT_EQ(fired(), 1u);
}

}  // namespace
}  // namespace syncer::blockio
