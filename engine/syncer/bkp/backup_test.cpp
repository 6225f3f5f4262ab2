// The backup session's snapshot start, commit and resync update against the local
// storage-service double over TLS on 127.0.0.1 (h2 and HTTP/1.1, both codecs), with the
// loopback stages in place of the pipeline's stages and the test clock for every wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "engtest/double_session.h"
#include "engtest/loopback_stages.h"
#include "hc/nonehc/nonehc.h"
#include "infra/test_util.h"
#include "engtest/double_pair.h"
#include "storage_double.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/bkp/cset_attr.h"
#include "syncer/bkp/params.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/stats.h"

namespace syncer::bkp::backup {
namespace {

namespace fs = std::filesystem;
using engtest::log_field;
using namespace std::chrono_literals;
using nlohmann::json;
using Tag = error::ErrorKind::Tag;
using infra::testing::eventually;
using Kind = observe::SyncerStat::Kind;


// Waits up to 20 s for cond, calling tick between looks.
template <class F, class T>
bool eventually_ticking(F cond, T tick) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    tick();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& l : v) out += l + "\n";
  return out;
}

class BackupDouble : public engtest::DoublePair {
 protected:
  void SetUp() override {
    for (auto* d : {h2_, h1_}) ctl(d, "POST", "/reset"), ctl(d, "PUT", "/profiles/7/12", kProfile);
  }
  static inline const json kProfile = {{"cacheResync", false}, {"cacheAttached", false}, {"replyCodec", nullptr},
                                       {"resyncMode", "Off"},    {"resyncStage", ""},        {"checksumAlgo", "SHA-1"}};
  void TearDown() override {
    expect_no_violations();
    for (auto& b : made_) {
      spawn(b->pipeline().shutdown()).get();
      b->ctx()->session().set_session_ended();
    }
    std::vector<std::weak_ptr<context::Context>> ctxs;
    for (auto& b : made_) ctxs.push_back(b->ctx());
    made_.clear();
    for (int i = 0; i < 3; ++i) clock_.clk->advance(121s);
    for (auto& c : ctxs) eventually([&] { return c.expired(); });
  }

  void profile(json p) { ctl("PUT", "/profiles/7/12", std::move(p)); }
  void fault(int call, json action, int times = 1) {
    ctl("POST", "/faults",
        {{"match", {{"listener", "service"}, {"call", call}}}, {"after", 0}, {"times", times}, {"action", std::move(action)}});
  }
  json calls(int call) const {
    json out = json::array();
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == "service" && e["call"] == call) out.push_back(e);
    return out;
  }

  struct Opts {
    bool json_codec;
    bool abort_on_api_error;
    uint32_t duration;
    bool skip_blob;
  };
  static constexpr Opts kDefault{false, false, 60000, false};
  std::shared_ptr<BackupInner> make(Opts o = kDefault) {
    const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", 7}, {"csetId", cset_}, {"tenantId", "tenant-a"}});
    auto rec = engtest::to_session(s);
    auto p = BackupParams::new_(dbl()->ServiceHost(), 7, cset_, std::move(rec), "tenant-a", 42, "fs");
    if (!p) throw std::runtime_error(p.error().debug());
    p->codec = o.json_codec ? 1 : 0;
    p->abort_on_api_error = o.abort_on_api_error;
    p->skip_blob_hcache = o.skip_blob;
    p->meta_retry_info = {100, 1000, 2.0f, o.duration, 0};
    auto b = drive(BackupInner::with_context(std::move(*p), rt_, table_));
    if (!b) throw std::runtime_error(b.error().debug());
    made_.push_back(*b);
    return *b;
  }
  static hc::SharedManager none_hcm() { return std::make_shared<hc::nonehc::nomanager::NoHCManager>(); }
  // A started session with a hash-cache manager, ready to commit.
  std::shared_ptr<BackupInner> started(Opts o = kDefault) {
    auto b = make(o);
    auto r = drive(b->start());
    if (!r) throw std::runtime_error(r.error().debug());
    EXPECT_TRUE(b->set_hc_manager(none_hcm()));
    return b;
  }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    boost::asio::co_spawn(rt_.executor(), std::move(aw), [p](std::exception_ptr e, T v) {
      if (e) p->set_exception(e);
      else p->set_value(std::move(v));
    });
    return f;
  }
  std::future<void> spawn(boost::asio::awaitable<void> aw) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    boost::asio::co_spawn(rt_.executor(), std::move(aw), [p](std::exception_ptr e) {
      if (e) p->set_exception(e);
      else p->set_value();
    });
    return f;
  }
  // Waits for the call, moving the test clock over each retry wait the loop announces.
  template <class T>
  T drive(boost::asio::awaitable<T> aw, std::vector<uint64_t>* waits = nullptr) {
    auto f = spawn(std::move(aw));
    uint64_t last = 0;
    int idle = 0;
    while (f.wait_for(1ms) != std::future_status::ready) {
      auto r = lines_with("status=\"retry\"");
      if (retries_seen_ < r.size()) idle = 0;
      for (; retries_seen_ < r.size(); ++retries_seen_) {
        last = std::stoull(log_field(r[retries_seen_], "retry_after"));
        if (waits) waits->push_back(last);
        clock_.clk->advance(std::chrono::milliseconds(last));
      }
      // A sleep that began after the clock moved needs the move again.
      if (++idle >= 20 && last != 0) clock_.clk->advance(std::chrono::milliseconds(last)), idle = 0;
    }
    return f.get();
  }
  std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : log_.lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t count(const std::string& needle) { return lines_with(needle).size(); }

  uint32_t cset_ = 12;  // attributes outlive a reset of the double: tests that write them use their own set
  infra::testing::ClockGuard clock_;
  infra::testing::LogCapture log_{"debug"};
  infra::runtime::SpannedRuntime rt_ = infra::testing::test_runtime();
  std::shared_ptr<engtest::LoopbackScript> script_ = std::make_shared<engtest::LoopbackScript>();
  pipe::pipeline::StageTable table_ = engtest::loopback_stage_table(script_);
  std::vector<std::shared_ptr<BackupInner>> made_;
  size_t retries_seen_ = 0;
};

// ---- start

TEST_F(BackupDouble, StartSendsIdsOverBothProtocolsAndCodecsAndKeepsTheFirstValues) {
  struct Case {
    bool h1, json_codec;
  };
  for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.h1 ? "http/1.1" : "h2") + (c.json_codec ? " json" : " msgpack"));
    h1_mode_ = c.h1;
    ctl("POST", "/reset");
    ctl("PUT", "/profiles/7/12", kProfile);
    profile({{"resyncMode", "On"}, {"resyncStage", "MapResync"}, {"checksumAlgo", "SHA-256"}});
    auto b = make({c.json_codec, false, 60000, false});
    auto r = drive(b->start());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->checksum_algo, "SHA-256");
    EXPECT_EQ(r->resync_info.stage, "MapResync");
    EXPECT_EQ(b->ctx()->snapshot_id(), r->snapshot_id);
    EXPECT_EQ(b->ctx()->checksum_algo(), "SHA-256");
    auto starts = calls(3);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["method"], "POST");
    EXPECT_EQ(starts[0]["target"], "/control/v1/storages/7/csets/12/snapshots");
    EXPECT_EQ(starts[0]["proto"], c.h1 ? "h1" : "h2");
    EXPECT_EQ(starts[0]["body"], json({{"storage_id", 7}, {"cset_id", 12}}));
    EXPECT_TRUE(starts[0]["headers"].contains("x-kzt-sessionid"));
    EXPECT_TRUE(starts[0]["headers"].contains("x-kzt-accesstoken-jwt"));
  }
}

TEST_F(BackupDouble, SecondStartKeepsTheFirstCells) {
  profile({{"resyncStage", "First"}});
  auto b = make();
  auto first = drive(b->start());
  ASSERT_TRUE(first);
  profile({{"resyncStage", "Later"}});
  auto second = drive(b->start());
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->resync_info.stage, "Later");
  EXPECT_EQ(calls(3).size(), 2u);
  auto stage = b->ctx()->get_stage();
  ASSERT_TRUE(stage);
  EXPECT_EQ(*stage, "First");
  EXPECT_EQ(b->ctx()->snapshot_id(), first->snapshot_id);
}

TEST_F(BackupDouble, CacheResyncWithoutCacheServerFails100051AndKeepsTheCells) {
  profile({{"cacheResync", true}, {"cacheAttached", false}});
  auto b = make();
  auto r = drive(b->start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100051);
  EXPECT_TRUE(b->ctx()->snapshot_id().has_value());
  EXPECT_EQ(count("KWNotConfigured: expecting kw to be configured for kw resync"), 1u);
}

TEST_F(BackupDouble, SkipBlobToggleTable) {
  struct Case {
    std::optional<std::string> stored;  // the attribute's value on the service
    bool param;
    int64_t want;     // 0: success
    bool writes;      // one write of "true"
  };
  const Case cases[] = {
      {"true", false, 100104, false}, {"true", true, 0, false},
      {"TRUE", false, 0, false},      {"TRUE", true, 0, true},
      {"true ", false, 0, false},     {"true ", true, 0, true},
      {std::nullopt, false, 0, false}, {std::nullopt, true, 0, true},
  };
  uint32_t cset = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>") + (c.param ? " / on" : " / off"));
    cset_ = ++cset;
    auto b = make({false, false, 60000, c.param});
    if (c.stored) {
      std::vector<qnspec::cset::SetCsetAttrData> items{
          {"skip-blob-hcache", std::vector<uint8_t>(c.stored->begin(), c.stored->end())}};
      ASSERT_TRUE(drive(cset_attr::set_cset_attr(b->ctx(), std::move(items))));
    }
    const size_t before = calls(8).size();
    auto r = drive(b->start());
    if (c.want == 0) {
      ASSERT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), c.want);
      EXPECT_EQ(r.error().kind().to_string(),
                "Toggle not allowed: skip_blob_hcache cannot be disabled once enabled for a cset");
    }
    auto writes = calls(8);
    ASSERT_EQ(writes.size() - before, c.writes ? 1u : 0u);
    if (c.writes) {
      EXPECT_EQ(writes.back()["body"].size(), 1u);
      EXPECT_EQ(writes.back()["body"][0]["name"], "skip-blob-hcache");
    }
    auto reads = calls(7);
    ASSERT_FALSE(reads.empty());
    EXPECT_NE(reads.back()["target"].get<std::string>().find("attributes=skip-blob-hcache"), std::string::npos);
  }
}

// ---- commit

TEST_F(BackupDouble, CommitSendsTheRecordAndLogsNoAttributeValue) {
  for (bool json_codec : {false, true}) {
    SCOPED_TRACE(json_codec ? "json" : "msgpack");
    ctl("DELETE", "/log");
    auto b = started({json_codec, false, 60000, false});
    auto r = drive(b->commit(1700000000, -300, {"daily", "t2"}, {{"k1", {'s', 'e', 'c', 'r', 'e', 't'}}}));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->id, b->ctx()->snapshot_id());
    auto commits = calls(4);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0]["method"], "PATCH");
    EXPECT_EQ(commits[0]["target"], "/control/v1/storages/7/csets/12/snapshots");
    const json& body = commits[0]["body"];
    // The double logs 64-bit integers in decimal text.
    EXPECT_EQ(body["customTimestamp"], "1700000000");
    EXPECT_EQ(body["utcOffset"], "-300");
    EXPECT_EQ(body["tags"], json({"daily", "t2"}));
    ASSERT_EQ(body["eventAttributes"].size(), 1u);
    EXPECT_EQ(body["eventAttributes"][0]["name"], "k1");
    // Keys in wire order, as the double decoded them.
    std::vector<std::string> keys;
    for (auto& e : nlohmann::ordered_json::parse(dbl()->Control("GET", "/log").body))
      if (e["call"] == 4)
        for (auto it = e["body"].begin(); it != e["body"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"customTimestamp", "tags", "utcOffset", "eventAttributes"}));
    EXPECT_EQ(ctl("GET", "/snapshots/7/12").back()["id"], r->id);
    EXPECT_EQ(count("secret"), 0u);
    EXPECT_EQ(count(R"(event_attrs=[("k1", len=6)])"), json_codec ? 2u : 1u) << joined(log_.lines());
    EXPECT_EQ(count("op=\"commit\" info=\"CommitSnapRsp {"), json_codec ? 2u : 1u);
  }
}

TEST_F(BackupDouble, EmptyTagsAndAttributesGoAsEmptyLists) {
  auto b = started();
  auto r = drive(b->commit(0, 0, {}, {}));
  ASSERT_TRUE(r) << r.error().debug();
  const json body = calls(4).at(0)["body"];
  EXPECT_EQ(body["tags"], json::array());
  EXPECT_EQ(body["eventAttributes"], json::array());
}

TEST_F(BackupDouble, ServiceRefusals) {
  struct Case {
    const char* what;
    std::string code;
    int64_t want;
    bool ignorable;
  };
  for (const Case& c : {Case{"counted as committed", "QuennarControl-1018", 100023, true},
                       Case{"another code", "QuennarControl-1999", 100003, false}}) {
    SCOPED_TRACE(c.what);
    auto b = started({false, true, 60000, false});
    const json err = {{"code", c.code}, {"message", "m"}, {"retryable", false}};
    fault(4, {{"status", 400}, {"contentType", "application/json"}, {"body", err.dump()}});
    auto r = drive(b->commit(0, 0, {}, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), c.want);
    if (c.ignorable) {
      EXPECT_FALSE(r.error().abort_hint());
      EXPECT_NE(r.error().kind().to_string().find("Error occured but can be avoided. Error Error while committing the snapshot "),
                std::string::npos);
      EXPECT_NE(r.error().kind().to_string().find(c.code), std::string::npos);
      EXPECT_GE(count("ignorable error in commit_snapshot"), 1u);
    } else {
      // abort_on_api_error: the hint and the context's error.
      EXPECT_TRUE(r.error().abort_hint());
      auto held = b->ctx()->fatal_err();
      ASSERT_TRUE(held);
      EXPECT_EQ(held->errcode(), 100003);
    }
  }
}

TEST_F(BackupDouble, RetriesUnavailableWithThePolicysWaits) {
  auto b = started();
  fault(4, {{"status", 503}}, 2);
  std::vector<uint64_t> waits;
  auto r = drive(b->commit(0, 0, {}, {}), &waits);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(waits, (std::vector<uint64_t>{100, 200}));
  auto ok = lines_with("api=\"restsdk::QnApi::commit_snapshot\"");
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(log_field(lines_with("status=\"ok\" seq_id").back(), "retry_count"), "2");
}

TEST_F(BackupDouble, ZeroDurationEndsAtTheFirstRetryableFailure) {
  // No policy in the parameters: the configuration's, with a budget of 0.
  json cfg = ctl("GET", "/profiles/7/12")["syncConfig"];
  cfg["apiRetryInfo"]["duration"] = 0;
  profile({{"syncConfig", cfg}});
  auto b = started({false, false, 0, false});
  fault(4, {{"status", 503}});
  auto r = drive(b->commit(0, 0, {}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(count("status=\"fail:retry-exhausted\""), 1u);
  EXPECT_EQ(count("status=\"retry\""), 0u);
}

TEST_F(BackupDouble, FatalErrorSetDuringASleepEndsTheNextAttempt) {
  auto b = started();
  const size_t stored = ctl("GET", "/snapshots/7/12").size();
  fault(4, {{"status", 503}});
  auto f = spawn(b->commit(0, 0, {}, {}));
  eventually([&] { return count("status=\"retry\"") == 1; });
  b->ctx()->set_err(error::Error(Tag::BackupWindowExpired));
  clock_.clk->advance(100ms);
  ASSERT_TRUE(eventually_ticking([&] { return f.wait_for(0s) == std::future_status::ready; },
                                 [&] { clock_.clk->advance(100ms); }));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100031);
  EXPECT_EQ(count("status=\"fail:fatal-error\""), 1u);
  EXPECT_EQ(ctl("GET", "/snapshots/7/12").size(), stored);
}

TEST_F(BackupDouble, PausedTimeIsNotCountedInTheBudget) {
  // A budget smaller than the pause: the attempt after resume still goes out.
  auto b = started({false, false, 150, false});
  fault(4, {{"status", 503}});
  b->pause();
  auto f = spawn(b->commit(0, 0, {}, {}));
  // The commit waits for the pipeline shutdown, then for resume before the first attempt.
  clock_.clk->advance(10s);
  std::this_thread::sleep_for(50ms);
  b->resume();
  auto r = [&] {
    while (f.wait_for(1ms) != std::future_status::ready) {
      if (count("status=\"retry\"") > 0) clock_.clk->advance(100ms);
    }
    return f.get();
  }();
  ASSERT_TRUE(r) << r.error().debug();
}

TEST_F(BackupDouble, BadAnswersEndInRestErrorsWithNothingStored) {
  const std::string ok_json = R"({"id":"x","name":"y"})";
  struct Case {
    const char* what;
    json action;
  };
  const size_t stored = ctl("GET", "/snapshots/7/12").size();
  const Case cases[] = {
      {"cut body", {{"status", 200}, {"contentType", "application/json"}, {"body", ok_json.substr(0, 9)}}},
      {"html 500", {{"status", 500}, {"contentType", "text/html"}, {"body", "<html>oops</html>"}}},
      {"wrong content type", {{"status", 200}, {"contentType", "text/plain"}, {"body", ok_json}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = started();
    fault(4, c.action);
    auto r = drive(b->commit(0, 0, {}, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100003);
  }
  EXPECT_EQ(ctl("GET", "/snapshots/7/12").size(), stored);
}

// ---- the backup equation

TEST_F(BackupDouble, EquationTable) {
  struct Case {
    const char* what;
    uint64_t chunk, hc_match, start_chunk, start_match, commit_chunk, hc_commit;
    bool reported;
    std::string text;  // empty: the commit goes out
  };
  const Case cases[] = {
      {"all zero", 0, 0, 0, 0, 0, 0, false, ""},
      {"balanced", 10, 4, 6, 2, 4, 6, false, ""},
      {"equation 1", 10, 3, 6, 0, 0, 0, false,
       "Backup equation error: chunk_count 10 != hc_match_count 3 + start_chunk_count 6"},
      {"equation 2", 10, 4, 6, 2, 3, 6, false,
       "Backup equation error: start_chunk_count 6 != start_match_count 2 + commit_chunk_count 3"},
      {"equation 3", 10, 4, 6, 2, 4, 5, false,
       "Backup equation error: start_match_count 2 + commit_chunk_count 4 != hc_commit_chunk_count 5"},
      {"skipped after a reported error", 10, 3, 6, 0, 0, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl("DELETE", "/log");
    auto b = started();
    auto ctx = b->ctx();
    ctx->update_stat(observe::SyncerStat::simple(Kind::chunk_count, c.chunk));
    ctx->update_stat(observe::SyncerStat::simple(Kind::hc_match_count, c.hc_match));
    ctx->update_stat(observe::SyncerStat::simple(Kind::obj_start_chunk_count, c.start_chunk));
    ctx->update_stat(observe::SyncerStat::simple(Kind::obj_start_match_count, c.start_match));
    ctx->update_stat(observe::SyncerStat::simple(Kind::obj_commit_chunk_count, c.commit_chunk));
    ctx->update_stat(observe::SyncerStat::simple(Kind::hc_commit_count, c.hc_commit));
    if (c.reported) {
      // A reported file error that is not fatal: recorded as reported only.
      (void)ctx->report_error(error::Error::unknown("one file failed"));
      ASSERT_TRUE(ctx->err_reported());
      ASSERT_FALSE(ctx->fatal_err()) << "the report made the error fatal";
    }
    auto r = drive(b->commit(0, 0, {}, {}));
    if (c.text.empty()) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(calls(4).size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), 100034);
      EXPECT_EQ(r.error().kind().to_string(), "BackupEquation Error: " + c.text);
      EXPECT_FALSE(r.error().abort_hint());
      EXPECT_EQ(calls(4).size(), 0u);
    }
  }
}

TEST_F(BackupDouble, EmptyHashCacheSlotGives100073AfterTheShutdownAndSendsNothing) {
  auto b = make();
  ASSERT_TRUE(drive(b->start()));
  auto r = drive(b->commit(0, 0, {}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100073);
  EXPECT_TRUE(b->pipeline().is_closed());
  EXPECT_EQ(calls(4).size(), 0u);
}

// A manager whose checkpoint fails with the given error.
class FailingCommitHcm : public hc::nonehc::nomanager::NoHCManager {
 public:
  explicit FailingCommitHcm(hc::error::Error e) : err_(std::move(e)) {}
  hc::Status commit() override { return infra::unexpected(err_); }

 private:
  hc::error::Error err_;
};

TEST_F(BackupDouble, HashCacheCommitFailureEndsTheCommitBeforeTheRequest) {
  struct Case {
    const char* what;
    hc::error::Error err;
    int64_t want;
    bool fatal;
  };
  const Case cases[] = {
      {"corruption", hc::error::ErrorKind::sqlite(hc::error::SqliteErr::failure(11 /* SQLITE_CORRUPT */, "malformed")),
       100105, true},
      {"other failure", hc::error::ErrorKind::unknown("disk gone"), 100024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = make();
    ASSERT_TRUE(drive(b->start()));
    ASSERT_TRUE(b->set_hc_manager(std::make_shared<FailingCommitHcm>(c.err)));
    const size_t before = calls(4).size();
    auto r = drive(b->commit(0, 0, {}, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), c.want);
    EXPECT_EQ(b->ctx()->fatal_err().has_value(), c.fatal);
    EXPECT_EQ(calls(4).size(), before);
  }
}

TEST_F(BackupDouble, FatalErrorBeforeTheCommitLeavesThePipelineRunning) {
  auto b = started();
  b->ctx()->set_job_aborted();
  auto r = drive(b->commit(0, 0, {}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100033);
  EXPECT_FALSE(b->pipeline().is_closed());
  EXPECT_EQ(calls(4).size(), 0u);
}

// ---- resync

TEST_F(BackupDouble, ResyncStageIsLoggedEscapedAndSentUnchanged) {
  auto b = started();
  const std::string stage = "Map\"Resync";
  auto r = drive(b->update_resync(stage));
  ASSERT_TRUE(r) << r.error().debug();
  auto sent = calls(5);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "PATCH");
  EXPECT_EQ(sent[0]["target"], "/control/v1/storages/7/csets/12/resync");
  EXPECT_EQ(sent[0]["body"], json({{"stage", stage}}));
  EXPECT_EQ(count(R"(stage: "Map\"Resync")"), 1u) << joined(log_.lines());
}

TEST_F(BackupDouble, NoResyncUpdateDuringACacheResync) {
  profile({{"cacheResync", true}, {"cacheAttached", true}});
  auto b = make();
  ASSERT_TRUE(drive(b->start()));
  auto r = drive(b->update_resync("Stage2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(calls(5).size(), 0u);
  EXPECT_EQ(count("Skipping update_resync as cloud cache_resync in progress"), 1u);
}

// ---- building a session

TEST_F(BackupDouble, AStageThatDoesNotStartEndsTheRefreshLoopAndReleasesTheContext) {
  script_->fail_start = pipe::pipeline::Stage::ObjStart;
  const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
  auto rec = engtest::to_session(s);
  auto p = BackupParams::new_(dbl()->ServiceHost(), 7, 12, std::move(rec), "tenant-a", 42, "fs");
  ASSERT_TRUE(p);
  auto r = drive(BackupInner::with_context(std::move(*p), rt_, table_));
  ASSERT_FALSE(r);
  // Both loops that hold the context let go: the refresh loop at once, the statistics
  // loop at its next wake-up.
  EXPECT_TRUE(eventually_ticking([&] { return count("op=\"refresh_token_loop\" status=\"exit\"") == 1; },
                                 [&] { clock_.clk->advance(1s); }));
  EXPECT_TRUE(eventually_ticking([&] { return count("op=\"stats_loop\" status=\"exit\"") == 1; },
                                 [&] { clock_.clk->advance(10s); }));
  // The stages started before the failing one end as their inputs close.
  EXPECT_TRUE(eventually_ticking([&] { return script_->running.load() == 0; }, [] {}));
  EXPECT_EQ(calls(2).size(), 0u);  // no end call: the server session is the caller's
}

}  // namespace
}  // namespace syncer::bkp::backup
