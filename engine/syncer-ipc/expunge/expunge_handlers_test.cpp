// The expunge commands through the header against the storage-service double on 127.0.0.1
// (TLS with the test CA), with a real expunge pipeline and a real SQLite hash-cache folder in
// a temporary directory. The double's request log is the evidence of what reached the service.

#include <velmar.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "c_records.h"
#include "engtest/double_ctx.h"
#include "engtest/header_driver.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/expunge/expunge.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExpungeHandlers : public engtest::DoubleCtx {
 protected:
  void SetUp() override {
    DoubleCtx::SetUp();
    char t[] = "/tmp/velmar-exph-XXXXXX";
    tmp_ = ::mkdtemp(t);
    ASSERT_EQ(new_dispatcher(2, 2, 16, &d_, 1, "expunge"), 0);
    drv_ = std::make_unique<engtest::HeaderDriver>(d_);
  }
  void TearDown() override {
    if (exp_) {
      if (!ended_) {
        auto f = drv_->submit([&](uint64_t r) { end_expunge_session(r, d_, exp_, 0); });
        Value v = settle(f);
        (void)engtest::outcome(v);
      }
      close_expunge(exp_);
    }
    drv_->stop();
    close_dispatcher(d_);
    fs::remove_all(tmp_);
    DoubleCtx::TearDown();
  }

  // A committed snapshot of these paths in the test's change set; its id.
  std::string seed(const std::vector<std::string>& paths) {
    json files = json::array();
    for (const auto& p : paths) files.push_back({{"path", p}});
    return ctl("POST", "/snapshots/7/" + std::to_string(cset_), {{"files", files}})["id"];
  }

  // Waits for the answer, moving the test clock 50 ms after each idle 5 ms so that batch hold
  // times and retry waits pass.
  Value settle(std::future<Value>& f) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (f.wait_for(5ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("no answer");
      clock_.clk->advance(50ms);
    }
    return f.get();
  }

  // An expunge session opened through the header.
  void open() {
    const json s = ctl("POST", "/sessions", {{"type", 3}, {"storageId", kStorage}, {"csetId", cset_}, {"tenantId", "t"}});
    const std::string sid = s["id"], rtok = s["refreshToken"];
    auto* p = new_expunge_params(dbl()->ServiceHost().c_str(), kStorage, cset_, "", new_session(sid.c_str(), rtok.c_str()),
                                 "t", 42, "fs");
    ASSERT_NE(p, nullptr);
    set_expunge_meta_retry_info(p, 1000, 30000, 2.0f, 5000, 0);
    auto* hc = get_sqlitehcache(tmp_.c_str());
    auto f = drv_->submit([&](uint64_t r) { new_expunge(r, d_, p, hc); });
    Value v = settle(f);
    free_expunge_params(p);
    ASSERT_EQ(engtest::outcome(v).code, 0);
    ASSERT_NE(v.expunge_ptr, nullptr);
    exp_ = v.expunge_ptr;
  }
  std::future<Value> expunge_path(const std::string& snap, const std::string& path) {
    return drv_->submit([this, snap, path](uint64_t r) { expunge(r, d_, exp_, snap.c_str(), path.c_str()); });
  }
  std::future<Value> end_session() {
    return drv_->submit([this](uint64_t r) { end_expunge_session(r, d_, exp_, 0); });
  }
  // Until that many requests were queued into the pipeline (the debug line of each submit).
  void wait_submitted(size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (count("pipe_op=\"submit\"") < n) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("never submitted");
      std::this_thread::sleep_for(1ms);
    }
    // The submit's line comes before its send: let it land in the queue.
    std::this_thread::sleep_for(20ms);
  }
  // Position of the first request of that call in the double's log.
  size_t position(int call) {
    auto log = ctl("GET", "/log");
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i]["listener"] == "service" && log[i]["call"] == call) return i;
    return SIZE_MAX;
  }
  std::shared_ptr<syncer::context::Context> context() const { return exp_->ref->context(); }

  std::string tmp_;
  ::Dispatcher* d_ = nullptr;
  std::unique_ptr<engtest::HeaderDriver> drv_;
  ::Expunge* exp_ = nullptr;
  bool ended_ = false;
};

TEST_F(ExpungeHandlers, EndWaitsForTwoConcurrentExpungesBeforeItsPatch) {
  const auto snap = seed({"/a", "/b", "/c"});
  open();
  auto a = expunge_path(snap, "/a");
  auto b = expunge_path(snap, "/b");
  wait_submitted(2);
  // The clock stands still, so the two requests are held in their batch: the end must wait.
  auto end = end_session();
  EXPECT_EQ(end.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(count("Waiting for pending expunge requests..."), 1u);
  EXPECT_TRUE(calls(2).empty());

  Value va = settle(a), vb = settle(b), ve = settle(end);
  ended_ = true;
  EXPECT_EQ(engtest::outcome(va).code, 0);
  EXPECT_EQ(engtest::outcome(vb).code, 0);
  EXPECT_EQ(engtest::outcome(ve).code, 0);
  ASSERT_EQ(calls(2).size(), 1u);
  EXPECT_LT(position(20), position(2));
  EXPECT_EQ(count("Request end"), 2u);
  EXPECT_EQ(count("Session Started"), 1u);
  EXPECT_TRUE(context()->session().session_ended());
  // Only the third path is left in the snapshot.
  auto snaps = ctl("GET", "/snapshots/7/" + std::to_string(cset_));
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["expunged"].size(), 2u);
}

TEST_F(ExpungeHandlers, FailedEndStillMarksEndedAndLogsTheStatistics) {
  open();
  fault(2, {{"status", 400},
            {"contentType", "application/json"},
            {"body", json{{"code", "QuennarSession-9"}, {"message", "no"}, {"retryable", false}}.dump()}});
  auto end = end_session();
  Value v = settle(end);
  ended_ = true;
  const auto o = engtest::outcome(v);
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.text.find("QuennarSession-9"), std::string::npos) << o.text;
  EXPECT_TRUE(context()->session().session_ended());
  EXPECT_EQ(count("Done shutting down ExpungePipeline."), 1u);
  EXPECT_GE(count("op=\"expunge_end\""), 1u);

  // The queue is closed now: an expunge is answered 100028 without reaching the service.
  const auto snap = seed({"/a"});
  auto late = expunge_path(snap, "/a");
  Value lv = settle(late);
  const auto lo = engtest::outcome(lv);
  EXPECT_EQ(lo.code, 100028);
  EXPECT_NE(lo.text.find("Unable to send expunge start feed to expunge start stage in ExpungePipeline."),
            std::string::npos)
      << lo.text;
  EXPECT_TRUE(calls(19).empty());
}

TEST_F(ExpungeHandlers, NonUtf8PathIsRefusedAloneWhileItsNeighbourIsExpunged) {
  const auto snap = seed({"/a", "/b"});
  open();
  auto bad = expunge_path(snap, "/bad\xff");
  auto good = expunge_path(snap, "/a");
  Value vb = settle(bad), vg = settle(good);
  const auto ob = engtest::outcome(vb);
  EXPECT_EQ(ob.code, 100035);
  EXPECT_NE(ob.text.find("UnexpectedInput Error: path contains invalid UTF-8 characters"), std::string::npos) << ob.text;
  EXPECT_EQ(engtest::outcome(vg).code, 0);
  auto starts = calls(19);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["body"]["paths"].size(), 1u);
}

TEST_F(ExpungeHandlers, FailedSessionStartLeavesNoHandle) {
  const json s = ctl("POST", "/sessions", {{"type", 3}, {"storageId", kStorage}, {"csetId", cset_}, {"tenantId", "t"}});
  const std::string sid = s["id"];
  auto* p = new_expunge_params(dbl()->ServiceHost().c_str(), kStorage, cset_, "", new_session(sid.c_str(), "wrong"),
                               "t", 42, "fs");
  ASSERT_NE(p, nullptr);
  set_expunge_meta_retry_info(p, 10, 100, 2.0f, 200, 0);
  auto* hc = get_sqlitehcache(tmp_.c_str());
  auto f = drv_->submit([&](uint64_t r) { new_expunge(r, d_, p, hc); });
  Value v = settle(f);
  free_expunge_params(p);
  EXPECT_NE(engtest::outcome(v).code, 0);
  EXPECT_EQ(v.expunge_ptr, nullptr);
  EXPECT_EQ(count("Session Started"), 0u);
}

}  // namespace
