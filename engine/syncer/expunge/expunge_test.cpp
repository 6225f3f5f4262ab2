// The expunge pipeline against the storage-service double, with a real SQLite hash cache in a
// temporary folder: batching, the answers of every request, the hash-cache removal of the
// newest versions, the failures of each stage, and the pipeline's shutdown.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engtest/double_ctx.h"
#include "engtest/double_session.h"
#include "engtest/forwarding_hcm.h"
#include "hc/hc.h"
#include "hc/sqlitehc/manager.h"
#include "qnspec/sync_config.h"
#include "syncer/expunge/expunge.h"
#include "syncer/expunge/expungepipeline.h"
#include "syncer/stats.h"

namespace {

namespace fs = std::filesystem;
using syncer::expunge::ExpungeParams;
using syncer::expunge::expunge::Expunge;
using syncer::expunge::expunge::ExpungeContext;
using syncer::expunge::expunge::ExpungeResult;
using syncer::expunge::expungepipeline::ExpungePipeline;

// A real manager whose two removals are recorded, and whose per-file removal can be made to fail.
class WatchedHcm : public engtest::ForwardingHcm {
 public:
  explicit WatchedHcm(hc::SharedManager inner) : ForwardingHcm(std::move(inner)) {}

  hc::Async<infra::Unit> remove_hcache(std::vector<std::string> paths) override {
    record(hcache_calls_, paths);
    if (fail_hcache) return failed(*fail_hcache);
    return inner_->remove_hcache(std::move(paths));
  }
  hc::Async<infra::Unit> remove_blob(std::vector<std::string> paths) override {
    record(blob_calls_, paths);
    return inner_->remove_blob(std::move(paths));
  }

  std::optional<hc::error::Error> fail_hcache;
  std::vector<std::vector<std::string>> hcache_calls() {
    std::lock_guard lk(mu_);
    return hcache_calls_;
  }
  std::vector<std::vector<std::string>> blob_calls() {
    std::lock_guard lk(mu_);
    return blob_calls_;
  }

 private:
  static hc::Async<infra::Unit> failed(hc::error::Error e) { co_return infra::unexpected(std::move(e)); }
  void record(std::vector<std::vector<std::string>>& to, const std::vector<std::string>& paths) {
    std::lock_guard lk(mu_);
    to.push_back(paths);
  }
  std::mutex mu_;
  std::vector<std::vector<std::string>> hcache_calls_, blob_calls_;
};

struct Answer {
  bool ok = false;
  int64_t code = 0;
  std::string text;
};
Answer answer_of(const ExpungeResult& r) {
  if (r) return {true, 0, ""};
  return {false, r.error().errcode(), r.error().to_string()};
}

class ExpungeTest : public engtest::DoubleCtx {
 protected:
  void SetUp() override {
    DoubleCtx::SetUp();
    char tmpl[] = "/tmp/velmar-expunge-XXXXXX";
    hc_dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // Every job ends before the test clock goes away: its workers wait on that clock.
    for (auto& j : jobs_) settle_one(j->end(0));
    jobs_.clear();
    DoubleCtx::TearDown();
    std::error_code ec;
    fs::remove_all(hc_dir_, ec);
  }

  // A committed snapshot of these paths in the test's change set; its id.
  std::string seed(const std::vector<std::string>& paths) {
    json files = json::array();
    for (const auto& p : paths) files.push_back({{"path", p}});
    return ctl("POST", "/snapshots/7/" + std::to_string(cset_), {{"files", files}})["id"];
  }
  // The paths of that snapshot not expunged (the control endpoint writes bytes as hex).
  std::vector<std::string> files_of(const std::string& snap) {
    std::vector<std::string> out;
    for (auto& s : ctl("GET", "/snapshots/7/" + std::to_string(cset_))) {
      if (s["id"] != snap) continue;
      for (auto& f : s["files"]) {
        const std::string hex = f["path"]["hex"];
        bool gone = false;
        for (auto& x : s["expunged"]) gone = gone || x == hex;
        if (gone) continue;
        std::string path;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) path.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(path);
      }
    }
    return out;
  }

  qnspec::session::Session expunge_session() {
    const json s = ctl("POST", "/sessions", {{"type", 3}, {"storageId", kStorage}, {"csetId", cset_}, {"tenantId", "t"}});
    return engtest::to_session(s);
  }
  // An expunge context with the built-in sync configuration installed, changed by `tweak`. The
  // parameters' service policy waits 1000 ms first within a 5000 ms budget unless
  // `config_policy` leaves the configuration's in force.
  std::shared_ptr<syncer::context::Context> expunge_ctx(
      std::function<void(qnspec::cset::GetSyncConfigRsp&)> tweak = {}, bool config_policy = false) {
    auto p = ExpungeParams::new_(dbl()->ServiceHost(), kStorage, cset_, "snap", expunge_session(), "t", 42, "fs");
    if (!p) throw std::runtime_error(p.error().debug());
    if (!config_policy) p->meta_retry_info = {1000, 30000, 2.0f, 5000, 0};
    auto ctx = make(syncer::context::TaskParams{std::move(*p)});
    auto cfg = qnspec::cset::GetSyncConfigRsp::default_config();
    if (tweak) tweak(cfg);
    auto set = ctx->set_sync_config(std::move(cfg));
    if (!set) throw std::runtime_error(set.error().debug());
    return ctx;
  }
  // A real SQLite cache holding a per-file cache and a registry entry for each path.
  std::shared_ptr<WatchedHcm> hcache(const std::vector<std::string>& paths) {
    auto m = hc::sqlitehc::manager::SqliteHCManager::create(hc_dir_ + "/hc" + std::to_string(++hc_roots_),
                                                           std::make_shared<const infra::runtime::SpannedRuntime>(rt_));
    if (!m) throw std::runtime_error(m.error().debug());
    auto w = std::make_shared<WatchedHcm>(hc::SharedManager(std::move(*m)));
    for (const auto& p : paths) {
      auto h = infra::testing::block_on(rt_, w->create(p));
      if (!h) throw std::runtime_error(h.error().debug());
      auto added = infra::testing::block_on(rt_, (*h)->add({hc::OffsetEntry{0, "sum-" + p, "blk", false}}, false));
      if (!added) throw std::runtime_error(added.error().debug());
      auto blob = infra::testing::block_on(rt_, w->add_blob({hc::FileEntry{p, "sum-" + p, "blk", false}}, true));
      if (!blob) throw std::runtime_error(blob.error().debug());
    }
    return w;
  }
  // Whether the path is still in the registry and in its per-file cache.
  std::pair<bool, bool> cached(const std::shared_ptr<WatchedHcm>& w, const std::string& p) {
    auto b = infra::testing::block_on(rt_, w->check({hc::FileEntry{p, "sum-" + p, "blk", false}}));
    auto h = infra::testing::block_on(rt_, w->open(p));
    hc::BlockCheckRequest req;
    req[0] = "sum-" + p;
    auto a = infra::testing::block_on(rt_, (*h)->check(req));
    return {b && b->at(p).first, a && a->at(0).hit};
  }

  std::shared_ptr<Expunge> job(std::shared_ptr<syncer::context::Context> ctx, hc::SharedManager hcm) {
    auto j = Expunge::with_context(std::move(ctx), std::move(hcm));
    jobs_.push_back(j);
    return j;
  }
  // Ends the job now (tests that make several).
  void end_job(const std::shared_ptr<Expunge>& j) {
    auto ended = settle_one(j->end(0));
    EXPECT_TRUE(ended) << ended.error().debug();
    std::erase(jobs_, j);
  }

  // Waits for every answer, moving the test clock 50 ms after each idle 5 ms: batch hold
  // times and retry waits pass, while requests queued together still meet in one batch.
  template <class T>
  void settle(std::vector<std::future<T>>& fs) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (auto& f : fs)
      while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("no answer");
        clock_.clk->advance(std::chrono::milliseconds(50));
      }
  }
  void settle_void(boost::asio::awaitable<void> aw) {
    settle_one([](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
      co_await std::move(a);
      co_return true;
    }(std::move(aw)));
  }
  template <class T>
  T settle_one(boost::asio::awaitable<T> aw) {
    std::vector<std::future<T>> fs;
    fs.push_back(spawn(std::move(aw)));
    settle(fs);
    return fs[0].get();
  }
  // One expunge per (snapshot, path), all begun before the clock moves; the answers in order.
  std::vector<Answer> expunge_all(const std::shared_ptr<Expunge>& j,
                                  const std::vector<std::pair<std::string, std::string>>& reqs) {
    std::vector<std::future<ExpungeResult>> fs;
    for (const auto& [snap, path] : reqs) fs.push_back(spawn(j->expunge(snap, path)));
    wait_submitted(j, reqs.size());
    settle(fs);
    std::vector<Answer> out;
    for (auto& f : fs) out.push_back(answer_of(f.get()));
    return out;
  }
  // Until that many requests were queued (the debug line of each submit).
  void wait_submitted(const std::shared_ptr<Expunge>&, size_t n) {
    while (count("pipe_op=\"submit\"") < submitted_ + n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    submitted_ += n;
    // The last submit's line comes before its send: let it land in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  template <class F>
  void wait_until(F cond) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("condition never held");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The same, moving the clock as settle() does.
  template <class F>
  void wait_ticking(F cond) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("condition never held");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock_.clk->advance(std::chrono::milliseconds(50));
    }
  }
  std::vector<uint64_t> batch_sizes(const std::string& marker, const std::string& field) {
    std::vector<uint64_t> out;
    for (auto& l : lines_with(marker)) {
      auto v = engtest::log_field(l, field);
      if (!v.empty()) out.push_back(std::stoull(v));
    }
    return out;
  }
  void json_fault(int call, const json& body, int status = 200) {
    fault(call, {{"status", status}, {"contentType", "application/json"}, {"body", body.dump()}});
  }

  std::string hc_dir_;
  int hc_roots_ = 0;
  std::vector<std::shared_ptr<Expunge>> jobs_;
  size_t submitted_ = 0;
};

TEST_F(ExpungeTest, FourHundredFiftyPathsFormBatchesOf200200And50) {
  auto snap = ctl("POST", "/snapshots/7/" + std::to_string(cset_), {{"generate", {{"count", 450}, {"prefix", "/g"}}}})["id"]
                  .get<std::string>();
  auto ctx = expunge_ctx();
  auto j = job(ctx, hcache({}));
  std::vector<std::future<ExpungeResult>> fs;
  for (int i = 0; i < 450; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/g/f%07d", i);
    fs.push_back(spawn(j->expunge(snap, name)));
  }
  // The clock stands still: two full batches go out, the last 50 wait for the hold time.
  auto& st = ctx->stats();
  auto answered = [&fs] {
    size_t n = 0;
    for (auto& f : fs) n += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return n;
  };
  wait_until([&] { return answered() == 400; });
  // Every request has started; the real-time pause lets the last ones reach the batcher before
  // the clock moves, so the hold time closes one batch of 50 and not a straggler's own.
  wait_until([&] { return st.expunge_path_count.load() == 450; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answered(), 400u);
  EXPECT_EQ(st.stage_expunge_start_in_count.load(), 2u);
  EXPECT_EQ(st.stage_expunge_commit_out_count.load(), 2u);
  // Move the clock only until the last start batch begins, then let it hand all 50 to the
  // commit stage before the clock moves again: a clock moved while they trickle over would
  // close the commit stage's hold early and split them.
  for (int i = 0; i < 2000 && st.stage_expunge_start_in_count.load() < 3; ++i) {
    clock_.clk->advance(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  wait_until([&] { return st.stage_expunge_start_out_count.load() == 3; });
  settle(fs);
  for (auto& f : fs) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().debug();
  }
  EXPECT_EQ(batch_sizes("status=\"start\"", "expunge_start_batch_count"), (std::vector<uint64_t>{200, 200, 50}));
  EXPECT_EQ(batch_sizes("Starting expunge commit REST call.", "expunge_commit_batch_count"),
            (std::vector<uint64_t>{200, 200, 50}));
  EXPECT_EQ(calls(19).size(), 3u);
  EXPECT_EQ(calls(20).size(), 3u);
  EXPECT_TRUE(files_of(snap).empty());
  EXPECT_EQ(st.expunge_path_count.load(), 450u);
}

TEST_F(ExpungeTest, OnlyTheNewestVersionsLeaveTheHashCache) {
  const auto s1 = seed({"/a", "/b", "/c", "/d"});
  const auto s2 = seed({"/a", "/b", "/d"});
  auto hcm = hcache({"/a", "/b", "/c", "/d"});
  auto j = job(expunge_ctx(), hcm);
  // /a of s1 is older than s2's; /b of s2 is the newest.
  auto got = expunge_all(j, {{s1, "/a"}, {s2, "/b"}});
  ASSERT_TRUE(got[0].ok) << got[0].text;
  ASSERT_TRUE(got[1].ok) << got[1].text;
  using Calls = std::vector<std::vector<std::string>>;
  EXPECT_EQ(hcm->hcache_calls(), (Calls{{"/b"}}));
  EXPECT_EQ(hcm->blob_calls(), (Calls{{"/b"}}));
  EXPECT_EQ(cached(hcm, "/b"), std::make_pair(false, false));
  for (auto p : {"/a", "/c", "/d"}) EXPECT_EQ(cached(hcm, p), std::make_pair(true, true)) << p;
  EXPECT_EQ(files_of(s1), (std::vector<std::string>{"/b", "/c", "/d"}));
  EXPECT_EQ(files_of(s2), (std::vector<std::string>{"/a", "/d"}));

  // An older version only: both removals still run, with nothing to remove.
  auto older = expunge_all(j, {{s1, "/d"}});
  EXPECT_TRUE(older[0].ok) << older[0].text;
  EXPECT_EQ(hcm->hcache_calls(), (Calls{{"/b"}, {}}));
  EXPECT_EQ(hcm->blob_calls(), (Calls{{"/b"}, {}}));
  EXPECT_EQ(cached(hcm, "/d"), std::make_pair(true, true));
  // With s2's /b gone, s1's is the newest one left.
  auto now_newest = expunge_all(j, {{s1, "/b"}});
  EXPECT_TRUE(now_newest[0].ok) << now_newest[0].text;
  EXPECT_EQ(hcm->hcache_calls().back(), std::vector<std::string>{"/b"});
}

TEST_F(ExpungeTest, ServiceFailuresReachTheRightRequesters) {
  struct Case {
    const char* name;
    int call;  // the faulted call, 0 for none
    json fault_body;
    int status;
    bool unknown_snapshot;       // the second request names an unknown snapshot, else a missing path
    std::vector<int64_t> codes;  // answers of the two requests; 0 is success
    std::vector<std::string> texts;
    bool a_expunged;
  };
  const json refused = {{"code", "QuennarData-1234"}, {"message", "m"}, {"retryable", false}};
  const json not_found = {{"code", "QuennarData-1019"}, {"message", "m"}, {"retryable", false}};
  const std::string start_stage = "QuennarResponseError Error Error recvd in processing batch for \"ExpungeStartStage\"";
  const std::string commit_stage = "QuennarResponseError Error Error recvd in processing batch for \"ExpungeCommitStage\"";
  const std::vector<Case> cases = {
      {"missing path: that requester only", 0, nullptr, 0, false, {0, 100044}, {"", "No such path exist \"/gone\""},
       true},
      {"unknown snapshot: the whole batch", 0, nullptr, 0, true, {100075, 100075},
       {"Snapshot Id not found", "Snapshot Id not found"}, false},
      {"start call refused", 19, refused, 400, false, {100029, 100029}, {start_stage, start_stage}, false},
      {"commit call refused", 20, refused, 400, false, {100029, 100044}, {commit_stage, "No such path"}, false},
      {"commit: snapshot not found", 20, not_found, 404, false, {100075, 100044}, {"Snapshot Id not found", ""},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_cset();
    const auto s1 = seed({"/a"});
    if (c.call) json_fault(c.call, c.fault_body, c.status);
    auto j = job(expunge_ctx(), hcache({}));
    auto got = expunge_all(j, {{s1, "/a"}, {c.unknown_snapshot ? "nope" : s1, c.unknown_snapshot ? "/a" : "/gone"}});
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].code, c.codes[i]) << got[i].text;
      EXPECT_NE(got[i].text.find(c.texts[i]), std::string::npos) << got[i].text;
    }
    if (c.call && c.status == 400) {
      EXPECT_NE(got[0].text.find("QuennarData-1234"), std::string::npos) << got[0].text;
    }
    // A failed commit leaves the start done and the path in place.
    EXPECT_EQ(files_of(s1).empty(), c.a_expunged);
    end_job(j);
    ctl("POST", "/reset");
  }
}

TEST_F(ExpungeTest, HashCacheFailureKeepsTheNewestVersionsFromTheCommit) {
  struct Case {
    const char* name;
    hc::error::Error err;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"other failure", hc::error::ErrorKind::unknown("disk gone"), 100024},
      {"corruption", hc::error::ErrorKind::sqlite(hc::error::SqliteErr::failure(11, "database disk image is malformed")),
       100105},
  };
  size_t hc_errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_cset();
    const auto s1 = seed({"/a", "/b"});
    const auto s2 = seed({"/b"});
    auto hcm = hcache({"/a"});
    hcm->fail_hcache = c.err;
    auto j = job(expunge_ctx(), hcm);
    // /a of s1 is the newest version; /b of s1 is not.
    auto got = expunge_all(j, {{s1, "/a"}, {s1, "/b"}});
    EXPECT_EQ(got[0].code, c.code) << got[0].text;
    EXPECT_TRUE(got[1].ok) << got[1].text;
    EXPECT_TRUE(hcm->blob_calls().empty());
    EXPECT_EQ(files_of(s1), std::vector<std::string>{"/a"});
    EXPECT_EQ(files_of(s2), std::vector<std::string>{"/b"});
    EXPECT_EQ(count("HCM (remove_hcache) error reason: ") - hc_errors, 1u);
    hc_errors = count("HCM (remove_hcache) error reason: ");
    end_job(j);
  }
}

TEST_F(ExpungeTest, ScriptedRepliesAreTakenPathByPath) {
  const auto start_item = [](const std::string& path, const std::string& snap, bool ok) {
    return json{{"cookie", "c-" + path}, {"error", nullptr}, {"latest", false}, {"path", path}, {"snapshotID", snap},
                {"success", ok}};
  };
  const auto commit_item = [](const std::string& path, const std::string& snap, bool ok) {
    return json{{"path", path}, {"snapshotID", snap}, {"success", ok}};
  };
  struct Case {
    const char* name;
    json start;   // null: the double's own answer
    json commit;  // null: the double's own answer
    std::vector<int64_t> codes;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"fewer start results than paths", json{{"paths", {start_item("/a", "S", true)}}},
       json{{"paths", {commit_item("/a", "S", true)}}}, {0, 100029},
       {"", "Error recvd in processing batch for \"ExpungeStartStage\". Error: Error { kind: Unknown error Unhandled items in ExpungeBatch"}},
      {"a path twice in the start results", json{{"paths", {start_item("/a", "S", true), start_item("/a", "S", false),
                                                            start_item("/b", "S", true)}}},
       json{{"paths", {commit_item("/a", "S", true), commit_item("/b", "S", true)}}}, {0, 0}, {"", ""}},
      {"commit refuses one path", nullptr, json{{"paths", {commit_item("/a", "S", true), commit_item("/b", "S", false)}}},
       {0, 100029}, {"", "QuennarResponseError Error Error recvd in QN call for expungeDeleteCommits."}},
      {"fewer commit results", nullptr, json{{"paths", {commit_item("/b", "S", true)}}}, {100029, 0},
       {"Error recvd in processing batch for \"ExpungeCommitStage\". Error: Error { kind: Unknown error Unhandled items in ExpungeBatch", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_cset();
    const auto s = seed({"/a", "/b"});
    auto fix = [&s](json body) {
      for (auto& p : body["paths"]) p["snapshotID"] = s;
      return body;
    };
    if (!c.start.is_null()) json_fault(19, fix(c.start));
    if (!c.commit.is_null()) json_fault(20, fix(c.commit));
    // The start stage hands its results to the commit stage one by one; a long hold keeps
    // both in the one commit call the scripted answer is for, however slowly they come.
    auto j = job(expunge_ctx([](auto& cfg) { cfg.batching_boundaries.max_exp_del_commit_wait = 5000; }), hcache({}));
    auto got = expunge_all(j, {{s, "/a"}, {s, "/b"}});
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].code, c.codes[i]) << got[i].text;
      EXPECT_NE(got[i].text.find(c.texts[i]), std::string::npos) << got[i].text;
    }
    end_job(j);
    ctl("POST", "/reset");
  }
  EXPECT_EQ(count("Expunge Context and Oneshot channel not found."), 1u);
  EXPECT_EQ(count("Unhandled items in ExpungeBatch."), 2u);
}

TEST_F(ExpungeTest, DuplicatesAndNonUtf8PathsAreAnsweredAlone) {
  const auto s1 = seed({"/a", "/b"});
  const auto s2 = seed({"/a"});
  auto j = job(expunge_ctx(), hcache({}));
  // The first request is queued before the others, which may arrive in any order; all of
  // them meet in one batch while the clock stands still.
  std::vector<std::future<ExpungeResult>> fs;
  fs.push_back(spawn(j->expunge(s1, "/a")));
  wait_submitted(j, 1);
  for (auto [snap, path] : std::vector<std::pair<std::string, std::string>>{
           {s1, "/a//"}, {s2, "/a"}, {s1, "/bad\xff"}, {s1, "/b"}})
    fs.push_back(spawn(j->expunge(snap, path)));
  wait_submitted(j, 4);
  settle(fs);
  std::vector<Answer> got;
  for (auto& f : fs) got.push_back(answer_of(f.get()));
  EXPECT_TRUE(got[0].ok) << got[0].text;
  EXPECT_EQ(got[1].code, 100035);
  EXPECT_EQ(got[1].text, "UnexpectedInput Error: Duplicate request as (\"/a//\", \"" + s1 +
                             "\"). Failed to add request to upload map.");
  EXPECT_TRUE(got[2].ok) << got[2].text;
  EXPECT_EQ(got[3].code, 100035);
  EXPECT_EQ(got[3].text, "UnexpectedInput Error: path contains invalid UTF-8 characters");
  EXPECT_TRUE(got[4].ok) << got[4].text;
  // One start call without the refused paths.
  auto starts = calls(19);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["body"]["paths"].size(), 3u);
  EXPECT_EQ(count("Key already exists."), 1u);
}

TEST_F(ExpungeTest, ShutdownWithoutRequestsAndSubmitAfterShutdown) {
  auto ctx = expunge_ctx();
  auto j = Expunge::with_context(ctx, hcache({}));
  auto ended = settle_one(j->end(0));
  EXPECT_TRUE(ended) << ended.error().debug();
  EXPECT_EQ(count("Shutting down worker thread. Pipeline closed."), 1u);
  EXPECT_EQ(count("op=\"worker\" status=\"close\""), 2u);
  EXPECT_EQ(count("Done shutting down ExpungePipeline."), 1u);
  EXPECT_EQ(count("ok pipe_op=\"expunge shutdown\""), 1u);
  EXPECT_TRUE(calls(19).empty());
  EXPECT_EQ(calls(2).size(), 1u);

  auto late = settle_one(j->expunge("snap", "/a"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().errcode(), 100028);
  EXPECT_NE(late.error().to_string().find(
                "Unable to send expunge start feed to expunge start stage in ExpungePipeline. Send Error "
                "Reason:channel closed"),
            std::string::npos);
  EXPECT_EQ(j->requests().get_count(), 0);
}

TEST_F(ExpungeTest, TwoStartBatchesMeetInOneCommitBatch) {
  const auto s = seed({"/a", "/b", "/c", "/d"});
  auto ctx = expunge_ctx([](auto& cfg) { cfg.batching_boundaries.max_exp_del_start_batch = 2; });
  auto j = job(ctx, hcache({}));
  std::vector<std::future<ExpungeResult>> fs;
  for (auto p : {"/a", "/b", "/c", "/d"}) fs.push_back(spawn(j->expunge(s, p)));
  // Both start batches fill by count; their paths then wait together for the commit hold time.
  wait_until([&] { return ctx->stats().stage_expunge_start_out_count.load() == 2; });
  EXPECT_TRUE(calls(20).empty());
  settle(fs);
  for (auto& f : fs) EXPECT_TRUE(f.get());
  auto commits = calls(20);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["body"]["paths"].size(), 4u);
  EXPECT_EQ(calls(19).size(), 2u);
}

TEST_F(ExpungeTest, ARequesterThatLeftIsLoggedAndStillCounted) {
  auto ctx = expunge_ctx();
  const auto s = seed({"/a"});
  auto pipeline = ExpungePipeline::new_(ctx, hcache({}));
  waitg::waitgroup::WaitGroup wg;
  {
    auto [tx, rx] = infra::sync::oneshot::channel<ExpungeResult>();
    ExpungeContext reply(wg.add_work(), std::move(tx));
    settle_void(pipeline->submit("/a", s, std::move(reply)));
  }  // the receiver is gone before any answer
  wait_ticking([&] { return count("Unable to send success on OneShot channel: Send error: Ok(())") == 1; });
  EXPECT_EQ(wg.get_count(), 0);
  settle_void(pipeline->shutdown());
  EXPECT_TRUE(files_of(s).empty());  // the expunge itself went through
}

TEST_F(ExpungeTest, NoRetryBudgetFailsTheBatchAtTheFirstRetryableFailure) {
  const auto s = seed({"/a", "/b"});
  fault(19, {{"status", 503}}, 5);
  // The parameters set no policy: the configuration's, with no budget, holds.
  auto j = job(expunge_ctx([](auto& cfg) { cfg.qn_retry_info.duration = 0; }, true), hcache({}));
  auto got = expunge_all(j, {{s, "/a"}, {s, "/b"}});
  for (auto& g : got) {
    EXPECT_EQ(g.code, 100029) << g.text;
    EXPECT_NE(g.text.find("ExpungeStartStage"), std::string::npos) << g.text;
  }
  EXPECT_EQ(count("status=\"fail:retry-exhausted\""), 1u);
  EXPECT_EQ(count("status=\"retry\""), 0u);
}

TEST_F(ExpungeTest, APausedOperationSendsNothingUntilResumed) {
  const auto s = seed({"/a"});
  auto ctx = expunge_ctx();
  auto j = job(ctx, hcache({}));
  ctx->pause();
  std::vector<std::future<ExpungeResult>> fs;
  fs.push_back(spawn(j->expunge(s, "/a")));
  // Hold times pass, the batch forms, and its call waits at the pause gate.
  for (int i = 0; i < 10; ++i) {
    clock_.clk->advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  wait_until([&] { return ctx->stats().stage_expunge_start_in_count.load() == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(calls(19).empty());
  EXPECT_EQ(fs[0].wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ctx->resume();
  settle(fs);
  EXPECT_TRUE(fs[0].get());
  EXPECT_EQ(calls(19).size(), 1u);
}

}  // namespace
