// The attribute calls, the generation counters and the hash-cache failure handling against
// the local storage-service double (TLS with the test CA, h2 and HTTP/1.1, both codecs);
// every retry wait runs on the test clock.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engtest/double_ctx.h"
#include "hc/error.h"
#include "qnspec/endpoints.h"
#include "qnspec/snapshot.h"
#include "syncer/bkp/cset_attr.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/bkp/map_ckpt.h"
#include "syncer/bkp/snapattr.h"
#include "syncer/context/qn_call.h"

namespace syncer::bkp {
namespace {

namespace fs = std::filesystem;
using error::Error;
using Tag = error::ErrorKind::Tag;
using infra::testing::eventually;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

hc::error::Error sqlite_failure(int extended) {
  return hc::error::Error(hc::error::ErrorKind::sqlite(hc::error::SqliteErr::failure(extended, std::nullopt)));
}

// A checkpoint that only records what the handling asked of it.
class FakeCheckpoint : public map_ckpt::MapCheckpoint {
 public:
  explicit FakeCheckpoint(std::string path) : path_(std::move(path)) {}
  void set_error() override { failed = true; }
  void done_object(const std::string&, const std::string&) override {}
  std::string file_path() const override { return path_; }
  std::atomic<bool> failed{false};

 private:
  std::string path_;
};

class HcLife : public engtest::DoubleCtx {
 protected:
  void TearDown() override {
    engtest::DoubleCtx::TearDown();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }
  fs::path tmp() {
    if (tmp_.empty()) {
      char t[] = "/tmp/velmar-hclife-XXXXXX";
      tmp_ = ::mkdtemp(t);
    }
    return tmp_;
  }

  // Starts a snapshot on the double and keeps its id in the context, as the backup start does.
  void start_snapshot(const std::shared_ptr<context::Context>& ctx) {
    const qnspec::snapshot::StartSnapReq req{kStorage, cset_};
    auto r = drive(context::run_qn_call<qnspec::snapshot::StartSnapRsp>(
        ctx, qnspec::endpoints::labels::kStartSnapshot,
        [&req](const restsdk::api::QnApi& api, const qnspec::session::Session& s) {
          return context::qn_post<qnspec::snapshot::StartSnapRsp>(
              api, s, qnspec::endpoints::snapshots_url(api.client().base_url(), req.storage_id, req.cset_id), req);
        }));
    ASSERT_TRUE(r) << r.error().debug();
    ctx->set_snapshot_id(r->snapshot_id);
  }
  void set_raw(const std::shared_ptr<context::Context>& ctx, std::string name, std::string value) {
    std::vector<qnspec::cset::SetCsetAttrData> a{{std::move(name), bytes(value)}};
    auto r = drive(cset_attr::set_cset_attr(ctx, std::move(a)));
    ASSERT_TRUE(r) << r.error().debug();
  }
  std::optional<std::string> stored(const std::shared_ptr<context::Context>& ctx, std::string name) {
    auto r = drive(cset_attr::get_cset_attr(ctx, {std::move(name)}, std::string()));
    if (!r) throw std::runtime_error(r.error().debug());
    if (r->attributes.empty()) return std::nullopt;
    const auto& v = *r->attributes[0].value;
    return std::string(v.begin(), v.end());
  }
  // An Error has no empty state, which a spawned task's value needs.
  static boost::asio::awaitable<std::optional<Error>> as_optional(boost::asio::awaitable<Error> aw) {
    co_return co_await std::move(aw);
  }
  Error run_err(boost::asio::awaitable<Error> aw) { return *drive(as_optional(std::move(aw))); }
  hc::SharedManager sqlite_manager(const std::shared_ptr<context::Context>& ctx) {
    auto m = hcutils::create_hc_manager(rt_, HCacheType::sqlite(tmp().string()), cset_, *ctx);
    if (!m) throw std::runtime_error(m.error().to_string());
    return *m;
  }
  fs::path tmp_;
};

json api_error(const std::string& code) {
  return {{"code", code}, {"message", "scripted"}, {"retryable", nullptr}};
}

// ------------------------------------------------------------------ attribute calls

TEST_F(HcLife, SetThenGetOverBothProtocolsAndCodecs) {
  // Names that a URL would break: each must reach the service as one name.
  const std::vector<std::string> names = {"a,b", "x&y=1", "p/q r", "plain"};
  const std::vector<Bytes> values = {bytes("1"), {0, 255, 0xc3}, {}, bytes(std::string(3000, 'v'))};
  size_t round = 0;
  for (bool h1 : {false, true}) {
    for (bool use_json : {false, true}) {
      SCOPED_TRACE(std::string(h1 ? "http/1.1" : "h2") + (use_json ? " json" : " msgpack"));
      h1_mode_ = h1;
      auto ctx = backup_ctx(use_json);
      std::vector<qnspec::cset::SetCsetAttrData> cset;
      std::vector<qnspec::snapshot::SnapshotAttr> snap;
      for (size_t i = 0; i < names.size(); ++i) {
        cset.push_back({names[i], values[i]});
        snap.push_back({names[i], values[i]});
      }
      ASSERT_TRUE(drive(cset_attr::set_cset_attr(ctx, cset)));
      start_snapshot(ctx);
      ASSERT_TRUE(drive(snapattr::set_snapshot_attr(ctx, snap)));

      auto c = drive(cset_attr::get_cset_attr(ctx, names, std::string()));
      ASSERT_TRUE(c) << c.error().debug();
      auto s = drive(snapattr::get_snapshot_attr(ctx, names, std::string()));
      ASSERT_TRUE(s) << s.error().debug();
      ASSERT_EQ(c->attributes.size(), names.size());
      ASSERT_EQ(s->attributes.size(), names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(c->attributes[i].name, names[i]);
        EXPECT_EQ(c->attributes[i].value, values[i]);
        EXPECT_EQ(s->attributes[i].name, names[i]);
        EXPECT_EQ(s->attributes[i].value, values[i]);
      }
      EXPECT_EQ(c->next_page_token, "");
      // The "," between names stays literal; the ones inside names do not.
      const std::string target = calls(7).back()["target"];
      EXPECT_NE(target.find("?attributes=a%2Cb,x%26y%3D1,p%2Fq%20r,plain"), std::string::npos) << target;
      EXPECT_EQ(target.find("pageToken"), std::string::npos);
      ++round;
      EXPECT_EQ(count("op=\"set_cset_attr\" count=4 status=\"done\""), round);
      EXPECT_EQ(count("op=\"set_snap_attr\" attrlist=\"a,b,x&y=1,p/q r,plain\" status=\"done\""), round);
      ctl("POST", "/reset");
      fresh_cset();
    }
  }
}

TEST_F(HcLife, PagesFollowTheTokenAndATokenArrivesIntact) {
  auto ctx = backup_ctx();
  set_raw(ctx, "a", "1");
  set_raw(ctx, "b", "2");
  profile({{"pageSize", 1}});
  auto p1 = drive(cset_attr::get_cset_attr(ctx, {"a", "b"}, std::string()));
  ASSERT_TRUE(p1) << p1.error().debug();
  ASSERT_EQ(p1->attributes.size(), 1u);
  EXPECT_EQ(p1->attributes[0].name, "a");
  ASSERT_FALSE(p1->next_page_token.empty());
  auto p2 = drive(cset_attr::get_cset_attr(ctx, {"a", "b"}, p1->next_page_token));
  ASSERT_TRUE(p2) << p2.error().debug();
  ASSERT_EQ(p2->attributes.size(), 1u);
  EXPECT_EQ(p2->attributes[0].name, "b");
  EXPECT_EQ(p2->next_page_token, "");

  // A token the double does not know: its refusal quotes the token as it arrived.
  auto bad = drive(cset_attr::get_cset_attr(ctx, {"a"}, "#x y"));
  ASSERT_FALSE(bad);
  auto log = calls(7);
  EXPECT_EQ(log.back()["status"], 400);
  const std::string target = log.back()["target"];
  EXPECT_NE(target.find("&pageToken=%23x%20y"), std::string::npos) << target;
  EXPECT_NE(bad.error().to_string().find("bad page token \\\"#x y\\\""), std::string::npos) << bad.error().to_string();
}

TEST_F(HcLife, SnapshotCallsWithoutASnapshotSendNothing) {
  auto ctx = backup_ctx();
  auto g = drive(snapattr::get_snapshot_attr(ctx, {"a"}, std::string()));
  auto s = drive(snapattr::set_snapshot_attr(ctx, {{"a", bytes("1")}}));
  for (const Error& e : {g.error(), s.error()}) {
    EXPECT_EQ(e.errcode(), 100001);
    EXPECT_EQ(e.to_string(), "Unknown error snapshot_id not set");
  }
  EXPECT_TRUE(calls(9).empty());
  EXPECT_TRUE(calls(10).empty());
  EXPECT_EQ(count("op=\"qn-retry\""), 0u);
}

TEST_F(HcLife, EmptyOrEmptyListBodies) {
  auto ctx = backup_ctx();
  // An empty list goes out as an empty array and succeeds.
  ASSERT_TRUE(drive(cset_attr::set_cset_attr(ctx, {})));
  EXPECT_EQ(calls(8).back()["body"], json::array());
  // An empty 200 body is not a reply: every attempt fails on decoding it.
  fault(8, {{"status", 200}, {"body", ""}, {"contentType", "application/msgpack"}}, 100);
  auto r = drive(cset_attr::set_cset_attr(ctx, {{"a", bytes("1")}}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("failed to fill whole buffer"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(count("op=\"set_cset_attr\" count=1 status=\"done\""), 0u);
}

// The four calls on the one retry loop: each outcome of the loop, for each call.
TEST_F(HcLife, LoopOutcomesForEveryCall) {
  enum class Row { UnavailableThenOk, BudgetUsed, BadRequest, FatalHeld, Paused, AbortOnApiError };
  struct CallCase {
    const char* api;
    int call;
    std::function<boost::asio::awaitable<infra::Expected<infra::Unit, Error>>(std::shared_ptr<context::Context>)> run;
  };
  auto unit = [](auto aw) -> boost::asio::awaitable<infra::Expected<infra::Unit, Error>> {
    auto r = co_await std::move(aw);
    if (!r) co_return infra::unexpected(std::move(r).error());
    co_return infra::Unit{};
  };
  const std::vector<CallCase> call_cases = {
      {"set_cset_attr", 8, [](auto ctx) { return cset_attr::set_cset_attr(ctx, {{"n", {1}}}); }},
      {"get_cset_attr", 7, [unit](auto ctx) { return unit(cset_attr::get_cset_attr(ctx, {"n"}, std::string())); }},
      {"set_snapshot_attr", 10, [](auto ctx) { return snapattr::set_snapshot_attr(ctx, {{"n", {1}}}); }},
      {"get_snapshot_attr", 9,
       [unit](auto ctx) { return unit(snapattr::get_snapshot_attr(ctx, {"n"}, std::string())); }},
  };
  for (const auto& cc : call_cases) {
    for (Row row : {Row::UnavailableThenOk, Row::BudgetUsed, Row::BadRequest, Row::FatalHeld, Row::Paused,
                    Row::AbortOnApiError}) {
      SCOPED_TRACE(std::string(cc.api) + " row " + std::to_string(static_cast<int>(row)));
      ctl("POST", "/reset");
      fresh_cset();
      auto ctx = backup_ctx(false, [&](BackupParams& p) { p.abort_on_api_error = row == Row::AbortOnApiError; });
      start_snapshot(ctx);
      const size_t sent_before = calls(cc.call).size();
      const std::string api = "api=\"restsdk::QnApi::" + std::string(cc.api) + "\"";
      const size_t events_before = count(api);
      auto statuses = [&] {
        std::vector<std::string> out;
        auto lines = lines_with(api);
        for (size_t i = events_before; i < lines.size(); ++i) out.push_back(engtest::log_field(lines[i], "status"));
        return out;
      };
      switch (row) {
        case Row::UnavailableThenOk: {
          fault(cc.call, {{"status", 503}});
          auto r = drive(cc.run(ctx));
          EXPECT_TRUE(r) << r.error().debug();
          EXPECT_EQ(statuses(), (std::vector<std::string>{"init", "resume", "retry", "resume", "ok"}));
          EXPECT_EQ(calls(cc.call).size(), sent_before + 1);  // the fault's answer is not logged
          break;
        }
        case Row::BudgetUsed: {
          fault(cc.call, {{"status", 503}}, 100);
          auto r = drive(cc.run(ctx));
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().tag(), Tag::QuennarServiceUnavailable);
          // Waits of 1000, 2000 and 4000 ms against a budget of 5000.
          auto st = statuses();
          EXPECT_EQ(st.back(), "fail:retry-exhausted");
          EXPECT_EQ(std::count(st.begin(), st.end(), "retry"), 3);
          break;
        }
        case Row::BadRequest: {
          fault(cc.call, {{"status", 400}, {"body", api_error("QuennarControl-1001").dump()},
                          {"contentType", "application/json"}});
          auto r = drive(cc.run(ctx));
          ASSERT_FALSE(r);
          EXPECT_EQ(statuses(), (std::vector<std::string>{"init", "resume", "fail:non-retryable"}));
          EXPECT_FALSE(ctx->fatal_err());
          break;
        }
        case Row::FatalHeld: {
          ctx->set_err(Error::unknown("held"));
          auto r = drive(cc.run(ctx));
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().to_string(), "Unknown error held");
          EXPECT_EQ(statuses(), (std::vector<std::string>{"init", "resume", "fail:fatal-error"}));
          EXPECT_EQ(calls(cc.call).size(), sent_before);
          break;
        }
        case Row::Paused: {
          ctx->pause();
          auto f = spawn(cc.run(ctx));
          eventually([&] { return statuses().size() == 1; });  // "init", then the wait for resume
          EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
          EXPECT_EQ(calls(cc.call).size(), sent_before);
          ctx->resume();
          auto r = f.get();
          EXPECT_TRUE(r) << r.error().debug();
          EXPECT_EQ(statuses(), (std::vector<std::string>{"init", "resume", "ok"}));
          break;
        }
        case Row::AbortOnApiError: {
          fault(cc.call, {{"status", 400}, {"body", api_error("QuennarControl-1001").dump()},
                          {"contentType", "application/json"}});
          auto r = drive(cc.run(ctx));
          ASSERT_FALSE(r);
          auto held = ctx->fatal_err();
          ASSERT_TRUE(held);
          EXPECT_TRUE(held->abort_hint());
          EXPECT_EQ(held->to_string(), r.error().to_string());
          // The next call of the operation stops before sending.
          auto again = drive(cc.run(ctx));
          ASSERT_FALSE(again);
          EXPECT_EQ(statuses().back(), "fail:fatal-error");
          break;
        }
      }
      ctx->session().set_session_ended();
    }
  }
}

// ------------------------------------------------------------------ generation counters

TEST(GenerationText, Parse) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
    const char* error;
  };
  const Case cases[] = {
      {"7", 7, nullptr},
      {"+7", 7, nullptr},
      {"007", 7, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"-1", std::nullopt, "ParseIntError { kind: InvalidDigit }"},
      {"7 ", std::nullopt, "ParseIntError { kind: InvalidDigit }"},
      {"+", std::nullopt, "ParseIntError { kind: InvalidDigit }"},
      {"", std::nullopt, "ParseIntError { kind: Empty }"},
      {"18446744073709551616", std::nullopt, "ParseIntError { kind: PosOverflow }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = hcutils::parse_generation(c.text);
    if (c.value) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(HcLife, GenerationReadErrors) {
  auto ctx = backup_ctx();
  auto none = drive(hcutils::get_quennar_generation(ctx));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  set_raw(ctx, "hc-generation", "7 ");
  auto bad = drive(hcutils::get_quennar_generation(ctx));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().errcode(), 100001);
  EXPECT_EQ(bad.error().to_string(),
            "Unknown error Attr value of hc generation is not number err=ParseIntError { kind: InvalidDigit } buf=\"7 \"");
  set_raw(ctx, "hc-generation", "\xff");
  bad = drive(hcutils::get_quennar_generation(ctx));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().rfind("Unknown error Attr value of hc generation is not a string err=", 0), 0u)
      << bad.error().to_string();
}

TEST_F(HcLife, ResyncDecisionAndIncrement) {
  struct Case {
    const char* what;
    std::optional<uint64_t> server;
    uint64_t local;
    bool map_resync;
    bool needed_sqlite;
    uint64_t after;
  };
  const Case cases[] = {
      {"no service generation", std::nullopt, 0, false, true, 1},
      {"equal", 5, 5, false, false, 6},
      {"equal in map resync", 5, 5, true, true, 6},
      {"service ahead", 9, 5, false, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl("POST", "/reset");
    fresh_cset();
    fs::remove_all(tmp());
    auto ctx = backup_ctx();
    if (c.server) set_raw(ctx, "hc-generation", std::to_string(*c.server));
    auto hcm = sqlite_manager(ctx);
    ASSERT_TRUE(hcm->set_generation(c.local));
    auto d = drive(hcutils::is_hc_resync_needed(ctx, hcm, c.map_resync));
    ASSERT_TRUE(d) << d.error().debug();
    EXPECT_EQ(d->needed, c.needed_sqlite);
    ASSERT_TRUE(drive(hcutils::increment_hc_generation(ctx, hcm, d->generation)));
    EXPECT_EQ(*hcm->generation(), c.after);
    EXPECT_EQ(stored(ctx, "hc-generation"), std::to_string(c.after));

    // Without a cache there is never anything to rebuild.
    auto none = hcutils::create_hc_manager(rt_, HCacheType::none(), cset_, *ctx);
    ASSERT_TRUE(none);
    auto dn = drive(hcutils::is_hc_resync_needed(ctx, *none, c.map_resync));
    ASSERT_TRUE(dn);
    EXPECT_FALSE(dn->needed);
  }
  EXPECT_EQ(count("server generation not present, possibly a first backup"), 1u);
}

TEST_F(HcLife, FailedServiceWriteLeavesTheLocalGeneration) {
  auto ctx = backup_ctx();
  auto hcm = sqlite_manager(ctx);
  ASSERT_TRUE(hcm->set_generation(4));
  fault(8, {{"status", 500}, {"body", api_error("QuennarControl-9").dump()}, {"contentType", "application/json"}});
  auto r = drive(hcutils::increment_hc_generation(ctx, hcm, 4));
  ASSERT_FALSE(r);
  EXPECT_EQ(*hcm->generation(), 4u);
  EXPECT_EQ(stored(ctx, "hc-generation"), std::nullopt);
}

TEST_F(HcLife, SmapRebuildFlag) {
  auto ctx = backup_ctx();
  auto absent = drive(hcutils::get_quennar_smap_rebuild_inprogress(ctx));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  for (bool v : {true, false}) {
    ASSERT_TRUE(drive(hcutils::set_quennar_smap_rebuild_inprogress(ctx, v)));
    EXPECT_EQ(stored(ctx, "smap-rebuild-inprogress"), v ? "true" : "false");
    auto got = drive(hcutils::get_quennar_smap_rebuild_inprogress(ctx));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v);
  }
  set_raw(ctx, "smap-rebuild-inprogress", "TRUE");
  auto bad = drive(hcutils::get_quennar_smap_rebuild_inprogress(ctx));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Unknown error Attr value of smap rebuild inprogress is not bool err=ParseBoolError buf=\"TRUE\"");
}

// ------------------------------------------------------------------ hash-cache failures

TEST_F(HcLife, FailureKindsAndFatal) {
  struct Case {
    const char* what;
    hc::error::Error err;
    bool fatal;
    int64_t code;
    bool raises;
  };
  const Case cases[] = {
      {"corrupt, fatal", sqlite_failure(SQLITE_CORRUPT), true, 100105, true},
      {"corrupt, not fatal", sqlite_failure(SQLITE_CORRUPT), false, 100105, true},
      {"short read", sqlite_failure(SQLITE_IOERR_SHORT_READ), true, 100105, true},
      {"plain cantopen", sqlite_failure(SQLITE_CANTOPEN), false, 100105, true},
      {"busy, fatal", sqlite_failure(SQLITE_BUSY), true, 100024, false},
      {"locked", sqlite_failure(SQLITE_LOCKED), false, 100024, false},
      {"write error", sqlite_failure(SQLITE_IOERR_WRITE), true, 100024, false},
      {"cantopen isdir", sqlite_failure(SQLITE_CANTOPEN_ISDIR), true, 100024, false},
      {"io", hc::error::Error(hc::error::ErrorKind::io(std::make_error_code(std::errc::io_error))), true, 100024,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl("POST", "/reset");
    fresh_cset();
    auto ctx = backup_ctx();
    set_raw(ctx, "hc-generation", "5");
    const size_t reads = calls(7).size();
    auto e = run_err(hcutils::handle_hc_error(c.err, ctx, c.fatal));
    EXPECT_EQ(e.errcode(), c.code);
    EXPECT_FALSE(e.abort_hint());
    if (c.code == 100024) {
      EXPECT_EQ(e.to_string().rfind("Sqlite Error: ", 0) == 0, c.err.kind.sqlite_err() != nullptr);
    }
    auto reader = backup_ctx();  // a fatal error stops the operation's own reads
    EXPECT_EQ(stored(reader, "hc-generation"), c.raises ? "6" : "5");
    if (!c.raises) {
      EXPECT_EQ(calls(7).size(), reads + 1);  // only this test's own read
    }
    auto held = ctx->fatal_err();
    EXPECT_EQ(held.has_value(), c.raises && c.fatal);
    if (held) {
      EXPECT_EQ(held->errcode(), 100105);
    }
    // The raise happens once per operation.
    auto again = run_err(hcutils::handle_hc_error(c.err, ctx, c.fatal));
    EXPECT_EQ(again.errcode(), c.code);
    EXPECT_EQ(stored(reader, "hc-generation"), c.raises ? "6" : "5");
  }
}

TEST_F(HcLife, EightTasksRaiseTheGenerationOnce) {
  auto ctx = backup_ctx();
  set_raw(ctx, "hc-generation", "5");
  std::vector<std::future<std::optional<Error>>> all;
  for (int i = 0; i < 8; ++i)
    all.push_back(spawn(as_optional(hcutils::handle_hc_error(sqlite_failure(SQLITE_CORRUPT), ctx, true))));
  for (auto& f : all) EXPECT_EQ(f.get()->errcode(), 100105);
  EXPECT_EQ(calls(8).size(), 2u);  // the test's "5", then one raise
  EXPECT_EQ(stored(backup_ctx(), "hc-generation"), "6");
  EXPECT_EQ(count("op=\"bump_hcache_generation_for_rebuild\""), 2u);  // one Start, one Done
  EXPECT_EQ(ctx->fatal_err()->errcode(), 100105);
}

TEST_F(HcLife, NoServiceGenerationInvalidatesTheCheckpoint) {
  const fs::path ckpt_path = tmp() / "mapckpt";
  const fs::path intent = tmp() / "mapckpt-inv.ckptinvalidated";
  {
    auto ctx = backup_ctx();
    auto ckpt = std::make_shared<FakeCheckpoint>(ckpt_path.string());
    auto e = run_err(hcutils::handle_hc_corruption_error(sqlite_failure(SQLITE_NOTADB), ctx, ckpt, true));
    EXPECT_EQ(e.errcode(), 100105);
    EXPECT_TRUE(ckpt->failed);
    ASSERT_TRUE(fs::exists(intent));
    EXPECT_EQ(fs::file_size(intent), 0u);
    EXPECT_EQ(ctx->fatal_err()->errcode(), 100105);
    EXPECT_EQ(stored(backup_ctx(), "hc-generation"), std::nullopt);
  }
  {
    // A present intent file is truncated.
    std::ofstream(intent) << "stale";
    auto ctx = backup_ctx();
    auto ckpt = std::make_shared<FakeCheckpoint>(ckpt_path.string());
    EXPECT_EQ(run_err(hcutils::handle_hc_corruption_error(sqlite_failure(SQLITE_CORRUPT), ctx, ckpt, false)).errcode(),
              100105);
    EXPECT_EQ(fs::file_size(intent), 0u);
  }
  fs::remove(intent);
  {
    // A checkpoint without a path is left alone.
    auto ctx = backup_ctx();
    auto empty = std::make_shared<FakeCheckpoint>("");
    auto e = run_err(hcutils::handle_hc_corruption_error(sqlite_failure(SQLITE_CORRUPT), ctx, empty, false));
    EXPECT_EQ(e.errcode(), 100105);
    EXPECT_FALSE(empty->failed);
    EXPECT_FALSE(ctx->fatal_err());
  }
  {
    auto ctx = backup_ctx();
    auto e = run_err(hcutils::handle_hc_error(sqlite_failure(SQLITE_CORRUPT), ctx, false));
    EXPECT_EQ(e.errcode(), 100105);
  }
  EXPECT_FALSE(fs::exists(intent));
}

TEST_F(HcLife, UnusableStoredGenerationReachesTheCaller) {
  auto ctx = backup_ctx();
  set_raw(ctx, "hc-generation", "x");
  auto e = run_err(hcutils::handle_hc_error(sqlite_failure(SQLITE_CORRUPT), ctx, true));
  EXPECT_EQ(e.errcode(), 100001);
  EXPECT_EQ(e.to_string().rfind("Unknown error Attr value of hc generation is not number err=", 0), 0u) << e.to_string();
  // The corruption stays fatal even though nothing was raised.
  ASSERT_TRUE(ctx->fatal_err());
  EXPECT_EQ(ctx->fatal_err()->errcode(), 100105);
}

TEST_F(HcLife, FailedRaiseIsTriedAgainAtTheNextCorruption) {
  auto ctx = backup_ctx();
  set_raw(ctx, "hc-generation", "5");
  fault(8, {{"status", 500}, {"body", api_error("QuennarControl-9").dump()}, {"contentType", "application/json"}});
  auto first = run_err(hcutils::handle_hc_error(sqlite_failure(SQLITE_CORRUPT), ctx, true));
  EXPECT_EQ(first.errcode(), 100105);
  ASSERT_TRUE(ctx->fatal_err());
  EXPECT_EQ(ctx->fatal_err()->errcode(), 100105);
  EXPECT_EQ(count("Failed to increment generation on hc corruption detection: "), 1u);
  EXPECT_EQ(stored(backup_ctx(), "hc-generation"), "5");
  // The fatal error now stops every service call of the operation, the raise included: a
  // non-fatal corruption in a fresh operation shows the retry.
  auto ctx2 = backup_ctx();
  fault(8, {{"status", 500}, {"body", api_error("QuennarControl-9").dump()}, {"contentType", "application/json"}});
  EXPECT_EQ(run_err(hcutils::handle_hc_error(sqlite_failure(SQLITE_CORRUPT), ctx2, false)).errcode(), 100105);
  EXPECT_FALSE(ctx2->fatal_err());
  EXPECT_EQ(stored(ctx2, "hc-generation"), "5");
  EXPECT_EQ(run_err(hcutils::handle_hc_error(sqlite_failure(SQLITE_CORRUPT), ctx2, false)).errcode(), 100105);
  EXPECT_EQ(stored(ctx2, "hc-generation"), "6");
  EXPECT_EQ(run_err(hcutils::handle_hc_error(sqlite_failure(SQLITE_CORRUPT), ctx2, false)).errcode(), 100105);
  EXPECT_EQ(stored(ctx2, "hc-generation"), "6");
}

}  // namespace
}  // namespace syncer::bkp
