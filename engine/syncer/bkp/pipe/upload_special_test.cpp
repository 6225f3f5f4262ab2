// The special-range upload stage, and both special-range stages behind the pipeline,
// against the local storage-service double over TLS on 127.0.0.1 with the test CA; every
// wait runs on the test clock.
#include "syncer/bkp/pipe/upload_special.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engtest/double_session.h"
#include "hc/sqlitehc/hcache.h"
#include "storage_double.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"

namespace syncer::bkp::pipe::upload_special {
namespace {

namespace fs = std::filesystem;
namespace pl = syncer::bkp::pipe::pipeline;
using bkptest::count;
using infra::testing::eventually;
using nlohmann::json;
using types::SrcChunkSpecial;
using Tag = error::ErrorKind::Tag;
using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1048576;

// One file's entry of a logged special-chunk request: path, ranges in order, sync method.
struct Entry {
  std::string path;
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> ranges;
  std::string sync_method;
  bool operator<(const Entry& o) const { return path < o.path; }
  bool operator==(const Entry& o) const = default;
};

uint64_t num(const json& v) { return v.is_string() ? std::stoull(v.get<std::string>()) : v.get<uint64_t>(); }
std::string text_of(const json& v) {
  if (v.is_string()) return v;
  std::string hex = v["hex"], out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
std::set<Entry> entries(const json& body) {
  std::set<Entry> out;
  for (const auto& r : body) {
    Entry e{text_of(r["path"]), {}, r["syncMethod"]};
    for (const auto& c : r["specialChunks"]) e.ranges.emplace_back(num(c["rangeStart"]), num(c["size"]), c["specialChunkType"]);
    out.insert(std::move(e));
  }
  return out;
}

class SpecialDouble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velmar-special-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    dbl_ = new doubles::StorageDouble((dir_ / "state").string(), 0, {"--ca-dir", (dir_ / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", dbl_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dbl_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override { ctl("POST", "/reset"); }
  void TearDown() override {
    for (auto& s : sessions_) s->shutdown();
    EXPECT_EQ(ctl("GET", "/violations"), json::array());
  }

  static json ctl(const std::string& method, const std::string& path, const json& body = json()) {
    auto r = dbl_->Control(method, path, body.is_null() ? "" : body.dump());
    if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
    return json::parse(r.body);
  }
  void fault(json action, int times = 1) {
    ctl("POST", "/faults", {{"match", {{"listener", "service"}, {"call", 16}}}, {"after", 0}, {"times", times},
                            {"action", std::move(action)}});
  }
  // Special-chunk requests the double logged with their bodies (faulted ones carry none).
  std::vector<json> requests() {
    std::vector<json> out;
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == "service" && e["call"] == 16) out.push_back(e);
    return out;
  }

  // A backup session on the double with an open snapshot, its sync configuration set
  // here (retries: 10 ms, at most 20 ms, for 100 ms), and a loopback pipeline.
  bkptest::Session& session(std::function<void(qnspec::cset::GetSyncConfigRsp&)> change, bool json_codec = false) {
    const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
    auto rec = engtest::to_session(s);
    auto p = bkp::BackupParams::new_(dbl_->ServiceHost(), 7, 12, rec, "tenant-a", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    p->codec = json_codec ? 1 : 0;
    auto ctx = context::ContextBuilder::new_(context::TaskParams{std::move(*p)})
                   .with_runtime(rt_)
                   .with_client_factory(std::make_shared<context::RestClientFactory>())
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    auto cfg = qnspec::cset::GetSyncConfigRsp::default_config();
    cfg.qn_retry_info = qnspec::cset::RetryInfo{10, 20, 2.0f, 100, 0};
    if (change) change(cfg);
    if (auto r = (*ctx)->set_sync_config(std::move(cfg)); !r) throw std::runtime_error(r.error().debug());
    const std::string url = "https://" + dbl_->ServiceHost() + "/control/v1/storages/7/csets/12/snapshots";
    auto snap = dbl_->Request("POST", url,
                              {"Content-Type: application/json", "Accept: application/json",
                               "X-Kzt-Accesstoken-Jwt: " + rec.access_token.expose(), "X-Kzt-Sessionid: " + rec.session_id},
                              R"({"storage_id":7,"cset_id":12})");
    if (snap.status != 200) throw std::runtime_error("snapshot start: " + snap.body);
    auto b = std::make_unique<bkptest::Session>();
    b->ctx = *ctx;
    sessions_.push_back(std::move(b));
    return *sessions_.back();
  }
  static void batch_of(qnspec::cset::GetSyncConfigRsp& c, uint32_t blocks) {
    c.batching_boundaries.max_special_chunks_batch = blocks;
    c.batching_boundaries.max_special_chunks_wait = 60000;  // batches close by count
  }

  file::FilePtr file(bkptest::Session& s, const std::string& path, std::shared_ptr<hc::HCache> hc = nullptr) {
    auto f = file::FileInner::new_(std::make_shared<const std::string>(path), s.ctx, s.backup_wg, *s.pipe,
                                   bkptest::args("File1M"), std::move(hc), s.hcm);
    if (!f) throw std::runtime_error(f.error().debug());
    return *f;
  }
  static SrcChunkSpecial one_block(const file::FilePtr& f, uint64_t off, std::string type) {
    return SrcChunkSpecial{{off, kMiB, std::move(type)}, f, f->wg().add_work(), new_chunk_id(), std::nullopt};
  }

  // Waits for the coroutine, moving the test clock over each retry wait the loop
  // announces (again when the wait began only after the move). Nothing else moves it, so
  // calls take no time on it and batches close by count.
  void drive(boost::asio::awaitable<void> aw) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    boost::asio::co_spawn(rt_.executor(), std::move(aw), [p](std::exception_ptr e) {
      if (e) p->set_exception(e);
      else p->set_value();
    });
    static const std::regex kWait(R"(status="retry" .* retry_after=(\d+))");
    int idle = 0;
    while (f.wait_for(1ms) != std::future_status::ready) {
      auto lines = log_.lines();
      size_t n = 0;
      for (const auto& l : lines) {
        std::smatch m;
        if (!std::regex_search(l, m, kWait)) continue;
        if (++n <= retries_seen_) continue;
        last_wait_ = std::chrono::milliseconds(std::stoull(m[1].str()));
        clock_.clk->advance(last_wait_);
        idle = 0;
      }
      retries_seen_ = std::max(retries_seen_, n);
      if (++idle >= 20 && last_wait_.count()) {
        clock_.clk->advance(last_wait_);
        idle = 0;
      }
    }
    f.get();
  }
  void wait_files(std::initializer_list<file::FilePtr> files) {
    for (const auto& f : files) drive([](waitg::waitgroup::WaitGroup wg) -> boost::asio::awaitable<void> { co_await wg.wait(); }(f->wg()));
  }

  static inline fs::path dir_;
  static inline doubles::StorageDouble* dbl_ = nullptr;
  infra::testing::ClockGuard clock_;
  infra::testing::LogCapture log_{"debug"};
  infra::runtime::SpannedRuntime rt_ = infra::testing::test_runtime();
  std::vector<std::unique_ptr<bkptest::Session>> sessions_;
  size_t retries_seen_ = 0;
  std::chrono::milliseconds last_wait_{0};
};

// The stage table with the two special-range stages real and the rest loopback.
pl::StageTable special_table(std::shared_ptr<engtest::LoopbackScript> script) {
  auto t = engtest::loopback_stage_table(std::move(script));
  const auto& prod = pl::production_stage_table();
  for (auto st : {pl::Stage::UploadSpecial, pl::Stage::HcSpecial})
    t.start[size_t(st)] = prod.start[size_t(st)];
  return t;
}

// A zero range of three blocks at 1 MiB in a file of 1 MiB blocks: the cached blocks
// inside it go, one request carries its three blocks, and afterwards the special data
// limit is full and the file's wait group empty.
TEST_F(SpecialDouble, WorkedExampleThroughThePipeline) {
  auto& s = session([](auto& c) { batch_of(c, 3); });
  auto table = special_table(s.script);
  auto made = s.new_pipeline(table);
  ASSERT_TRUE(made) << made.error().debug();
  s.pipe.emplace(std::move(*made));
  const uint64_t full = s.pipe->special_limit().limit();
  EXPECT_EQ(full, 15u);

  const std::string db = (dir_ / "worked.db").string();
  auto h = hc::sqlitehc::hcache::SqliteHCache::open(db, std::make_shared<const infra::runtime::SpannedRuntime>(rt_), true);
  ASSERT_TRUE(h);
  std::shared_ptr<hc::HCache> cache(std::move(*h));
  std::vector<hc::OffsetEntry> rows;
  for (uint64_t i = 0; i < 6; ++i) rows.push_back({i * kMiB, "ck", "", false});
  ASSERT_TRUE(s.run(cache->add(rows, false)));

  auto f = file(s, "docs/disk.img", cache);
  auto w = s.run(f->write_special(qnspec::special_chunk::SpecialChunk{kMiB, 3 * kMiB, "Zero"}));
  ASSERT_TRUE(w) << w.error().debug();
  wait_files({f});

  EXPECT_FALSE(f->inner_error()) << f->inner_error()->debug();
  EXPECT_EQ(s.pipe->special_limit().available_permits(), full);
  EXPECT_EQ(f->wg().get_count(), 0);
  std::vector<uint64_t> kept;
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "select off from bmap order by off", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) kept.push_back(uint64_t(sqlite3_column_int64(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(conn);
  }
  EXPECT_EQ(kept, (std::vector<uint64_t>{0, 4 * kMiB, 5 * kMiB}));

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["status"], 200);
  EXPECT_TRUE(reqs[0]["headers"].contains("x-kzt-accesstoken-jwt"));
  EXPECT_TRUE(reqs[0]["headers"].contains("x-kzt-sessionid"));
  const std::set<Entry> want = {
      {"docs/disk.img", {{kMiB, kMiB, "Zero"}, {2 * kMiB, kMiB, "Zero"}, {3 * kMiB, kMiB, "Zero"}}, "File1M"}};
  EXPECT_EQ(entries(reqs[0]["body"]), want) << reqs[0]["body"].dump();

  const auto& st = s.ctx->stats();
  EXPECT_EQ(st.src_special_bytes.load(), 3 * kMiB);
  EXPECT_EQ(st.src_special_bytes_uploaded.load(), 3 * kMiB);
  EXPECT_EQ(st.stage_hc_special_in_count.load(), 1u);
  EXPECT_EQ(st.stage_hc_special_out_count.load(), 1u);
  EXPECT_EQ(st.stage_upload_special_in_count.load(), 1u);
  eventually([&] { return st.stage_upload_special_out_count.load() == 1u; });
  s.shutdown();
  EXPECT_EQ(s.pipe->running_stages(), 0);
}

// What one batch sends: one entry per file, ranges in arrival order and never merged,
// kinds passed through; the sizes count "Zero" and "Sparse" only. Both codecs.
TEST_F(SpecialDouble, BatchBodies) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::pair<uint64_t, const char*>>> sent;  // (file, (offset, kind))
    std::set<Entry> want;
    uint64_t zero, sparse;
    bool refused;  // the double refuses an unknown kind for its path
  };
  const Case cases[] = {
      {"two files, arrival order kept",
       {{0, {0, "Zero"}}, {1, {4 * kMiB, "Sparse"}}, {0, {kMiB, "Zero"}}, {0, {2 * kMiB, "Sparse"}}},
       {{"b/0", {{0, kMiB, "Zero"}, {kMiB, kMiB, "Zero"}, {2 * kMiB, kMiB, "Sparse"}}, "File1M"},
        {"b/1", {{4 * kMiB, kMiB, "Sparse"}}, "File1M"}},
       2 * kMiB, 2 * kMiB, false},
      {"three adjacent blocks stay three",
       {{0, {7 * kMiB, "Zero"}}, {0, {5 * kMiB, "Zero"}}, {0, {6 * kMiB, "Zero"}}},
       {{"b/0", {{7 * kMiB, kMiB, "Zero"}, {5 * kMiB, kMiB, "Zero"}, {6 * kMiB, kMiB, "Zero"}}, "File1M"}},
       3 * kMiB, 0, false},
      {"an unknown kind is sent unchanged and counted nowhere",
       {{0, {0, "Hole"}}, {0, {kMiB, "Zero"}}},
       {{"b/0", {{0, kMiB, "Hole"}, {kMiB, kMiB, "Zero"}}, "File1M"}},
       kMiB, 0, true},
  };
  for (bool json_codec : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (json_codec ? " (json)" : " (msgpack)"));
      ctl("DELETE", "/log");
      const std::string sizes = "zero_size=" + std::to_string(c.zero) + " sparse_size=" + std::to_string(c.sparse);
      const size_t sizes_before = count(log_.lines(), sizes);
      auto& s = session([&](auto& cfg) { batch_of(cfg, uint32_t(c.sent.size())); }, json_codec);
      s.start_pipeline();
      std::vector<file::FilePtr> files = {file(s, "b/0"), file(s, "b/1")};
      waitg::waitgroup::WaitGroup stage_wg;
      auto tx = UploadSpecialStage::start(s.ctx, stage_wg.add_work());
      ASSERT_TRUE(tx);
      for (const auto& [i, r] : c.sent) ASSERT_TRUE(s.run(tx->send(one_block(files[i], r.first, r.second))));
      wait_files({files[0], files[1]});
      auto reqs = requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(entries(reqs[0]["body"]), c.want) << reqs[0]["body"].dump();
      EXPECT_EQ(reqs[0]["headers"]["content-type"], json_codec ? "application/json" : "application/msgpack");
      EXPECT_EQ(count(log_.lines(), sizes), sizes_before + 1);
      EXPECT_EQ(files[0]->inner_error().has_value(), c.refused);
      EXPECT_FALSE(files[1]->inner_error());
      EXPECT_EQ(s.ctx->stats().src_special_bytes_uploaded.load(), c.refused ? 0 : c.zero + c.sparse);
      { auto gone = std::move(*tx); }
      eventually([&] { return stage_wg.get_count() == 0; });
      if (c.refused) ctl("DELETE", "/violations");
    }
  }
}

// The hold time passing with nothing queued sends nothing and counts nothing; the stage
// goes on gathering.
TEST_F(SpecialDouble, HoldTimeWithNothingQueued) {
  auto& s = session([](auto& c) {
    c.batching_boundaries.max_special_chunks_batch = 1;
    c.batching_boundaries.max_special_chunks_wait = 800;
  });
  s.start_pipeline();
  waitg::waitgroup::WaitGroup stage_wg;
  auto tx = UploadSpecialStage::start(s.ctx, stage_wg.add_work());
  ASSERT_TRUE(tx);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(2ms);
    clock_.clk->advance(800ms);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(s.ctx->stats().stage_upload_special_in_count.load(), 0u);
  EXPECT_EQ(s.ctx->stats().stage_upload_special_out_count.load(), 0u);
  auto f = file(s, "h/0");
  ASSERT_TRUE(s.run(tx->send(one_block(f, 0, "Zero"))));
  wait_files({f});
  EXPECT_EQ(requests().size(), 1u);
  { auto gone = std::move(*tx); }
  eventually([&] { return stage_wg.get_count() == 0; });
}

// A failed call fails every file of the batch before any wait unit goes; a file's first
// error stays; nothing counts as uploaded.
TEST_F(SpecialDouble, FailedCall) {
  struct Case {
    const char* what;
    json action;
    int times;
    Tag tag;
    std::string text;
    size_t retries;
  };
  const json api400 = {{"status", 400},
                       {"contentType", "application/json"},
                       {"body", R"({"code":"QuennarData-1099","message":"bad ranges","retryable":false})"}};
  const Case cases[] = {
      {"400", api400, 1, Tag::RestClient, "QuennarData-1099", 0},
      {"503 until the budget is used up", {{"status", 503}}, 50, Tag::QuennarServiceUnavailable, "", 1},
      {"201 is not success", {{"status", 201}, {"contentType", "application/json"}, {"body", "[]"}}, 1, Tag::RestClient, "201", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl("POST", "/reset");
    auto& s = session([](auto& cfg) { batch_of(cfg, 3); });
    s.start_pipeline();
    fault(c.action, c.times);
    const char* kFailLine = "Error while uploading special chunks. Setting file error. Error Reason: ";
    const size_t failed_before = count(log_.lines(), kFailLine);
    const char* kRetryLine = "status=\"retry\" seq_id=";
    const size_t retries_before = count(log_.lines(), kRetryLine);
    auto a = file(s, "x/a");
    auto b = file(s, "x/b");
    const error::Error earlier = error::Error::unknown("earlier");
    b->set_error(earlier);
    waitg::waitgroup::WaitGroup stage_wg;
    auto tx = UploadSpecialStage::start(s.ctx, stage_wg.add_work());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(s.run(tx->send(one_block(a, 0, "Zero"))));
    ASSERT_TRUE(s.run(tx->send(one_block(b, 0, "Sparse"))));
    ASSERT_TRUE(s.run(tx->send(one_block(a, kMiB, "Zero"))));
    // Whoever waits on a's units sees its error once they are gone.
    auto seen = std::make_shared<std::promise<bool>>();
    auto waiter = seen->get_future();
    (void)s.ctx->runtime().spawn([](file::FilePtr f, std::shared_ptr<std::promise<bool>> p) -> boost::asio::awaitable<void> {
      auto wg = f->wg();
      co_await wg.wait();
      p->set_value(f->inner_error().has_value());
    }(a, seen));
    wait_files({a, b});
    auto ea = a->inner_error();
    ASSERT_TRUE(ea);
    EXPECT_EQ(ea->tag(), c.tag) << ea->debug();
    EXPECT_NE(ea->to_string().find(c.text), std::string::npos) << ea->to_string();
    EXPECT_EQ(b->inner_error()->to_string(), earlier.to_string());
    EXPECT_EQ(s.ctx->stats().src_special_bytes_uploaded.load(), 0u);
    eventually([&] { return s.ctx->stats().stage_upload_special_out_count.load() == 1u; });
    EXPECT_EQ(count(log_.lines(), kFailLine), failed_before + 1);
    if (c.retries) {
      EXPECT_GE(count(log_.lines(), kRetryLine), retries_before + c.retries);
    } else {
      EXPECT_EQ(count(log_.lines(), kRetryLine), retries_before);
    }
    EXPECT_TRUE(waiter.get());
    { auto gone = std::move(*tx); }
    eventually([&] { return stage_wg.get_count() == 0; });
  }
}

// Per-path results: a path the service does not confirm fails its own file only; the
// others complete, and only their bytes count as uploaded.
TEST_F(SpecialDouble, PerPathResults) {
  struct Case {
    const char* what;
    std::string answer;
    std::string text;  // a's error
  };
  const Case cases[] = {
      {"success false with an error",
       R"([{"path":"p/a","error":{"code":"QuennarData-1201","msg":"range refused","retry":false},"success":false},)"
       R"({"path":"p/b","error":null,"success":true}])",
       "QuennarResponseError Error QuennarData-1201: range refused"},
      {"success false alone",
       R"([{"path":"p/b","success":true},{"path":"p/a","success":false}])",
       "QuennarResponseError Error the service reported no success for the path's special chunks"},
      {"a path left out", R"([{"path":"p/b","success":true}])",
       "QuennarResponseError Error no result for the path's special chunks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& s = session([](auto& cfg) { batch_of(cfg, 3); });
    s.start_pipeline();
    fault({{"status", 200}, {"contentType", "application/json"}, {"body", c.answer}});
    auto a = file(s, "p/a");
    auto b = file(s, "p/b");
    waitg::waitgroup::WaitGroup stage_wg;
    auto tx = UploadSpecialStage::start(s.ctx, stage_wg.add_work());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(s.run(tx->send(one_block(a, 0, "Zero"))));
    ASSERT_TRUE(s.run(tx->send(one_block(b, 0, "Sparse"))));
    ASSERT_TRUE(s.run(tx->send(one_block(b, kMiB, "Zero"))));
    wait_files({a, b});
    auto ea = a->inner_error();
    ASSERT_TRUE(ea);
    EXPECT_EQ(ea->tag(), Tag::QuennarResponseError);
    EXPECT_EQ(ea->to_string(), c.text);
    EXPECT_FALSE(b->inner_error());
    EXPECT_EQ(s.ctx->stats().src_special_bytes_uploaded.load(), 2 * kMiB);
    { auto gone = std::move(*tx); }
    eventually([&] { return stage_wg.get_count() == 0; });
  }
}

}  // namespace
}  // namespace syncer::bkp::pipe::upload_special
