// The data-service listing calls, the listing routines and the rebuild's lister against
// the local storage-service double on 127.0.0.1 (TLS with the test CA, h2 and HTTP/1.1,
// both codecs), every wait on the test clock. The double's request log is the evidence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engtest/double_session.h"
#include "infra/test_util.h"
#include "qnspec/endpoints.h"
#include "qnspec/sync_config.h"
#include "engtest/double_pair.h"
#include "storage_double.h"
#include "syncer/api_latency.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/bkp/params.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/task_params.h"
#include "syncer/listing.h"
#include "syncer/rd/params.h"
#include "syncer/rst/restore_lib/fetch_objects.h"
#include "syncer/stats.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;
namespace rs = qnspec::restore_spec;
using namespace std::chrono_literals;
using nlohmann::json;
using qnspec::session::TokenType;
using rst::restore_lib::ListedMsg;
using engtest::log_field;

// A logged body value: numbers may come as numbers or decimal texts, paths as {hex}.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return std::to_string(v.get<int64_t>());
  if (v.is_object() && v.contains("hex")) {
    std::string out, h = v["hex"];
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
  }
  return v.dump();
}

struct Mode {
  bool h1;
  bool json_codec;
  std::string name() const { return std::string(h1 ? "http/1.1" : "h2") + (json_codec ? " json" : " msgpack"); }
};
const Mode kModes[] = {{false, false}, {false, true}, {true, false}, {true, true}};

class ListingDouble : public engtest::DoublePair {
 protected:
  void SetUp() override {
    for (auto* d : {h2_, h1_}) {
      ctl(d, "POST", "/reset");
      ctl(d, "PUT", "/profiles/7/12", {{"pageSize", 100}, {"chunkBudget", 1000}});
    }
  }
  void TearDown() override {
    expect_no_violations();
  }

  void use(Mode m) {
    mode_ = m;
    h1_mode_ = m.h1;
    ctl("POST", "/reset");
  }
  void fault(int call, json action, int times = 1) {
    ctl("POST", "/faults", {{"match", {{"listener", "service"}, {"call", call}}}, {"after", 0}, {"times", times},
                            {"action", std::move(action)}});
  }
  json calls(int call) const {
    json out = json::array();
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == "service" && e["call"] == call) out.push_back(e);
    return out;
  }
  // A snapshot of `files` in cset 7/12; its id.
  std::string seed(json files) { return ctl("POST", "/snapshots/7/12", {{"files", std::move(files)}})["id"]; }
  static json file(const std::string& path, int chunks) {
    json c = json::array();
    for (int j = 0; j < chunks; ++j) c.push_back({{"offset", 10 * j}, {"size", 10}, {"blockId", "b" + std::to_string(j)}});
    return {{"path", path}, {"stat", {{"size", 10 * chunks}}}, {"chunks", c}};
  }

  // A read (or backup) context on the double whose session holds the token kind `kind`.
  std::shared_ptr<context::Context> context(TokenType kind = TokenType::Access, bool backup = false,
                                            std::string snapshot_id = "") {
    const bool platform = kind == TokenType::Platform;
    const json s = ctl("POST", "/sessions",
                       {{"type", backup ? 1 : 2}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"},
                        {"tokenKind", platform ? "Platform" : "Access"}});
    auto rec = engtest::to_session(s, kind);
    std::optional<context::TaskParams> tp;
    if (backup) {
      auto p = bkp::BackupParams::new_(dbl()->ServiceHost(), 7, 12, rec, "tenant-a", 42, "endpoint");
      if (!p) throw std::runtime_error(p.error().debug());
      p->codec = mode_.json_codec ? 1 : 0;
      tp.emplace(context::TaskParams{std::move(*p)});
    } else {
      auto p = rd::ReadParams::new_(dbl()->ServiceHost(), 7, 12, std::move(snapshot_id), rec, "tenant-a", 42, "endpoint");
      if (!p) throw std::runtime_error(p.error().debug());
      p->codec = mode_.json_codec ? 1 : 0;
      tp.emplace(context::TaskParams{std::move(*p)});
    }
    auto ctx = context::ContextBuilder::new_(std::move(*tp))
                   .with_runtime(rt_)
                   .with_client_factory(std::make_shared<context::RestClientFactory>())
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    return *ctx;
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
  // Moves the test clock over each retry wait the loop announces until `done`.
  void drive_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      size_t n = 0;
      for (auto& l : log_.lines()) {
        if (l.find("status=\"retry\"") == std::string::npos) continue;
        if (n++ < retries_seen_) continue;
        ++retries_seen_;
        clock_.clk->advance(std::chrono::milliseconds(std::stoull(log_field(l, "retry_after"))));
      }
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(done());
  }
  template <class T>
  T drive(boost::asio::awaitable<T> aw) {
    auto f = spawn(std::move(aw));
    drive_until([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  }
  // Events since the last mark().
  void mark() { mark_ = log_.lines().size(); }
  std::vector<std::string> events(const std::string& needle = "op=\"qn-retry\"") {
    std::vector<std::string> out;
    auto lines = log_.lines();
    for (size_t i = mark_; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) out.push_back(lines[i]);
    return out;
  }

  static rs::ListObjectsRequest list_req(std::string snap, std::string path = "/s", std::string cookie = "") {
    rs::ListObjectsRequest r;
    r.snapshot_id = std::move(snap);
    r.path = std::move(path);
    r.cookie = std::move(cookie);
    r.recurse = true;
    return r;
  }

  Mode mode_{false, false};
  infra::testing::ClockGuard clock_;
  infra::testing::LogCapture log_{"debug"};
  infra::runtime::SpannedRuntime rt_ = infra::testing::test_runtime();
  size_t retries_seen_ = 0;
  size_t mark_ = 0;
};

// ------------------------------------------------------------------ headers

TEST_F(ListingDouble, HeadersByWrapperAndTokenKind) {
  struct Row {
    TokenType kind;
    const char* fetch_jwt;  // the object fetch's token header, or none
    bool fetch_sid;
  };
  const Row rows[] = {{TokenType::Access, "x-kzt-accesstoken-jwt", true},
                      {TokenType::Refresh, "x-kzt-refreshtoken-jwt", true},
                      {TokenType::Platform, "x-kzt-platform-jwt", false},
                      {TokenType::None, nullptr, true}};
  const char* jwts[] = {"x-kzt-accesstoken-jwt", "x-kzt-refreshtoken-jwt", "x-kzt-platform-jwt"};
  for (const Mode m : kModes) {
    use(m);
    const std::string snap = seed(json::array({file("/s/a", 1)}));
    for (const Row& row : rows) {
      SCOPED_TRACE(m.name() + " kind " + std::to_string(static_cast<int>(row.kind)));
      ctl("DELETE", "/log");
      auto ctx = context(row.kind);
      (void)drive(api_lib::fetch(ctx, list_req(snap)));
      (void)drive(api_lib::fetch_chunks(ctx, {{"/s/a", 10, 0}}, snap, false, false));
      (void)drive(api_lib::fetch_chunks_v3(ctx, 1, {{"/s/a", 10, 0, snap}}, "", false, false));
      rd::MSFetchParamsV1 v1;
      v1.path = "/s/a";
      v1.limit = 10;
      (void)drive(api_lib::multi_snapshots_fetch(ctx, v1, 2));
      rd::MSFetchParamsV2 v2;
      v2.path = "/s/a";
      v2.limit = 10;
      (void)drive(api_lib::multi_snapshots_fetch_v2(ctx, v2, 3));
      const json log = ctl("GET", "/log");
      ASSERT_EQ(log.size(), 5u);
      const std::string ct = m.json_codec ? "application/json" : "application/msgpack";
      for (const auto& e : log) {
        const json& h = e["headers"];
        EXPECT_EQ(h["content-type"], ct);
        EXPECT_EQ(h["accept"], ct);
        EXPECT_EQ(e["proto"], m.h1 ? "h1" : "h2");
        const bool object_fetch = e["call"] == 21;
        const char* want = object_fetch ? row.fetch_jwt : "x-kzt-accesstoken-jwt";
        for (const char* j : jwts) EXPECT_EQ(h.contains(j), want && std::string(j) == want) << e["call"] << " " << j;
        EXPECT_EQ(h.contains("x-kzt-sessionid"), object_fetch ? row.fetch_sid : true) << e["call"];
      }
      // Refresh and None object fetches are the double's protocol violations: expected here.
      ctl("DELETE", "/violations");
    }
  }
}

// ------------------------------------------------------------------ the frame's own additions

TEST_F(ListingDouble, OneSeqIdPerCallAndMapIdOnlyInEvents) {
  const std::string snap = seed(json::array({file("/s/a", 1)}));
  auto ctx = context();
  ASSERT_TRUE(drive(api_lib::fetch(ctx, list_req(snap))));
  auto plain = events();
  ASSERT_EQ(plain.size(), 3u);  // init, resume, ok
  mark();
  ASSERT_TRUE(drive(api_lib::fetch_chunks_v3(ctx, 777, {{"/s/a", 10, 0, snap}}, "", false, false)));
  auto tagged = events();
  ASSERT_EQ(tagged.size(), 3u);
  for (auto& l : plain) {
    EXPECT_EQ(log_field(l, "map_id"), "");
    EXPECT_EQ(log_field(l, "seq_id"), log_field(plain[0], "seq_id"));
    EXPECT_EQ(log_field(l, "api"), "restsdk::QnApi::fetch_object");
  }
  for (auto& l : tagged) {
    EXPECT_EQ(log_field(l, "map_id"), "777");
    EXPECT_LT(l.find("map_id"), l.find("seq_id"));
    EXPECT_GT(l.find("map_id"), l.find("status"));
    EXPECT_EQ(log_field(l, "seq_id"), log_field(tagged[0], "seq_id"));
  }
  EXPECT_NE(log_field(plain[0], "seq_id"), log_field(tagged[0], "seq_id"));
  std::set<std::string> keys;
  const json sent = calls(23).at(0)["body"];
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"cacheSync", "cacheBagSupport", "cookie", "includeDownloadInfo", "paths"}));
}

TEST_F(ListingDouble, A503IsRetriedWithTheSameBody) {
  for (const Mode m : kModes) {
    SCOPED_TRACE(m.name());
    use(m);
    const std::string snap = seed(json::array({file("/s/a", 1)}));
    auto ctx = context();
    fault(21, {{"status", 503}, {"logBody", true}});
    auto page = drive(api_lib::fetch(ctx, list_req(snap)));
    ASSERT_TRUE(page) << page.error().debug();
    const json log = calls(21);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["status"], 503);
    EXPECT_EQ(log[1]["status"], 200);
    EXPECT_FALSE(log[0]["bodyHex"].get<std::string>().empty());
    EXPECT_EQ(log[0]["bodyHex"], log[1]["bodyHex"]);
  }
}

TEST_F(ListingDouble, ACutBodyIsRetriedAWrongShapeIsNot) {
  for (const bool h1 : {false, true}) {
    SCOPED_TRACE(h1 ? "http/1.1" : "h2");
    use({h1, false});
    const std::string snap = seed(json::array({file("/s/a", 1)}));
    auto ctx = context();
    mark();
    // {"nextCookie": "", "paths": []} cut after five bytes.
    fault(21, {{"status", 200}, {"contentType", "application/msgpack"},
               {"bodyHex", "82aa6e657874436f6f6b6965a0a5706174687390"}, {"cutAfter", 5}, {"logBody", true}});
    auto page = drive(api_lib::fetch(ctx, list_req(snap)));
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(page->paths.size(), 1u);
    EXPECT_EQ(calls(21).size(), 2u);

    ctl("DELETE", "/log");
    mark();
    fault(21, {{"status", 200}, {"contentType", "application/msgpack"}, {"bodyHex", "81a3666f6f01"}, {"logBody", true}});  // {"foo": 1}
    auto wrong = drive(api_lib::fetch(ctx, list_req(snap)));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().errcode(), 100003);
    EXPECT_EQ(calls(21).size(), 1u);
    EXPECT_EQ(events("status=\"fail:non-retryable\"").size(), 1u);
  }
}

TEST_F(ListingDouble, LatencySlotsOfTheChunkFetches) {
  using qnspec::endpoints::DataCall;
  using qnspec::endpoints::data_label;
  EXPECT_EQ(api_latency::critical_qnapi_idx(data_label(DataCall::FetchChunks)), 4);
  EXPECT_EQ(api_latency::critical_qnapi_idx(data_label(DataCall::FetchChunksV3)), 7);
  const std::string snap = seed(json::array({file("/s/a", 1)}));
  auto ctx = context();
  ASSERT_TRUE(drive(api_lib::fetch_chunks(ctx, {{"/s/a", 10, 0}}, snap, false, false)));
  ASSERT_TRUE(drive(api_lib::fetch_chunks_v3(ctx, 1, {{"/s/a", 10, 0, snap}}, "", false, false)));
  auto ok = events("status=\"ok\"");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(log_field(ok[0], "api"), data_label(DataCall::FetchChunks));
  EXPECT_EQ(log_field(ok[1], "api"), data_label(DataCall::FetchChunksV3));
}

// ------------------------------------------------------------------ object fetch

TEST_F(ListingDouble, StorageAndCsetIdsOnlyInAReadContext) {
  for (const Mode m : kModes) {
    SCOPED_TRACE(m.name());
    use(m);
    const std::string snap = seed(json::array({file("/s/a", 1)}));
    auto req = list_req(snap);
    req.storage_id = 99;  // never trusted from the caller
    (void)drive(api_lib::fetch(context(), req));
    (void)drive(api_lib::fetch(context(TokenType::Access, /*backup=*/true), req));
    const json log = calls(21);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(text_of(log[0]["body"]["storageID"]), "7");
    EXPECT_EQ(text_of(log[0]["body"]["csetID"]), "12");
    EXPECT_EQ(text_of(log[0]["body"]["cookie"]), "");
    EXPECT_TRUE(log[1]["body"]["storageID"].is_null());
    EXPECT_TRUE(log[1]["body"]["csetID"].is_null());
    ctl("DELETE", "/violations");  // whatever the double makes of a listing in a backup session
  }
}

TEST_F(ListingDouble, PathCheck) {
  auto item = [](const std::string& path, bool success, std::optional<std::string> code) {
    json e = code ? json{{"code", *code}, {"msg", "m"}, {"retry", false}, {"data", nullptr}} : json(nullptr);
    return json{{"attrs", nullptr}, {"chunks", nullptr}, {"error", e}, {"last", true}, {"isQuarantined", false},
                {"path", path}, {"stat", nullptr}, {"success", success}, {"uncommitted", false},
                {"components", nullptr}, {"targetPath", nullptr}};
  };
  struct Case {
    const char* name;
    json paths;
    std::optional<std::string> missing;  // the path of the 100044, or a page
  };
  const Case cases[] = {
      {"second of two fails with 1017", json::array({item("/x/1", false, "QuennarFS-1044"), item("/x/2", false, "QuennarFS-1017"),
                                                     item("/x/3", false, "QuennarFS-1017")}),
       "/x/2"},
      {"1017 with success true", json::array({item("/x/1", true, "QuennarFS-1017")}), std::nullopt},
      {"a longer code", json::array({item("/x/1", false, "QuennarFS-10170")}), std::nullopt},
  };
  auto ctx = context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json body = {{"nextCookie", "next"}, {"paths", c.paths}};
    fault(21, {{"status", 200}, {"contentType", "application/json"}, {"body", body.dump()}});
    auto r = drive(api_lib::fetch_with_path_error_check(ctx, list_req("snap")));
    if (c.missing) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), 100044);
      EXPECT_EQ(r.error().to_string(), "No such path exist \"" + *c.missing + "\"");
    } else {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->next_cookie, "next");
      EXPECT_EQ(r->paths.size(), c.paths.size());
    }
  }
}

// ------------------------------------------------------------------ chunk fetches

TEST_F(ListingDouble, ChunkFetchBodies) {
  for (const Mode m : kModes) {
    SCOPED_TRACE(m.name());
    use(m);
    const std::string snap = seed(json::array({file("/s/a", 2)}));
    auto ctx = context();
    auto v2 = drive(api_lib::fetch_chunks(ctx, {}, snap, false, false));
    ASSERT_TRUE(v2) << v2.error().debug();
    EXPECT_TRUE(v2->paths.empty());
    auto v3 = drive(api_lib::fetch_chunks_v3(ctx, 5, {{"/s/a", 20, 0, snap}}, "opaque-7", true, true));
    ASSERT_FALSE(v3);  // the double's cookies are page indices: a foreign one is refused, as sent
    auto v3b = drive(api_lib::fetch_chunks_v3(ctx, 5, {{"/s/a", 20, 0, snap}}, "", false, true));
    ASSERT_TRUE(v3b) << v3b.error().debug();
    ASSERT_EQ(v3b->paths.size(), 1u);
    EXPECT_EQ(v3b->paths[0].chunks->size(), 2u);
    const json b2 = calls(22), b3 = calls(23);
    ASSERT_EQ(b2.size(), 1u);
    ASSERT_EQ(b3.size(), 2u);
    EXPECT_EQ(b2[0]["body"]["paths"], json::array());
    EXPECT_EQ(b2[0]["body"]["cacheSync"], false);
    EXPECT_EQ(b2[0]["body"]["includeDownloadInfo"], false);
    EXPECT_FALSE(b2[0]["body"].contains("cacheBagSupport"));
    EXPECT_EQ(b3[0]["body"]["cookie"], "opaque-7");
    EXPECT_EQ(b3[0]["body"]["includeDownloadInfo"], true);
    EXPECT_EQ(b3[1]["body"]["cookie"], "");
    for (const auto& e : b3) {
      EXPECT_EQ(e["body"]["cacheBagSupport"], true);
      EXPECT_EQ(e["body"]["cacheSync"], true);
    }
  }
}

// ------------------------------------------------------------------ multi-snapshot checks

TEST_F(ListingDouble, MultiSnapshotValidation) {
  const std::string limit_text = "UnexpectedInput Error: Unexpected Input: Requested number of limit is not supported: ";
  const std::string both = "UnexpectedInput Error: Unexpected Input: Both start_snapshot_id and end_snapshot_id is required.";
  const std::string latest =
      "UnexpectedInput Error: Unexpected Input: Latest_only flag should be false when start_snapshot_id and "
      "end_snapshot_id is provided.";
  const std::string bound = "UnexpectedInput Error: Unexpected Input: snapshot_id is set in Read context.";
  const std::string mtime = "UnexpectedInput Error: Unexpected Input: Start time cannot be greater than end time in mtime filter.";
  auto free_ctx = context();
  auto bound_ctx = context(TokenType::Access, false, "snap-1");
  using O = std::optional<std::string>;
  struct V1Case {
    const char* name;
    int64_t limit;
    O start, end;
    bool latest_only;
    bool bound_session;
    std::string want;  // empty: passes
  };
  const V1Case v1s[] = {
      {"limit 2", 2, {}, {}, false, false, ""},
      {"limit 16384", 16384, {}, {}, false, false, ""},
      {"limit 1", 1, {}, {}, false, false, limit_text + "1. Limit  should be between 2 and 16384, inclusively"},
      {"limit 16385", 16385, {}, {}, false, false, limit_text + "16385. Limit  should be between 2 and 16384, inclusively"},
      {"limit 0", 0, {}, {}, false, false, limit_text + "0. Limit  should be between 2 and 16384, inclusively"},
      {"limit -5", -5, {}, {}, false, false, limit_text + "-5. Limit  should be between 2 and 16384, inclusively"},
      {"start only", 10, "a", {}, false, false, both},
      {"end only", 10, {}, "b", false, false, both},
      {"range with latest_only", 10, "a", "b", true, false, latest},
      {"empty ids of a ranged fetch", 10, "", "", false, false, ""},
      {"latest_only without a range", 10, {}, {}, true, false, ""},
      {"bound session", 10, {}, {}, false, true, bound},
      {"bound session, bad limit", 1, {}, {}, false, true, limit_text + "1. Limit  should be between 2 and 16384, inclusively"},
  };
  for (const auto& c : v1s) {
    SCOPED_TRACE(c.name);
    mark();
    rd::MSFetchParamsV1 p;
    p.limit = static_cast<uint64_t>(c.limit);
    p.start_snapshot_id = c.start;
    p.end_snapshot_id = c.end;
    p.latest_only = c.latest_only;
    auto r = p.validate(c.bound_session ? *bound_ctx : *free_ctx);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().debug();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100035);
    EXPECT_EQ(r.error().to_string(), c.want);
    auto ev = events("syncer::ms_fetch");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("msg: " + c.want.substr(std::string("UnexpectedInput Error: ").size())), std::string::npos);
    EXPECT_EQ(log_field(ev[0], "limit").empty(), c.want.rfind(limit_text, 0) != 0);
  }

  using F = rs::ListMultiSnapshotsFilterV2;
  auto window = [](int64_t a, int64_t b) { F f; f.mtime_filter = rs::MtimeFilter{a, b}; return f; };
  auto range = [](O a, O b, O crit = {}) { F f; f.snapshot_range = rs::SnapshotRange{a, b, crit}; return f; };
  struct V2Case {
    const char* name;
    std::vector<F> filters;
    bool latest_only;
    bool bound_session;
    std::string want;
  };
  const V2Case v2s[] = {
      {"no filters", {}, false, false, ""},
      {"first failing filter wins", {window(5, 4), range("a", {})}, false, false, mtime},
      {"range rules before the window", {[&] { F f = range("a", {}); f.mtime_filter = rs::MtimeFilter{5, 4}; return f; }()},
       false, false, both},
      {"range with latest_only", {range("a", "b")}, true, false, latest},
      {"equal mtimes", {window(7, 7)}, false, false, ""},
      {"selection criterion only, latest_only", {range({}, {}, "last")}, true, false, ""},
      {"bound session", {window(1, 2)}, false, true, bound},
  };
  for (const auto& c : v2s) {
    SCOPED_TRACE(c.name);
    rd::MSFetchParamsV2 p;
    p.limit = 10;
    p.filters = c.filters;
    p.latest_only = c.latest_only;
    auto r = p.validate(c.bound_session ? *bound_ctx : *free_ctx);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.want);
    }
  }
  rd::MSFetchParamsV2 bad_limit;
  bad_limit.limit = 16385;
  EXPECT_EQ(bad_limit.validate(*free_ctx).error().to_string(),
            limit_text + "16385. Limit  should be between 2 and 16384, inclusively");
}

TEST_F(ListingDouble, MultiSnapshotBodies) {
  for (const Mode m : kModes) {
    SCOPED_TRACE(m.name());
    use(m);
    auto ctx = context();
    rd::MSFetchParamsV1 v1;
    v1.path = "/s/a";
    v1.limit = 10;
    v1.start_snapshot_id = "";
    v1.end_snapshot_id = "";
    ASSERT_TRUE(drive(api_lib::multi_snapshots_fetch(ctx, v1, 11)));
    rd::MSFetchParamsV2 v2;
    v2.path = "/s/a";
    v2.limit = 10;
    v2.include_deleted_rp = true;
    auto r2 = drive(api_lib::multi_snapshots_fetch_v2(ctx, v2, 12));
    ASSERT_TRUE(r2) << r2.error().debug();
    const json b1 = calls(24).at(0)["body"], b2 = calls(25).at(0)["body"];
    EXPECT_EQ(b1["cookie"], "");
    EXPECT_EQ(text_of(b1["limit"]), "10");
    EXPECT_TRUE(b1["includeAttrs"].is_null());
    EXPECT_EQ(b1["filters"]["startSnapshotID"], "");
    EXPECT_EQ(b1["filters"]["endSnapshotID"], "");
    EXPECT_EQ(b1["filters"]["latestOnly"], false);
    EXPECT_TRUE(b2["filters"].is_null());
    EXPECT_EQ(b2["cookie"], "");
    EXPECT_EQ(b2["includeDeletedRP"], true);
    EXPECT_EQ(text_of(b2["limit"]), "10");
    for (auto& l : events())
      EXPECT_TRUE(log_field(l, "map_id") == "11" || log_field(l, "map_id") == "12") << l;
  }
}

// ------------------------------------------------------------------ listing routines

TEST(ListingRoutines, MapIdsIncludeListAndLargeAttributes) {
  const uint64_t a = get_map_id(), b = get_map_id();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
  EXPECT_FALSE(get_include_attrs({}));
  EXPECT_EQ(get_include_attrs({""}), std::vector<std::string>{""});

  auto attr = [](std::string id, std::optional<std::string> block) {
    rs::ListAttrsResponse r;
    r.attr_id = std::move(id);
    r.block_id = std::move(block);
    r.size = 3;
    return r;
  };
  qnspec::obj::QnObject none{"/p", std::vector{attr("a", std::nullopt), attr("b", "")}, {}, {}, false};
  EXPECT_FALSE(fetch_large_attr_batch(none));
  EXPECT_FALSE(fetch_large_attr_batch(qnspec::obj::QnObject{"/p", std::nullopt, {}, {}, false}));
  qnspec::obj::QnObject two{"/p", std::vector{attr("a", "blk-1"), attr("b", std::nullopt), attr("c", "blk-3")}, {}, {}, false};
  auto units = fetch_large_attr_batch(two);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].path, "/p");
  EXPECT_EQ((*units)[0].data_chunk.block_id(), "blk-1");
  EXPECT_EQ((*units)[1].data_chunk.block_id(), "blk-3");
  EXPECT_EQ((*units)[1].data_chunk.attr_id(), "c");
  EXPECT_EQ((*units)[1].generation_id, 0u);
}

TEST_F(ListingDouble, FetchQnObjectsLimit) {
  const std::string snap = seed(json::array({file("/s/a", 1), file("/s/b", 1)}));
  auto ctx = context();
  FetchQnObjectsArgs a{snap, "/s", "", 0, {}, false, true};
  auto p0 = drive(fetch_qn_objects(ctx, a));
  ASSERT_TRUE(p0) << p0.error().debug();
  EXPECT_EQ(p0->paths.size(), 2u);
  a.limit = 7;
  a.attrs = {"x"};
  a.fetch_bmap = true;  // the first form never sends it
  ASSERT_TRUE(drive(fetch_qn_objects(ctx, a)));
  a.path = "/nope";
  auto missing = drive(fetch_qn_objects_v2(ctx, a));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errcode(), 100044);
  const json log = calls(21);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0]["body"]["limit"].is_null());
  EXPECT_TRUE(log[0]["body"]["includeAttrs"].is_null());
  EXPECT_EQ(text_of(log[1]["body"]["limit"]), "7");
  EXPECT_EQ(log[1]["body"]["includeAttrs"], json::array({"x"}));
  EXPECT_EQ(log[1]["body"]["fetchBMap"], false);
  EXPECT_EQ(log[2]["body"]["fetchBMap"], true);
  EXPECT_EQ(events("status=\"failed\"").size(), 1u);
  EXPECT_EQ(events("op=\"fetch_qn_objects\" map_id=").size(), 4u);  // two starts, two "ok"
}

TEST_F(ListingDouble, ListingWithAttrsServesInlineAttributesAndFillsBlockStoredOnes) {
  json inline_file = file("/w/a", 1);
  inline_file["attrs"] = json::array({{{"attrID", "m"}, {"attrBuf", "01ff"}}});
  json large_file = file("/w/b", 1);
  large_file["attrs"] = json::array({{{"attrID", "x"}, {"value", "0a0b0c"}, {"compression", "ZLib"}}});
  const std::string snap = seed(json::array({inline_file}));
  auto ctx = context(TokenType::Access, true, snap);
  FetchQnObjectsArgs a{snap, "/w", "", 0, {"m", "x"}, false, false};
  auto page = drive(fetch_qn_objects_with_attrs(ctx, a));
  ASSERT_TRUE(page) << page.error().debug();
  ASSERT_EQ(page->paths.size(), 1u);
  ASSERT_TRUE(page->paths[0].attrs);
  ASSERT_EQ(page->paths[0].attrs->size(), 1u);
  EXPECT_EQ((*page->paths[0].attrs)[0].attr_id, "m");
  EXPECT_EQ(events("Response Received for Path: \"/w\" and Cookie: \"\"").size(), 1u);

  a.snapshot_id = seed(json::array({inline_file, large_file}));
  ASSERT_TRUE(ctx->set_sync_config(qnspec::cset::GetSyncConfigRsp::default_config()));  // the download needs it
  auto filled = drive(fetch_qn_objects_with_attrs(ctx, a));
  ASSERT_TRUE(filled) << filled.error().debug();
  ASSERT_EQ(filled->paths.size(), 2u);
  EXPECT_EQ((*filled->paths[1].attrs)[0].attr_buf, (std::vector<uint8_t>{0x0a, 0x0b, 0x0c}));
  const json log = calls(21);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["body"]["includeAttrs"], json::array({"m", "x"}));
  EXPECT_EQ(log[0]["body"]["fetchBMap"], false);
}

// ------------------------------------------------------------------ the rebuild's lister

struct Seen {
  std::string path;
  std::string cookie;
  uint64_t permits = 0;  // 0: none
  std::optional<std::string> error_code;
};
struct Listing {
  std::vector<Seen> items;
  std::vector<int64_t> errors;
};

class RebuildLister : public ListingDouble {
 protected:
  // Runs the lister into a queue of `cap`; the consumer drops each element at once and
  // leaves after `stop_after` elements. Returns once the lister has ended.
  Listing run(std::shared_ptr<context::Context> ctx, std::string snap, std::shared_ptr<infra::sync::Semaphore> sem,
              size_t cap = 4, std::optional<size_t> stop_after = std::nullopt, bool fetch_bmap = true) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto body = [](std::shared_ptr<context::Context> c, rst::restore_lib::FetchObjectsArgs a,
                   infra::sync::mpsc::Sender<ListedMsg> tx, std::shared_ptr<infra::sync::Semaphore> s,
                   std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
      auto op = rst::restore_lib::fetch_objects(std::move(c), std::move(a), std::move(tx), std::move(s));
      co_await std::move(op);
      done->store(true);
    };
    auto consume = [](infra::sync::mpsc::Receiver<ListedMsg> rx,
                      std::optional<size_t> stop) -> boost::asio::awaitable<Listing> {
      Listing out;
      while (auto m = co_await rx.recv()) {
        if (*m) {
          auto& v = **m;
          out.items.push_back({v.item.path, v.cookie, v.permit ? v.permit->count() : 0,
                               v.item.error ? std::optional(v.item.error->code) : std::nullopt});
        } else {
          out.errors.push_back(m->error().errcode());
        }
        if (stop && out.items.size() + out.errors.size() == *stop) break;
      }
      co_return out;
    };
    auto [tx, rx] = infra::sync::mpsc::channel<ListedMsg>(cap);
    rst::restore_lib::FetchObjectsArgs args{"/s", std::move(snap), "", std::nullopt, fetch_bmap, false, false};
    boost::asio::co_spawn(rt_.executor(), body(ctx, std::move(args), std::move(tx), sem, ended), boost::asio::detached);
    Listing got = drive(consume(std::move(rx), stop_after));
    drive_until([&] { return ended->load(); });
    return got;
  }
};

TEST_F(RebuildLister, ThreePagesInOrderWithCookiesPermitsAndCounters) {
  ctl("PUT", "/profiles/7/12", {{"pageSize", 3}, {"chunkBudget", 2}});
  json files = json::array({file("/s/a", 1), file("/s/b", 0), file("/s/c", 3)});
  files[1]["attrs"] = json::array({{{"attrID", "big"}, {"blockId", "attr-blk"}, {"size", 9}}});
  const std::string snap = seed(files);
  auto ctx = context();
  auto sem = std::make_shared<infra::sync::Semaphore>(100);
  Listing l = run(ctx, snap, sem);
  // Items: a, b, c (2 chunks, not last) | c (1 chunk): pages "" and "3".
  ASSERT_TRUE(l.errors.empty());
  ASSERT_EQ(l.items.size(), 4u);
  const std::vector<std::tuple<std::string, std::string, uint64_t>> want = {
      {"/s/a", "", 1}, {"/s/b", "", 0}, {"/s/c", "", 2}, {"/s/c", "3", 1}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(l.items[i].path, std::get<0>(want[i])) << i;
    EXPECT_EQ(l.items[i].cookie, std::get<1>(want[i])) << i;
    EXPECT_EQ(l.items[i].permits, std::get<2>(want[i])) << i;
  }
  EXPECT_EQ(l.items[1].error_code, "100070");
  EXPECT_FALSE(l.items[0].error_code);
  EXPECT_EQ(sem->available_permits(), 100u);
  const json log = calls(21);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["body"]["cookie"], "");
  EXPECT_EQ(log[1]["body"]["cookie"], "3");
  EXPECT_EQ(log[0]["body"]["recurse"], true);
  EXPECT_TRUE(log[0]["body"]["limit"].is_null());
  auto& st = ctx->stats();
  EXPECT_EQ(st.hc_rebuild_fetch_count.load(), 2u);
  EXPECT_EQ(st.hc_rebuild_objects_received.load(), 2u + 1u);  // page 1 of 3 ends in c's first part: 2
  EXPECT_EQ(events("Done with records in the List Batch! Empty cookie").size(), 1u);
  EXPECT_EQ(events("Fetch response received for path: \"/s\" and cookie: \"3\"").size(), 1u);
}

TEST_F(RebuildLister, ThreeFullPages) {
  ctl("PUT", "/profiles/7/12", {{"pageSize", 2}});
  const std::string snap =
      seed(json::array({file("/s/1", 1), file("/s/2", 2), file("/s/3", 1), file("/s/4", 3), file("/s/5", 1)}));
  Listing l = run(context(), snap, std::make_shared<infra::sync::Semaphore>(10));
  ASSERT_EQ(l.items.size(), 5u);
  std::vector<std::string> cookies, paths;
  std::vector<uint64_t> permits;
  for (auto& s : l.items) {
    cookies.push_back(s.cookie);
    paths.push_back(s.path);
    permits.push_back(s.permits);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/s/1", "/s/2", "/s/3", "/s/4", "/s/5"}));
  EXPECT_EQ(cookies, (std::vector<std::string>{"", "", "2", "2", "4"}));
  EXPECT_EQ(permits, (std::vector<uint64_t>{1, 2, 1, 3, 1}));
  EXPECT_EQ(calls(21).size(), 3u);
}

TEST_F(RebuildLister, AFailedFirstCallIsQueuedAndEnds) {
  const std::string snap = seed(json::array({file("/s/a", 1)}));
  auto ctx = context();
  fault(21, {{"status", 400}, {"contentType", "application/json"},
             {"body", R"({"code":"QuennarData-1001","message":"no","retryable":false})"}});
  Listing l = run(ctx, snap, nullptr);
  EXPECT_TRUE(l.items.empty());
  EXPECT_EQ(l.errors, std::vector<int64_t>{100003});
  EXPECT_EQ(ctx->stats().hc_rebuild_fetch_count.load(), 1u);
  EXPECT_EQ(ctx->stats().hc_rebuild_fetch_elapsed.load(), 0u);
  EXPECT_EQ(ctx->stats().hc_rebuild_objects_received.load(), 0u);
  EXPECT_EQ(events("Fetch response received for path:").size(), 1u);
  EXPECT_TRUE(events("Done with records").empty());
}

TEST_F(RebuildLister, MoreChunksThanTheSemaphoreHoldsAreServed) {
  ctl("PUT", "/profiles/7/12", {{"chunkBudget", 50000}});
  const std::string snap = seed(json::array({file("/s/big", 40000), file("/s/small", 1)}));
  auto sem = std::make_shared<infra::sync::Semaphore>(32000);
  Listing l = run(context(), snap, sem);
  ASSERT_EQ(l.items.size(), 2u);
  EXPECT_EQ(l.items[0].permits, 32000u);
  EXPECT_EQ(l.items[1].permits, 1u);
  EXPECT_EQ(sem->available_permits(), 32000u);
}

TEST_F(RebuildLister, AConsumerThatLeavesStopsTheListing) {
  // A queue of one and a page of three: whichever send meets the closed queue, it is one
  // of page 1's, so no second page is asked for.
  ctl("PUT", "/profiles/7/12", {{"pageSize", 3}});
  const std::string snap =
      seed(json::array({file("/s/1", 1), file("/s/2", 1), file("/s/3", 1), file("/s/4", 1), file("/s/5", 1)}));
  Listing l = run(context(), snap, nullptr, /*cap=*/1, /*stop_after=*/1);
  EXPECT_EQ(l.items.size(), 1u);
  EXPECT_EQ(calls(21).size(), 1u);
}

TEST_F(RebuildLister, AClosedSemaphoreGivesOneErrorThenTheEnd) {
  ctl("PUT", "/profiles/7/12", {{"pageSize", 2}});
  const std::string snap = seed(json::array({file("/s/1", 0), file("/s/2", 1), file("/s/3", 1)}));
  auto sem = std::make_shared<infra::sync::Semaphore>(10);
  sem->close();
  Listing l = run(context(), snap, sem);
  ASSERT_EQ(l.items.size(), 1u);  // the item that needs no permits
  EXPECT_EQ(l.items[0].path, "/s/1");
  EXPECT_EQ(l.errors, std::vector<int64_t>{100022});
  EXPECT_EQ(calls(21).size(), 1u);
  EXPECT_EQ(events("Error acquiring semaphore: ").size(), 1u);
}

}  // namespace
}  // namespace syncer
