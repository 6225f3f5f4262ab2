// The backup session commands through the header, answered by their handlers against the
// local storage-service double over TLS on 127.0.0.1, with the loopback stages in place of
// the pipeline's stages and the test clock for the session's waits.

#include <velmar.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "c_records.h"
#include "engtest/loopback_stages.h"
#include "hc/nonehc/nonehc.h"
#include "infra/test_util.h"
#include "storage_double.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/context/context.h"
#include "syncer/context/context_impl.h"
#include "syncer/context/session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using syncer::bkp::backup::BackupInner;
using Tag = syncer::error::ErrorKind::Tag;
using infra::testing::eventually;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

class SessionHandlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velmar-handlers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    dbl_ = new doubles::StorageDouble((dir_ / "d").string(), 0, {"--ca-dir", (dir_ / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", dbl_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dbl_;
    fs::remove_all(dir_);
  }
  void SetUp() override {
    ctl("POST", "/reset");
    syncer::bkp::backup::install_stage_table(std::make_shared<syncer::bkp::pipe::pipeline::StageTable>(
        engtest::loopback_stage_table(script_)));
    ASSERT_EQ(new_dispatcher(2, 2, 16, &d_, 1, "backup"), 0);
  }
  void TearDown() override {
    EXPECT_EQ(ctl("GET", "/violations"), json::array());
    std::weak_ptr<syncer::context::Context> ctx;
    if (bkp_) {
      auto b = inner();
      ctx = b->ctx();
      ctx.lock()->session().set_session_ended();
      abort_backup(99, d_, bkp_);
      (void)next();
      b.reset();
      close_backup(bkp_);
    }
    shutdown_dispatcher(d_);
    Value v{};
    while (get_response(d_, &v) == 0 && !v.dispatcher_shutdown) v = Value{};
    close_dispatcher(d_);
    for (int i = 0; i < 3; ++i) clock_.clk->advance(121s);
    eventually([&] { return ctx.expired(); });
    EXPECT_TRUE(ctx.expired());
    syncer::bkp::backup::install_stage_table(nullptr);
  }

  static json ctl(const std::string& method, const std::string& path, const json& body = json()) {
    auto r = dbl_->Control(method, path, body.is_null() ? "" : body.dump());
    if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
    return json::parse(r.body);
  }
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
  Value next() {
    Value v{};
    EXPECT_EQ(get_response(d_, &v), 0);
    return v;
  }
  // The answer's error code, 0 for success; releases the error record.
  int64_t code_of(Value& v) {
    if (!v.err_ptr) return 0;
    const int64_t c = v.err_ptr->code;
    free_err_info(v.err_ptr);
    v.err_ptr = nullptr;
    return c;
  }

  BackupParams* params() {
    const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
    const std::string sid = s["id"], rt = s["refreshToken"];
    return new_backup_params(dbl_->ServiceHost().c_str(), 7, 12, new_session(sid.c_str(), rt.c_str()), "tenant-a", 42,
                             "fs");
  }
  // A session built and started through the header.
  void open_session() {
    auto* p = params();
    new_backup(1, d_, p);
    Value v = next();
    ASSERT_EQ(code_of(v), 0);
    ASSERT_NE(v.backup_ptr, nullptr);
    bkp_ = v.backup_ptr;
    start_backup(2, d_, bkp_);
    Value s = next();
    ASSERT_EQ(code_of(s), 0);
    ASSERT_NE(s.start_snap_ptr, nullptr);
    EXPECT_FALSE(text_of(s.start_snap_ptr->snap_id).empty());
    free_start_snapshot_info(s.start_snap_ptr);
    free_backup_params(p);
  }
  std::shared_ptr<BackupInner> inner() const { return std::dynamic_pointer_cast<BackupInner>(bkp_->ref); }

  static inline fs::path dir_;
  static inline doubles::StorageDouble* dbl_ = nullptr;
  infra::testing::ClockGuard clock_;
  infra::testing::LogCapture log_{"info"};
  std::shared_ptr<engtest::LoopbackScript> script_ = std::make_shared<engtest::LoopbackScript>();
  Dispatcher* d_ = nullptr;
  Backup* bkp_ = nullptr;
};

TEST_F(SessionHandlers, AlignmentThreeIsRefusedBeforeAnythingReachesTheService) {
  auto* p = params();
  const size_t before = ctl("GET", "/log").size();
  set_buffer_alignment(p, 3);
  new_backup(1, d_, p);
  Value v = next();
  EXPECT_EQ(v.backup_ptr, nullptr);
  EXPECT_EQ(code_of(v), 100059);
  EXPECT_EQ(ctl("GET", "/log").size(), before);
  free_backup_params(p);
}

TEST_F(SessionHandlers, CommitAnswersTheSnapshotAndEndMarksTheSessionEnded) {
  open_session();
  ASSERT_TRUE(inner()->set_hc_manager(std::make_shared<hc::nonehc::nomanager::NoHCManager>()));
  auto* tags = new_str_vec();
  add_str_to_vec(tags, "weekly");
  commit_backup(5, 60, tags, new_string_vec_map(), 3, d_, bkp_);
  Value c = next();
  ASSERT_EQ(code_of(c), 0);
  ASSERT_NE(c.commit_snap_ptr, nullptr);
  const json snaps = ctl("GET", "/snapshots/7/12");
  ASSERT_FALSE(snaps.empty());
  EXPECT_EQ(text_of(c.commit_snap_ptr->snap_id), snaps.back()["id"]);
  EXPECT_EQ(text_of(c.commit_snap_ptr->name), snaps.back()["name"]);
  free_commit_snapshot_info(c.commit_snap_ptr);

  end_session(4, d_, bkp_, 2);
  Value e = next();
  EXPECT_EQ(code_of(e), 0);
  EXPECT_TRUE(inner()->ctx()->session().session_ended());
  ASSERT_EQ(calls(2).size(), 1u);
  EXPECT_EQ(calls(2)[0]["body"], json({{"state", 2}}));
}

TEST_F(SessionHandlers, EndWhilePausedIsRefusedAndEndsAfterResume) {
  open_session();
  backup_pause(bkp_);
  end_session(3, d_, bkp_, 1);
  Value e = next();
  EXPECT_EQ(code_of(e), 100097);
  EXPECT_FALSE(inner()->ctx()->session().session_ended());
  EXPECT_EQ(calls(2).size(), 0u);
  backup_resume(bkp_);
  end_session(4, d_, bkp_, 1);
  Value f = next();
  EXPECT_EQ(code_of(f), 0);
  EXPECT_TRUE(inner()->ctx()->session().session_ended());
  EXPECT_EQ(calls(2).size(), 1u);
}

TEST_F(SessionHandlers, AnEndTheServiceRefusesStillEndsTheSessionAndLogsTheStatistics) {
  open_session();
  const json err = {{"code", "QuennarControl-1999"}, {"message", "no"}, {"retryable", false}};
  fault(2, {{"status", 400}, {"contentType", "application/json"}, {"body", err.dump()}});
  end_session(3, d_, bkp_, 1);
  Value e = next();
  EXPECT_EQ(code_of(e), 100003);
  EXPECT_TRUE(inner()->ctx()->session().session_ended());
  size_t end_stats = 0;
  for (auto& l : log_.lines())
    if (l.find("op=\"end\" stats=") != std::string::npos) ++end_stats;
  EXPECT_GE(end_stats, 1u);
}

TEST_F(SessionHandlers, AbortAlwaysSucceedsAndKeepsAnEarlierError) {
  open_session();
  auto ctx = inner()->ctx();
  ctx->set_err(syncer::error::Error(Tag::BackupWindowExpired));
  abort_backup(3, d_, bkp_);
  Value a = next();
  EXPECT_EQ(code_of(a), 0);
  EXPECT_TRUE(inner()->pipeline().is_closed());
  const auto* recorded = ctx->impl().err.get();
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->errcode(), 100031);
  BackupState* st = get_backup_state(bkp_);
  EXPECT_TRUE(st->window_expired);
  free_backup_state(st);
}

TEST_F(SessionHandlers, AccessTokenIsTheCurrentOneAndNeverLogged) {
  open_session();
  get_access_token(3, d_, bkp_);
  Value t = next();
  ASSERT_EQ(code_of(t), 0);
  const std::string first = text_of(t.buf);
  EXPECT_FALSE(first.empty());
  free_buffer(t.buf);
  // The next refresh round replaces the token; the command answers the new one.
  const size_t refreshes = calls(1).size();
  clock_.clk->advance(301s);
  eventually([&] { return calls(1).size() > refreshes; });
  eventually([&] {
    get_access_token(4, d_, bkp_);
    Value u = next();
    const std::string now = text_of(u.buf);
    free_buffer(u.buf);
    return now != first;
  });
  for (auto& l : log_.lines()) EXPECT_EQ(l.find(first), std::string::npos) << l;
}

TEST_F(SessionHandlers, RetryDurationOverridesAndZeroClears) {
  open_session();
  auto ctx = inner()->ctx();
  auto policy = [&] {
    return infra::testing::block_on(ctx->runtime(), ctx->get_qn_retry_info_with_api("restsdk::QnApi::commit_snapshot"));
  };
  const uint32_t own = policy()->duration;
  set_qn_retry_duration(3, d_, bkp_, 1234);
  Value a = next();
  EXPECT_EQ(code_of(a), 0);
  EXPECT_EQ(policy()->duration, 1234u);
  set_qn_retry_duration(4, d_, bkp_, 0);
  Value b = next();
  EXPECT_EQ(code_of(b), 0);
  EXPECT_EQ(policy()->duration, own);
}

}  // namespace
