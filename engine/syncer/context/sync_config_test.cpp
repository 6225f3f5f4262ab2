#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engtest/recording_clients.h"
#include "infra/stats.h"
#include "infra/test_util.h"
#include "qnspec/sync_config.h"
#include "syncer/batch.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/observe.h"

namespace syncer::context {
namespace {

using namespace std::chrono_literals;
using error::Error;
using error::ErrorKind;
using qnspec::cset::GetSyncConfigRsp;
using qnspec::cset::RetryInfo;
using Tag = ErrorKind::Tag;

GetSyncConfigRsp full_config() {
  std::ifstream in(std::string(VELMAR_TESTING_DIR) + "/fixtures/sync-config/full.json", std::ios::binary);
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto d = GetSyncConfigRsp::read_json(body);
  EXPECT_TRUE(d.ok());
  return d.value();
}

qnspec::session::Session session() {
  qnspec::session::Session s;
  s.session_id = "sid-3";
  return s;
}

TaskParams backup(std::string_view workload = "fs", uint32_t data_limit = 0) {
  auto p = bkp::BackupParams::new_("qn.example:443", 1, 2, session(), "t", 3, workload);
  p->data_limit = data_limit;
  return TaskParams{std::move(*p)};
}
TaskParams read(uint32_t data_limit = 0) {
  auto p = rd::ReadParams::new_("qn.example:443", 1, 2, "snap", session(), "t", 3, "fs");
  p->data_limit = data_limit;
  return TaskParams{std::move(*p)};
}
TaskParams expunge() {
  return TaskParams{*expunge::ExpungeParams::new_("qn.example:443", 1, 2, "snap", session(), "t", 3, "fs")};
}
TaskParams network_check() { return TaskParams{network_check::NetworkCheckParams::new_("qn.example:443", 3)}; }

struct Built {
  std::shared_ptr<engtest::RecordingFactory> factory = std::make_shared<engtest::RecordingFactory>();
  std::shared_ptr<Context> ctx;
};
Built build(TaskParams p) {
  Built b;
  b.ctx = *ContextBuilder::new_(std::move(p))
               .with_runtime(infra::testing::test_runtime())
               .with_client_factory(b.factory)
               .build();
  return b;
}

size_t count(const std::vector<std::string>& lines, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

template <class T>
T run(const Built& b, boost::asio::awaitable<T> aw) {
  return infra::testing::block_on(b.ctx->runtime(), std::move(aw));
}

void expect_policy(const RetryInfo& r, uint32_t init, uint32_t max, float exp, uint32_t duration, uint32_t jitter) {
  EXPECT_EQ(r.init_interval, init);
  EXPECT_EQ(r.max_interval, max);
  EXPECT_EQ(r.exponent, exp);
  EXPECT_EQ(r.duration, duration);
  EXPECT_EQ(r.jitter, jitter);
}

// ------------------------------------------------------------------ install

TEST(SyncConfigStore, Install) {
  const std::string bag = "Invalid max_block_count in sync_config bag_info. Must be greater than 0";
  const std::string weight = "Invalid weighting_factor in sync_config. Must be greater than 0";
  struct Case {
    const char* what;
    std::function<void(GetSyncConfigRsp&)> change;
    std::string refused;  // empty: installed
  };
  const Case cases[] = {
      {"default bag of 0", [](GetSyncConfigRsp& c) { c.bag_info.default_detail.max_block_count = 0; }, bag},
      {"one sync-method bag of 0", [](GetSyncConfigRsp& c) { c.bag_info.sync_methods["File4M"].max_block_count = 0; },
       bag},
      {"weighting factor 0", [](GetSyncConfigRsp& c) { c.weighting_factor = 0; }, weight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    infra::testing::LogCapture cap("info");
    auto b = build(backup());
    auto cfg = full_config();
    c.change(cfg);
    auto r = b.ctx->set_sync_config(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100029);
    EXPECT_EQ(r.error().to_string(), "QuennarResponseError Error " + c.refused);
    EXPECT_EQ(count(cap.lines(), "ERROR syncer::context: err_msg=\"" + c.refused + "\""), 1u);
    auto g = b.ctx->get_sync_config();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().errcode(), 100068);
  }
}

TEST(SyncConfigStore, DataLimitOverride) {
  struct Case {
    const char* what;
    TaskParams params;
    uint32_t installed;
    bool logged;
  };
  Case cases[] = {
      {"backup", backup("fs", 256), 256, true},
      {"read", read(256), 256, true},
      {"backup without setting", backup(), 10, false},
      {"expunge", expunge(), 10, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    infra::testing::LogCapture cap("info");
    auto b = build(std::move(c.params));
    auto cfg = full_config();
    cfg.concurrent_boundaries.data_limit = 10;
    ASSERT_TRUE(b.ctx->set_sync_config(cfg));
    EXPECT_EQ((*b.ctx->get_sync_config())->concurrent_boundaries.data_limit, c.installed);
    EXPECT_EQ(count(cap.lines(), "op=\"data_mover_overriding\" data_limit=256"), c.logged ? 1u : 0u);
  }
}

TEST(SyncConfigStore, ExtensionsLowerCasedLogShowsReceived) {
  infra::testing::LogCapture cap("info");
  auto b = build(backup());
  auto cfg = full_config();
  const std::vector<std::string> given{".JPG", ".Tar.GZ", ".ÉTÉ", "jpg"};
  (*cfg.sync_method_map.ext)[0].value = given;
  (*cfg.compression_map.ext)[1].value = given;
  ASSERT_TRUE(b.ctx->set_sync_config(cfg));
  const std::vector<std::string> lowered{".jpg", ".tar.gz", ".été", "jpg"};
  auto got = *b.ctx->get_sync_config();
  EXPECT_EQ((*got->sync_method_map.ext)[0].value, lowered);
  EXPECT_EQ((*got->compression_map.ext)[1].value, lowered);
  EXPECT_EQ((*got->compression_map.ext)[0].value, (std::vector<std::string>{".txt", ".log"}));
  auto lines = cap.lines();
  EXPECT_EQ(count(lines, "op=\"init_sync_config\" sync_config=GetSyncConfigRsp {"), 1u);
  EXPECT_EQ(count(lines, "value: [\".JPG\", \".Tar.GZ\", \".ÉTÉ\", \"jpg\"]"), 1u);

  // A second install changes nothing.
  auto other = full_config();
  other.bag_info.default_detail.max_block_count = 99;
  ASSERT_TRUE(b.ctx->set_sync_config(other));
  EXPECT_EQ((*b.ctx->get_sync_config())->bag_info.default_detail.max_block_count, 4u);
}

// ------------------------------------------------------------------ views

TEST(SyncConfigViews, StorageServicePolicy) {
  struct Case {
    const char* workload;
    uint32_t duration;
  };
  for (auto c : {Case{"endpoint", 1200000}, Case{"saphana", 1800000}, Case{"vmware", 604800000}}) {
    auto b = build(backup(c.workload));
    auto r = run(b, b.ctx->get_qn_retry_info_with_api("restsdk::QnApi::get_sync_config"));
    ASSERT_TRUE(r) << c.workload;
    expect_policy(*r, 10, 30000, 2.0f, c.duration, 20);
  }

  auto b = build(backup());
  ASSERT_TRUE(b.ctx->set_sync_config(full_config()));
  auto get = [&](std::string api) { return *run(b, b.ctx->get_qn_retry_info_with_api(std::move(api))); };
  expect_policy(get("restsdk::QnApi::commit"), 100, 30000, 1.5f, 600000, 20);
  run(b, b.ctx->set_qn_retry_duration(90000));
  expect_policy(get("restsdk::QnApi::end_session"), 10, 1000, 2.0f, 60000, 0);
  EXPECT_EQ(get("restsdk::QnApi::commit").duration, 90000u);
  run(b, b.ctx->set_qn_retry_duration(0));
  EXPECT_EQ(get("restsdk::QnApi::commit").duration, 600000u);

  // The parameters' own policy comes first.
  auto p = bkp::BackupParams::new_("h", 1, 2, session(), "t", 3, "fs");
  p->meta_retry_info = RetryInfo{1, 2, 3.0f, 4, 5};
  auto withp = build(TaskParams{std::move(*p)});
  expect_policy(*run(withp, withp.ctx->get_qn_retry_info_with_api("x")), 1, 2, 3.0f, 4, 5);
  auto nc = build(network_check());
  expect_policy(*run(nc, nc.ctx->get_qn_retry_info_with_api("x")), 500, 30000, 2.0f, 600000, 10);
}

TEST(SyncConfigViews, CloudAndCacheServerPolicies) {
  auto b = build(backup());
  EXPECT_EQ(run(b, b.ctx->get_cloud_retry_info()).error().errcode(), 100068);
  EXPECT_EQ(b.ctx->get_kw_retry_info().error().errcode(), 100068);
  ASSERT_TRUE(b.ctx->set_sync_config(full_config()));
  expect_policy(*run(b, b.ctx->get_cloud_retry_info()), 200, 60000, 2.0f, 3600000, 10);
  run(b, b.ctx->set_cloud_retry_duration(5000));
  EXPECT_EQ(run(b, b.ctx->get_cloud_retry_info())->duration, 5000u);
  expect_policy(*b.ctx->get_kw_retry_info(), 5, 500, 0.1f, 60000, 0);

  auto nokw = build(backup());
  auto cfg = full_config();
  cfg.tarn_hold_info.reset();
  ASSERT_TRUE(nokw.ctx->set_sync_config(cfg));
  auto e = nokw.ctx->get_kw_retry_info();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "Unknown error Could not fetch Quillmere retry info because Quillmere configuration is not available in "
            "sync config");

  auto nc = build(network_check());
  expect_policy(*nc.ctx->get_kw_retry_info(), 500, 30000, 2.0f, 600000, 10);
  expect_policy(*run(nc, nc.ctx->get_cloud_retry_info()), 500, 30000, 2.0f, 600000, 10);
}

TEST(SyncConfigViews, BagsAndLimits) {
  auto b = build(backup());
  EXPECT_EQ(b.ctx->get_bag_group_size("File4M").error().errcode(), 100068);
  EXPECT_EQ(b.ctx->get_data_limit().error().errcode(), 100068);
  EXPECT_EQ(b.ctx->get_special_data_limit().error().errcode(), 100068);
  EXPECT_EQ(b.ctx->get_batching_boundries().error().errcode(), 100068);
  auto cfg = full_config();
  cfg.bag_info.sync_methods = {{"File4M", {8}}};
  cfg.bag_info.default_detail.max_block_count = 16;
  cfg.concurrent_boundaries.data_limit = 4096;
  ASSERT_TRUE(b.ctx->set_sync_config(cfg));
  EXPECT_EQ(*b.ctx->get_bag_group_size("File4M"), 8u);
  EXPECT_EQ(*b.ctx->get_bag_group_size("file4m"), 16u);
  EXPECT_EQ(*b.ctx->get_bag_group_size("File1M"), 16u);
  EXPECT_EQ(*b.ctx->get_data_limit(), 4294967296u);
  EXPECT_EQ(*b.ctx->get_special_data_limit(), 1000u);
  EXPECT_EQ(b.ctx->get_batching_boundries()->max_special_chunks_batch, 16000u);

  auto d = build(backup());
  ASSERT_TRUE(d.ctx->set_sync_config(GetSyncConfigRsp::default_config()));
  EXPECT_EQ(*d.ctx->get_special_data_limit(), 81920u);
  EXPECT_EQ(*d.ctx->get_data_limit(), 0u);
  EXPECT_EQ(*d.ctx->get_bag_group_size("File4M"), 1u);
}

// ------------------------------------------------------------------ cache server

TEST(CacheServerState, Table) {
  struct Case {
    const char* what;
    std::function<TaskParams()> params;
    std::optional<std::function<void(GetSyncConfigRsp&)>> config;  // none: not installed
    int failures;
    infra::stats::CacheStatus status;
    bool fallback;
  };
  auto attached = [](bool fallback) {
    return [fallback](GetSyncConfigRsp& c) {
      c.tarn_hold_configured = true;
      c.tarn_hold_info->fallback_to_cloud = fallback;
    };
  };
  const Case cases[] = {
      {"before installation", [] { return backup(); }, std::nullopt, 0, {false, false, 0, false, false}, false},
      {"attached without cacheInfo", [] { return backup(); },
       [](GetSyncConfigRsp& c) {
         c.tarn_hold_configured = true;
         c.tarn_hold_info.reset();
       },
       0, {true, true, 0, false, false}, false},
      {"read without fallback still falls back", [] { return read(); }, attached(false), 0, {true, true, 0, true, false},
       false},
      {"two failures keep the first code", [] { return backup(); }, attached(true), 2, {true, false, 100095, true, true},
       true},
      {"fallback forbidden", [] { return backup(); }, attached(false), 1, {true, false, 100095, false, false}, false},
      {"not attached", [] { return backup(); }, [](GetSyncConfigRsp& c) { c.tarn_hold_configured = false; }, 1,
       {false, false, 0, false, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    infra::testing::LogCapture cap("debug");
    auto b = build(c.params());
    if (c.config) {
      auto cfg = full_config();
      (*c.config)(cfg);
      ASSERT_TRUE(b.ctx->set_sync_config(cfg));
    }
    if (c.failures >= 1) b.ctx->set_kw_disconnected(Error(ErrorKind(Tag::Network, "kw down")));
    if (c.failures >= 2) b.ctx->set_kw_disconnected(Error(ErrorKind(Tag::Unknown, "second")));
    EXPECT_EQ(b.ctx->kw_disconnected(), c.failures > 0);
    EXPECT_EQ(b.ctx->kw_fall_back_to_cloud(), c.fallback);
    auto s = b.ctx->cache_status();
    EXPECT_EQ(s.debug(), c.status.debug());
    auto lines = cap.lines();
    EXPECT_EQ(count(lines, "op=\"cache_status\" message=\"CacheStatus {"), 1u);
    if (!c.config) {
      // kw_fall_back_to_cloud, then cache_status
      EXPECT_EQ(count(lines, "DEBUG syncer::context: Tarnhold Not configured: Error { kind: SyncConfig not initialized"),
                2u);
    }
  }
}

// ------------------------------------------------------------------ batcher

struct Item {
  uint64_t w = 1;
  uint64_t weight() const { return w; }
};

TEST(Batcher, NoWaitLimitWaitsForTheFirstItemOrTheClose) {
  auto rt = infra::testing::test_runtime();
  for (bool close : {false, true}) {
    auto [tx, rx] = infra::sync::mpsc::channel<Item>(10);
    auto batcher = std::make_shared<batch::RecvBatcher<Item>>("test", std::move(rx), 100, 0);
    auto h = rt.spawn([](std::shared_ptr<batch::RecvBatcher<Item>> b) -> boost::asio::awaitable<size_t> {
      auto got = co_await b->next_batch();
      co_return got ? got->items.size() : 0;
    }(batcher));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(h.is_finished());
    EXPECT_EQ(batcher->batches(), 0u);
    if (close) {
      { auto gone = std::move(tx); }
    } else {
      ASSERT_TRUE(tx.try_send(Item{}));
    }
    auto r = infra::testing::block_on(rt, h.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, close ? 0u : 1u);
    EXPECT_EQ(batcher->empty(), 0u);
  }
}

// ------------------------------------------------------------------ statistics log

std::vector<std::string> stat_records(infra::testing::LogCapture& cap) {
  std::vector<std::string> out;
  for (auto& l : cap.lines())
    if (l.find("INFO syncer::context:") != std::string::npos &&
        (l.find(" stats=SyncerStatValues") != std::string::npos || l.find("status=\"exit\"") != std::string::npos))
      out.push_back(l);
  return out;
}

std::string op_of(const std::string& line) {
  auto p = line.find("op=\"");
  return line.substr(p + 4, line.find('"', p + 4) - p - 4) + (line.find("status=\"exit\"") != std::string::npos ? ":exit" : "");
}

TEST(StatsLog, LoopRecordsUntilTheSessionEnds) {
  infra::testing::ClockGuard clock;
  infra::testing::LogCapture cap("info");
  auto b = build(backup());
  auto loop = b.ctx->runtime().spawn(Context::stats_loop(b.ctx));
  auto ops = [&] {
    std::vector<std::string> v;
    for (auto& l : stat_records(cap)) v.push_back(op_of(l));
    return v;
  };
  auto step = [&](std::chrono::seconds d, size_t records) {
    infra::testing::eventually([&] { return clock.clk->pending() == 1; });
    clock.clk->advance(d);
    infra::testing::eventually([&] { return ops().size() == records; });
  };
  step(119s, 0);
  step(1s, 1);    // 120 s
  step(120s, 2);  // 240 s
  infra::testing::eventually([&] { return clock.clk->pending() == 1; });
  clock.clk->advance(10s);  // 250 s: the session ends
  run(b, Context::log_stats(b.ctx, "end"));
  b.ctx->session().set_session_ended();
  step(110s, 5);  // 360 s: one more record, then the exit
  EXPECT_EQ(ops(), (std::vector<std::string>{"stats_loop", "stats_loop", "end", "stats_loop", "stats_loop:exit"}));
  infra::testing::eventually([&] { return loop.is_finished(); });
}

TEST(StatsLog, RecordContents) {
  infra::testing::LogCapture cap("info");
  auto b = build(backup());
  b.factory->qn.lock()->set_stats(context::HttpClientStats{3, 100, 200});
  run(b, Context::log_stats(b.ctx, "end"));
  auto lines = cap.lines();
  EXPECT_EQ(count(lines, "op=\"http_client_stats\" client_label=\"qn\" caller_op=\"end\" stats=HttpClientStats { "
                         "available_permits: 3, req_bytes: 100, rsp_bytes: 200 }"),
            1u);
  EXPECT_EQ(count(lines, "op=\"http_client_stats\""), 1u);
  auto rec = stat_records(cap);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(rec[0].find("api_latencies={} hc_latencies={} data_limit={} pipeline_channels={} observer=None "
                        "allocator=0 elapsed="),
            std::string::npos)
      << rec[0];

  // With an observer: its snapshots, and latencies only since the previous record.
  infra::testing::LogCapture cap2("info");
  auto o = build(backup());
  o.factory->s3.lock()->set_stats(context::HttpClientStats{1, 2, 3});
  o.factory->kw.lock()->set_stats(context::HttpClientStats{4, 5, 6});
  o.ctx->session().set_observer(observe::spawn_observer(o.ctx->runtime()));
  o.ctx->report_qnapi_success_with_latency("restsdk::QnApi::object_commit", 12);
  run(o, Context::log_stats(o.ctx, "stats_loop"));
  run(o, Context::log_stats(o.ctx, "stats_loop"));
  auto two = stat_records(cap2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].find("api_latencies={}"), std::string::npos) << two[0];
  EXPECT_NE(two[1].find("api_latencies={}"), std::string::npos) << two[1];
  EXPECT_NE(two[1].find("pipeline_channels={\"observer\": Some("), std::string::npos) << two[1];
  EXPECT_NE(two[1].find("observer={ num_qnapi_nw_disconnect: 0"), std::string::npos) << two[1];
  auto l2 = cap2.lines();
  EXPECT_EQ(count(l2, "client_label=\"s3\""), 2u);
  EXPECT_EQ(count(l2, "client_label=\"tarnhold\""), 2u);
  EXPECT_EQ(count(l2, "client_label=\"qn\""), 0u);
}

TEST(StatsLog, ConcurrentCallsAndFilteredInfo) {
  auto b = build(backup());
  b.ctx->session().set_observer(observe::spawn_observer(b.ctx->runtime()));
  b.ctx->report_qnapi_success_with_latency("restsdk::QnApi::object_commit", 12);
  {
    infra::testing::LogCapture quiet("error");
    run(b, Context::log_stats(b.ctx, "end"));  // snapshots still taken
  }
  infra::testing::LogCapture cap("info");
  auto h1 = b.ctx->runtime().spawn(Context::log_stats(b.ctx, "stats_loop"));
  auto h2 = b.ctx->runtime().spawn(Context::log_stats(b.ctx, "end"));
  run(b, h1.join());
  run(b, h2.join());
  auto rec = stat_records(cap);
  ASSERT_EQ(rec.size(), 2u);
  for (auto& r : rec) EXPECT_NE(r.find("api_latencies={}"), std::string::npos) << r;
}

}  // namespace
}  // namespace syncer::context
