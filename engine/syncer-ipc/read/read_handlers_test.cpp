// The read session's listing and block commands through the header, against the
// storage-service double on 127.0.0.1 (TLS with the test CA). The read sessions are real ones
// started on the double; the double's request log is the evidence of what was sent.

#include <velmar.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "c_records.h"
#include "engtest/double_ctx.h"
#include "engtest/header_driver.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/rd/params.h"
#include "syncer/rd/read_inner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using syncer::rd::read::ReadInner;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

Vec_String* texts(std::initializer_list<std::string> items) {
  auto* v = new_str_vec();
  for (const auto& t : items) add_str_to_vec(v, t.c_str());
  return v;
}

class ReadHandlers : public engtest::DoubleCtx {
 protected:
  void SetUp() override {
    DoubleCtx::SetUp();
    char t[] = "/tmp/velmar-rdh-XXXXXX";
    tmp_ = ::mkdtemp(t);
    ASSERT_EQ(new_dispatcher(2, 2, 16, &d_, 1, "read"), 0);
    drv_ = std::make_unique<engtest::HeaderDriver>(d_);
  }
  void TearDown() override {
    drv_->stop();
    close_dispatcher(d_);
    for (auto* r : reads_) close_read(r);
    fs::remove_all(tmp_);
    DoubleCtx::TearDown();
  }

  // A read session on the double, bound to `snapshot_id` (empty: none), started for real.
  ::Read* open_read(const std::string& snapshot_id) {
    const json s = ctl("POST", "/sessions", {{"type", 2}, {"storageId", kStorage}, {"csetId", cset_}, {"tenantId", "t"}});
    qnspec::session::Session session;
    session.refresh_token = qnspec::SecretString(s["refreshToken"].get<std::string>());
    session.access_token = qnspec::SecretString(s["accessToken"].get<std::string>());
    session.session_id = s["id"];
    session.token_type = qnspec::session::TokenType::Access;
    auto p = syncer::rd::ReadParams::new_(dbl()->ServiceHost(), kStorage, cset_, snapshot_id, std::move(session), "t",
                                          42, "fs");
    if (!p) throw std::runtime_error(p.error().debug());
    p->meta_retry_info = {1000, 30000, 2.0f, 5000, 0};
    auto made = drive(ReadInner::with_context(rt_, std::move(*p)));
    if (!made) throw std::runtime_error(made.error().debug());
    auto* r = new ::Read{*made};
    reads_.push_back(r);
    return r;
  }
  std::shared_ptr<syncer::context::Context> ctx_of(::Read* r) {
    return std::dynamic_pointer_cast<ReadInner>(r->ref)->ctx();
  }

  // A committed snapshot of these file records in the test's change set; its id.
  std::string seed(const json& files) {
    return ctl("POST", "/snapshots/7/" + std::to_string(cset_), {{"files", files}})["id"];
  }
  Value call(std::function<void(uint64_t)> f) { return drv_->call(std::move(f)); }
  // The body of the only request of that call since the last reset.
  json only_body(int call) {
    auto c = calls(call);
    EXPECT_EQ(c.size(), 1u);
    return c.empty() ? json() : c.back()["body"];
  }
  static bool absent(const json& body, const char* key) { return !body.contains(key) || body[key].is_null(); }

  std::string tmp_;
  ::Dispatcher* d_ = nullptr;
  std::unique_ptr<engtest::HeaderDriver> drv_;
  std::vector<::Read*> reads_;
};

TEST_F(ReadHandlers, ReadDirPagesSendTheLimitAndCookieAsGiven) {
  const auto snap = seed(json::array({{{"path", "/d"}, {"syncMethod", "Folder"}},
                                      {{"path", "/d/a"}, {"stat", {{"size", 3}}}},
                                      {{"path", "/d/b"}, {"stat", {{"size", 4}}}}}));
  auto* rd = open_read(snap);
  struct Row {
    uint64_t limit;
    const char* cookie;
  };
  for (const Row& row : {Row{0, ""}, Row{500, ""}, Row{0, "0"}}) {
    SCOPED_TRACE(std::to_string(row.limit) + "/" + row.cookie);
    ctl("DELETE", "/log");
    Value v = call([&](uint64_t r) { read_dir(r, d_, rd, "/d", row.limit, row.cookie); });
    ASSERT_EQ(engtest::outcome(v).code, 0);
    std::set<std::string> paths;
    for (uint64_t i = 0; i < v.qn_obj_vec_ptr.elements.len; ++i)
      paths.insert(text_of(v.qn_obj_vec_ptr.elements.ptr[i].path));
    EXPECT_TRUE(paths.count("/d/a") && paths.count("/d/b")) << paths.size();
    read_free_qn_objects(v.qn_obj_vec_ptr);
    const json body = only_body(21);
    if (row.limit == 0) EXPECT_TRUE(absent(body, "limit")) << body;
    else EXPECT_EQ(body["limit"].dump(), "\"" + std::to_string(row.limit) + "\"");  // the log keeps 64-bit numbers as text
    ASSERT_TRUE(body.contains("cookie"));
    EXPECT_EQ(body["cookie"], row.cookie);
    EXPECT_EQ(body["snapshotID"], snap);
    EXPECT_EQ(body["recurse"], false);
    EXPECT_EQ(body["fetchBMap"], false);
  }
}

TEST_F(ReadHandlers, APageWithABlockStoredAttributeFailsWhole) {
  const auto snap = seed(json::array(
      {{{"path", "/d"}, {"syncMethod", "Folder"}},
       {{"path", "/d/a"}, {"attrs", json::array({{{"attrID", "small"}, {"attrBuf", "0102"}}})}},
       {{"path", "/d/x"}, {"attrs", json::array({{{"attrID", "big"}, {"blockId", "blk-big"}, {"size", 9}}})}}}));
  auto* rd = open_read(snap);
  Value v = call([&](uint64_t r) { read_dir(r, d_, rd, "/d", 0, ""); });
  auto o = engtest::outcome(v);
  EXPECT_EQ(o.code, 100070);
  EXPECT_NE(o.text.find("Unexpected large attr found for path:\"/d/x\"."), std::string::npos) << o.text;
  EXPECT_EQ(v.qn_obj_vec_ptr.elements.ptr, nullptr);

  // The listing form with the same check.
  Value q = call([&](uint64_t r) { read_fetch_qn_objects(r, d_, rd, snap.c_str(), "/d", "", false, 0, new_str_vec(), false, false, false); });
  EXPECT_EQ(engtest::outcome(q).code, 100070);
  EXPECT_EQ(q.qn_obj_vec_ptr.elements.ptr, nullptr);
}

TEST_F(ReadHandlers, ReadFetchSendsADiffOnlyAgainstANonEmptyBase) {
  const auto snap = seed(json::array({{{"path", "/f"}, {"stat", {{"size", 3}}}}}));
  auto* rd = open_read(snap);
  struct Row {
    const char* base;
    bool fetch_all;
  };
  for (const Row& row : {Row{"", true}, Row{"", false}, Row{"base-1", true}}) {
    SCOPED_TRACE(row.base);
    ctl("DELETE", "/log");
    Value v = call([&](uint64_t r) {
      read_fetch(r, d_, rd, snap.c_str(), "/f", "", 0, texts({"a1"}), false, true, true, row.base, row.fetch_all);
    });
    ASSERT_EQ(engtest::outcome(v).code, 0);
    ASSERT_EQ(v.fetch_rsp.paths.len, 1u);
    free_read_fetch_rsp(v.fetch_rsp);
    const json body = only_body(21);
    EXPECT_EQ(body["includeAttrs"], json::array({"a1"}));
    EXPECT_EQ(body["fetchBMap"], true);
    EXPECT_EQ(body["continueOnBlockError"], true);
    if (std::string(row.base).empty()) {
      EXPECT_TRUE(absent(body, "diffFetch")) << body;
    } else {
      EXPECT_EQ(body["diffFetch"]["baseSnapshotID"], row.base);
      EXPECT_EQ(body["diffFetch"]["fetchAllBmap"], true);
    }
  }
  // A missing path is 100044 naming it.
  Value m = call([&](uint64_t r) { read_fetch(r, d_, rd, snap.c_str(), "/nope", "", 0, new_str_vec(), false, false, false, "", false); });
  auto o = engtest::outcome(m);
  EXPECT_EQ(o.code, 100044);
  EXPECT_NE(o.text.find("No such path exist \"/nope\""), std::string::npos) << o.text;
}

TEST_F(ReadHandlers, MultiSnapshotMissingPathNamesTheRequestedPath) {
  seed(json::array({{{"path", "/p"}}}));
  auto* rd = open_read("");
  fault(24, {{"status", 404},
             {"contentType", "application/json"},
             {"body", json{{"code", "QuennarData-1003"}, {"message", "the service's own words"}, {"retryable", false}}.dump()}});
  Value v = call([&](uint64_t r) { multi_snapshots_fetch(r, d_, rd, "", "/p/q", false, false, 100, new_str_vec()); });
  auto o = engtest::outcome(v);
  EXPECT_EQ(o.code, 100044);
  EXPECT_NE(o.text.find("No such path exist \"/p/q\""), std::string::npos) << o.text;
  EXPECT_EQ(o.text.find("the service's own words"), std::string::npos) << o.text;
  EXPECT_EQ(v.multi_snap_fetch_ptr.paths.ptr, nullptr);

  // Another service error is answered as it came; bad parameters send nothing.
  fault(24, {{"status", 404},
             {"contentType", "application/json"},
             {"body", json{{"code", "QuennarData-1001"}, {"message", "other"}, {"retryable", false}}.dump()}});
  Value w = call([&](uint64_t r) { multi_snapshots_fetch(r, d_, rd, "", "/p", false, false, 100, new_str_vec()); });
  auto ow = engtest::outcome(w);
  EXPECT_NE(ow.code, 100044);
  EXPECT_NE(ow.text.find("QuennarData-1001"), std::string::npos) << ow.text;
  ctl("DELETE", "/log");
  Value bad = call([&](uint64_t r) { multi_snapshots_fetch(r, d_, rd, "", "/p", false, false, 1, new_str_vec()); });
  EXPECT_EQ(engtest::outcome(bad).code, 100035);
  EXPECT_TRUE(calls(24).empty());
}

TEST_F(ReadHandlers, MultiSnapshotFiltersChooseTheVersions) {
  std::vector<std::string> snaps;
  for (int i = 0; i < 3; ++i)
    snaps.push_back(seed(json::array({{{"path", "/v"}, {"stat", {{"size", 10 + i}, {"mtime", 100 * (i + 1)}}}}})));
  auto* rd = open_read("");
  auto versions = [&](Value& v) {
    std::vector<std::string> out;
    EXPECT_EQ(engtest::outcome(v).code, 0);
    auto& paths = v.multi_snap_fetch_ptr.paths;
    EXPECT_EQ(paths.len, 1u);
    for (uint64_t i = 0; paths.len && i < paths.ptr[0].versions.len; ++i)
      out.push_back(text_of(paths.ptr[0].versions.ptr[i].snapshot_id));
    free_multi_snap_objects(v.multi_snap_fetch_ptr);
    return out;
  };
  Value all = call([&](uint64_t r) { multi_snapshots_fetch(r, d_, rd, "", "/v", false, false, 100, new_str_vec()); });
  EXPECT_EQ(versions(all), snaps);
  Value latest = call([&](uint64_t r) { multi_snapshots_fetch(r, d_, rd, "", "/v", true, false, 100, new_str_vec()); });
  EXPECT_EQ(versions(latest), std::vector<std::string>{snaps[2]});
  Value ranged = call([&](uint64_t r) {
    ranged_snapshot_fetch(r, d_, rd, "", "/v", snaps[0].c_str(), snaps[1].c_str(), false, 100, new_str_vec());
  });
  EXPECT_EQ(versions(ranged), (std::vector<std::string>{snaps[0], snaps[1]}));
  // The second form: the mtime window of one filter keeps the middle version.
  auto* filters = new_multi_snapshot_req_filter_vec();
  add_filter_to_multi_snap_fetch_v2_req(filters, "", true, 150, 250, "", "", "", new_attribute_filters_vec());
  Value v2 = call([&](uint64_t r) {
    multi_snapshots_fetch_v2(r, d_, rd, "", "/v", false, false, 100, new_str_vec(), "", false, false, filters, nullptr);
  });
  EXPECT_EQ(versions(v2), std::vector<std::string>{snaps[1]});
  EXPECT_EQ(calls(25).size(), 1u);
}

TEST_F(ReadHandlers, ListingWithAttributesRefusesASecondSnapshotBeforeSending) {
  const auto snap = seed(json::array({{{"path", "/f"}}}));
  auto* rd = open_read(snap);
  Value v = call([&](uint64_t r) {
    read_fetch_qn_objects_with_attrs(r, d_, rd, "another-snapshot", "/", "", false, 0, new_str_vec(), false);
  });
  auto o = engtest::outcome(v);
  EXPECT_EQ(o.code, 100035);
  EXPECT_NE(o.text.find("another-snapshot"), std::string::npos) << o.text;
  EXPECT_TRUE(calls(21).empty());
}

TEST_F(ReadHandlers, LookupsNeedExactlyOneSnapshotChoice) {
  const auto snap = seed(json::array({{{"path", "/f"}}}));
  auto* bound = open_read(snap);
  auto* free_rd = open_read("");
  Value a = call([&](uint64_t r) { lookup(r, d_, free_rd, "/f", new_str_vec()); });
  EXPECT_EQ(engtest::outcome(a).code, 100035);
  Value b = call([&](uint64_t r) { multi_snapshots_lookup(r, d_, bound, snap.c_str(), "/f", new_str_vec()); });
  EXPECT_EQ(engtest::outcome(b).code, 100035);
  EXPECT_TRUE(calls(21).empty());
}

TEST_F(ReadHandlers, FetchChunksAsksForCacheSyncOnlyFromAConnectedCacheServer) {
  const auto snap = seed(json::array({{{"path", "/f"},
                                       {"stat", {{"size", 8192}}},
                                       {"chunks", json::array({{{"offset", 0}, {"size", 4096}, {"blockId", "b0"}},
                                                               {{"offset", 4096}, {"size", 4096}, {"blockId", "b1"}}})}}}));
  struct Row {
    bool configured, disconnected, sync;
  };
  for (const Row& row : {Row{false, false, false}, Row{false, true, false}, Row{true, false, true}, Row{true, true, false}}) {
    SCOPED_TRACE(std::to_string(row.configured) + std::to_string(row.disconnected));
    profile({{"cacheAttached", row.configured}});
    auto* rd = open_read(snap);
    if (row.disconnected) ctx_of(rd)->set_kw_disconnected(syncer::error::Error::unknown("cache server gone"));
    ctl("DELETE", "/log");
    auto* req = new_fetch_chunks_req_vec();
    add_fetch_chunks_req_to_vec(req, "/f", snap.c_str(), 0, 8192);
    Value v = call([&](uint64_t r) { fetch_chunks(r, d_, rd, req, ""); });
    ASSERT_EQ(engtest::outcome(v).code, 0);
    ASSERT_EQ(v.qn_obj_fetch_chunks_ptr.paths.len, 1u);
    free_qn_fetch_chunks_objects(v.qn_obj_fetch_chunks_ptr);
    const json body = only_body(23);
    EXPECT_EQ(body["cacheSync"], row.sync);
    EXPECT_EQ(body["cacheBagSupport"], true);
    EXPECT_EQ(body["includeDownloadInfo"], false);
  }
  profile({{"cacheAttached", false}});
}

TEST_F(ReadHandlers, DownloadInformationOfThreeBlocksOfOneBag) {
  profile({{"bagPolicy", "Bag"}});
  const fs::path dir = fs::path(tmp_) / "src";
  fs::create_directories(dir);
  {
    std::mt19937 gen(7);
    std::string bytes(3 * 65536, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(gen());
    std::ofstream(dir / "f", std::ios::binary) << bytes;
  }
  const json seeded = ctl("POST", "/snapshots/7/" + std::to_string(cset_),
                          {{"from", {{"dir", dir.string()}, {"syncMethod", "File64K"}, {"compression", "None"}}}});
  std::vector<std::string> ids;
  for (auto& o : seeded["manifest"])
    for (auto& b : o["blocks"]) ids.push_back(b["blockId"]);
  ASSERT_EQ(ids.size(), 3u) << seeded.dump();
  auto* rd = open_read(seeded["id"]);
  Value v = call([&](uint64_t r) { read_fetch_download_info(r, d_, rd, texts({ids[0], ids[1], ids[2]})); });
  ASSERT_EQ(engtest::outcome(v).code, 0);
  EXPECT_EQ(v.fetch_download_info_rsp.block_info_map.len, 3u);
  EXPECT_EQ(v.fetch_download_info_rsp.download_info_map.len, 1u);
  free_read_fetch_download_info_rsp(v.fetch_download_info_rsp);
  profile({{"bagPolicy", "Block"}});
}

}  // namespace
