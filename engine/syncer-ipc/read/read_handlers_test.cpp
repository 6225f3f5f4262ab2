// The read session's listing and block commands through the header, against the
// storage-service double on 127.0.0.1 (TLS with the test CA). The read sessions are real ones
// started on the double; the double's request log is the evidence of what was sent.

#include <velmar.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <algorithm>
#include <set>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "c_records.h"
#include "engtest/double_ctx.h"
#include "engtest/header_driver.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/rd/params.h"
#include "syncer/chdrd/cached_read.h"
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

  // A read session on the double, bound to `snapshot_id` (empty: none), opened through the header.
  ::Read* open_read(const std::string& snapshot_id) {
    const json s = ctl("POST", "/sessions", {{"type", 2}, {"storageId", kStorage}, {"csetId", cset_}, {"tenantId", "t"}});
    const std::string sid = s["id"], rtok = s["refreshToken"];
    auto* p = new_read_params(dbl()->ServiceHost().c_str(), kStorage, cset_, snapshot_id.c_str(),
                              new_session(sid.c_str(), rtok.c_str()), "t", 42, "fs");
    if (!p) throw std::runtime_error("read parameters refused");
    set_restore_meta_retry_info(p, 1000, 30000, 2.0f, 5000, 0);
    Value v = call([&](uint64_t r) { new_read(r, d_, p); });
    free_read_params(p);
    const auto o = engtest::outcome(v);
    if (o.code != 0 || !v.read_ptr) throw std::runtime_error("new_read: " + o.text);
    reads_.push_back(v.read_ptr);
    return v.read_ptr;
  }
  std::shared_ptr<syncer::context::Context> ctx_of(::Read* r) {
    return std::dynamic_pointer_cast<ReadInner>(r->ref)->ctx();
  }

  // A committed snapshot of these file records in the test's change set; its id.
  std::string seed(const json& files) {
    return ctl("POST", "/snapshots/7/" + std::to_string(cset_), {{"files", files}})["id"];
  }
  // A snapshot of one file "f" stored for real from these 64 KiB blocks (`sparse`: indexes of
  // zero blocks stored as "Sparse"); its id and the ids of its data blocks in order.
  std::pair<std::string, std::vector<std::string>> seed_stored(const std::vector<std::string>& blocks,
                                                               const json& sparse = json::array()) {
    const fs::path dir = fs::path(tmp_) / ("src" + std::to_string(++seeds_));
    fs::create_directories(dir);
    std::string bytes;
    for (const auto& b : blocks) bytes += b;
    std::ofstream(dir / "f", std::ios::binary) << bytes;
    const json seeded = ctl("POST", "/snapshots/7/" + std::to_string(cset_),
                            {{"from",
                              {{"dir", dir.string()},
                               {"syncMethod", "File64K"},
                               {"compression", "ZLib"},
                               {"sparse", {{"f", sparse}}}}}});
    std::vector<std::string> ids;
    for (const json& snap : ctl("GET", "/snapshots/7/" + std::to_string(cset_)))
      if (snap["id"] == seeded["id"])
        for (const json& c : snap["files"][0]["chunks"])
          if (c.value("kind", "Block") == "Block") ids.push_back(c["blockId"]);
    return {seeded["id"], ids};
  }
  static std::string random_block(unsigned seed) {
    std::mt19937 gen(seed);
    std::string b(65536, '\0');
    for (auto& ch : b) ch = static_cast<char>(gen());
    return b;
  }
  // The types the answer lists, by block id; releases the list.
  static std::map<std::string, std::string> types_of(Value& v) {
    std::map<std::string, std::string> out;
    auto& l = v.block_type_info_vec_ptr.blocks;
    for (uint64_t i = 0; i < l.len; ++i) out[text_of(l.ptr[i].block_id)] = text_of(l.ptr[i].block_type);
    free_block_type_info_ptr(v.block_type_info_vec_ptr);
    return out;
  }

  // A cached read on the session, opened through the header (meta-ahead 1, read-ahead 0).
  ::CachedRead* open_cache(::Read* rd, uint64_t entries = 64) {
    Value v = call([&](uint64_t r) { init_cache(r, d_, rd, new_cache_params(1, entries, 0)); });
    const auto o = engtest::outcome(v);
    if (o.code != 0 || !v.cached_read_ptr) throw std::runtime_error("init_cache: " + o.text);
    return v.cached_read_ptr;
  }
  void close_cache(::CachedRead* cr) {
    Value v = call([&](uint64_t r) { close_cached_read(r, d_, cr); });
    EXPECT_EQ(engtest::outcome(v).code, 0);
  }
  CachedReadStats cache_stats(::CachedRead* cr) {
    Value v = call([&](uint64_t r) { get_cached_read_stats(r, d_, cr); });
    EXPECT_EQ(engtest::outcome(v).code, 0);
    CachedReadStats out{};
    if (v.cached_read_stats_ptr) {
      out = *v.cached_read_stats_ptr;
      free_cached_read_stats(v.cached_read_stats_ptr);
    }
    return out;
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
  int seeds_ = 0;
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

TEST_F(ReadHandlers, LookupsAnswerTheObjectOrAMissingPath) {
  const auto snap = seed(json::array({{{"path", "/f"}, {"stat", {{"size", 5}}},
                                       {"attrs", json::array({{{"attrID", "a1"}, {"attrBuf", "0102"}}})}}}));
  auto* bound = open_read(snap);
  auto* free_rd = open_read("");
  Value a = call([&](uint64_t r) { lookup(r, d_, bound, "/f", texts({"a1"})); });
  ASSERT_EQ(engtest::outcome(a).code, 0);
  EXPECT_EQ(text_of(a.qn_obj_ptr.path), "/f");
  EXPECT_EQ(a.qn_obj_ptr.qn_obj_stat.size, 5u);
  free_qn_object(a.qn_obj_ptr, false);
  Value b = call([&](uint64_t r) { multi_snapshots_lookup(r, d_, free_rd, snap.c_str(), "/f", new_str_vec()); });
  ASSERT_EQ(engtest::outcome(b).code, 0);
  EXPECT_EQ(text_of(b.qn_obj_ptr.path), "/f");
  free_qn_object(b.qn_obj_ptr, false);
  Value m = call([&](uint64_t r) { lookup(r, d_, bound, "/nope", new_str_vec()); });
  auto o = engtest::outcome(m);
  EXPECT_EQ(o.code, 100044);
  EXPECT_NE(o.text.find("No such path exist \"/nope\""), std::string::npos) << o.text;
}

TEST_F(ReadHandlers, ListingWithAttributesSendsTheSessionsSnapshotWhenTheCommandHasNone) {
  const auto snap = seed(json::array({{{"path", "/f"}, {"stat", {{"size", 1}}}}}));
  auto* rd = open_read(snap);
  for (const std::string& given : {std::string(), snap}) {
    ctl("DELETE", "/log");
    Value v = call([&](uint64_t r) {
      read_fetch_qn_objects_with_attrs(r, d_, rd, given.c_str(), "/", "", false, 0, new_str_vec(), true);
    });
    ASSERT_EQ(engtest::outcome(v).code, 0);
    read_free_qn_objects(v.qn_obj_vec_ptr);
    EXPECT_EQ(only_body(21)["snapshotID"], snap);
  }
}

TEST_F(ReadHandlers, ReadBlocksOfABagAndTwoSpecialBlocks) {
  profile({{"bagPolicy", "Bag"}});
  const std::string zero(65536, '\0');
  const std::vector<std::string> plain = {random_block(1), random_block(2), random_block(3)};
  auto [snap, ids] = seed_stored({plain[0], zero, plain[1], zero, plain[2]}, json::array({3}));
  ASSERT_EQ(ids.size(), 3u);
  auto* rd = open_read(snap);
  std::map<std::string, std::vector<uint8_t>> bufs;
  for (const auto& id : ids) bufs[id].assign(65536, 0xAB);
  bufs["Zero-65536"].assign(65536, 0xAB);
  bufs["Sparse-65536"].assign(65536, 0xAB);
  auto* req = new_read_blocks_req();
  for (auto& [id, b] : bufs) add_read_blocks_req_in_map(req, id.c_str(), b.data(), b.size());
  ctl("DELETE", "/log");
  Value v = call([&](uint64_t r) { read_blocks(r, d_, rd, req); });
  ASSERT_EQ(engtest::outcome(v).code, 0);
  auto types = types_of(v);
  EXPECT_EQ(types.size(), 5u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(types[ids[i]] == "Block" || types[ids[i]] == "Bag") << types[ids[i]];
    EXPECT_TRUE(std::string(bufs[ids[i]].begin(), bufs[ids[i]].end()) == plain[i]) << i;
  }
  EXPECT_EQ(types["Zero-65536"], "Zero");
  EXPECT_EQ(types["Sparse-65536"], "Sparse");
  for (const char* special : {"Zero-65536", "Sparse-65536"}) {
    const auto& b = bufs[special];
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0xAB; })) << special;
  }
  size_t gets = 0;
  for (auto& e : ctl("GET", "/log")) gets += e["listener"] == "store" && e["method"] == "GET";
  EXPECT_EQ(gets, 1u);  // one bag, one download
  profile({{"bagPolicy", "Block"}});
}

TEST_F(ReadHandlers, ReadBlocksOfNothingSendsNothing) {
  auto* rd = open_read(seed(json::array({{{"path", "/f"}}})));
  ctl("DELETE", "/log");
  Value v = call([&](uint64_t r) { read_blocks(r, d_, rd, new_read_blocks_req()); });
  ASSERT_EQ(engtest::outcome(v).code, 0);
  EXPECT_TRUE(types_of(v).empty());
  EXPECT_TRUE(calls(26).empty());
}

TEST_F(ReadHandlers, ABlockNoRecordNamesFailsTheRead) {
  auto [snap, ids] = seed_stored({random_block(4)});
  ASSERT_EQ(ids.size(), 1u);
  auto* rd = open_read(snap);
  ctl("POST", "/block-answers", {{"list", json::array({{{"blockId", "unknown-block"}, {"missing", true}}})}});
  std::vector<uint8_t> known(65536, 0xAB), unknown(16, 0xAB);
  auto* req = new_read_blocks_req();
  add_read_blocks_req_in_map(req, ids[0].c_str(), known.data(), known.size());
  add_read_blocks_req_in_map(req, "unknown-block", unknown.data(), unknown.size());
  Value v = call([&](uint64_t r) { read_blocks(r, d_, rd, req); });
  auto o = engtest::outcome(v);
  EXPECT_EQ(o.code, 100029);
  EXPECT_EQ(v.block_type_info_vec_ptr.blocks.ptr, nullptr);
  EXPECT_TRUE(std::all_of(unknown.begin(), unknown.end(), [](uint8_t c) { return c == 0xAB; }));
}

// One download is refused for good while twenty others stall. The answer is the error, and
// from the moment it arrives every destination is unreachable: a write after the answer would
// fault on the spot.
TEST_F(ReadHandlers, NoWriteIntoCallerMemoryAfterTheAnswer) {
  std::vector<std::string> blocks;
  for (unsigned i = 0; i < 21; ++i) blocks.push_back(random_block(100 + i));
  auto [snap, ids] = seed_stored(blocks);
  ASSERT_EQ(ids.size(), 21u);
  auto* rd = open_read(snap);
  const json store_get = {{"listener", "store"}, {"method", "GET"}};
  ctl("POST", "/faults", {{"match", store_get}, {"after", 0}, {"times", 1},
                          {"action", {{"xmlError", {{"status", 403}, {"code", "AccessDenied"}, {"message", "no"}}}}}});
  ctl("POST", "/faults", {{"match", store_get}, {"after", 1}, {"times", 20}, {"action", {{"stallMs", 1500}}}});

  // Each destination sits between two inaccessible pages.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t len = 65536, span = len + 2 * page;
  std::vector<uint8_t*> regions;
  auto* req = new_read_blocks_req();
  for (const auto& id : ids) {
    void* m = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(m);
    ASSERT_EQ(::mprotect(base + page, len, PROT_READ | PROT_WRITE), 0);
    regions.push_back(base);
    add_read_blocks_req_in_map(req, id.c_str(), base + page, len);
  }
  auto answer = drv_->submit([&](uint64_t r) { read_blocks(r, d_, rd, req); });
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  Value v = answer.get();
  // The caller lets go of its memory the moment the answer is there.
  for (auto* base : regions) ASSERT_EQ(::mprotect(base + page, len, PROT_NONE), 0);
  auto o = engtest::outcome(v);
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.text.find("AccessDenied"), std::string::npos) << o.text;
  // Past the stalls: whatever was still running has had its chance to write.
  std::this_thread::sleep_for(2s);
  for (auto* base : regions) ::munmap(base, span);
}

TEST_F(ReadHandlers, CachedReadRanges) {
  const std::vector<std::string> plain = {random_block(11), random_block(12), random_block(13)};
  auto [snap, ids] = seed_stored(plain);
  const std::string whole = plain[0] + plain[1] + plain[2];
  const uint64_t size = whole.size();
  auto* rd = open_read(snap);
  auto* cr = open_cache(rd);
  struct Row {
    const char* what;
    const char* path;
    uint64_t offset, len;
    int64_t code;
  };
  for (const Row& row : {Row{"size 0", "/f", 0, 0, 100041}, Row{"offset at the size", "/f", size, 1, 100048},
                         Row{"one byte past the end", "/f", size - 10, 11, 100041},
                         Row{"up to the end", "/f", size - 70000, 70000, 0}, Row{"across blocks", "/f", 65000, 2000, 0},
                         Row{"a folder", "/", 0, 1, 100043}}) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> buf(std::max<uint64_t>(row.len, 1), 0xAB);
    Value v = call([&](uint64_t r) { read_file(r, d_, cr, row.path, row.offset, row.len, buf.data()); });
    const auto o = engtest::outcome(v);
    EXPECT_EQ(o.code, row.code) << o.text;
    if (row.code == 0) {
      EXPECT_TRUE(std::string(buf.begin(), buf.begin() + row.len) == whole.substr(row.offset, row.len));
    }
  }
  // The second form names the snapshot; on a session bound to one it is refused.
  std::vector<uint8_t> buf(10);
  Value m = call([&](uint64_t r) { multi_snapshots_read_file(r, d_, cr, snap.c_str(), "/f", 0, 10, buf.data()); });
  EXPECT_EQ(engtest::outcome(m).code, 100035);
  close_cache(cr);
}

TEST_F(ReadHandlers, CachedLookupsComeFromTheFileStatCache) {
  const auto snap = seed(json::array({{{"path", "/f"}, {"stat", {{"size", 7}}}}}));
  auto* rd = open_read(snap);
  auto* cr = open_cache(rd);
  const auto before = cache_stats(cr);
  for (int i = 0; i < 2; ++i) {
    Value v = call([&](uint64_t r) { cached_lookup(r, d_, cr, "/f"); });
    ASSERT_EQ(engtest::outcome(v).code, 0);
    EXPECT_EQ(text_of(v.qn_obj_ptr.path), "/f");
    EXPECT_EQ(v.qn_obj_ptr.qn_obj_stat.size, 7u);
    free_qn_object(v.qn_obj_ptr, false);
  }
  EXPECT_EQ(calls(21).size(), 1u);  // the second came from the cache
  EXPECT_EQ(lines_with("op=\"cached_lookup\"").size(), 4u);
  // The multi-snapshot form is not checked against the session's snapshot, and a missing path
  // is 100044 without an info line.
  Value m = call([&](uint64_t r) { cached_multi_snapshots_lookup(r, d_, cr, "/f", snap.c_str()); });
  ASSERT_EQ(engtest::outcome(m).code, 0);
  free_qn_object(m.qn_obj_ptr, false);
  Value missing = call([&](uint64_t r) { cached_lookup(r, d_, cr, "/nope"); });
  EXPECT_EQ(engtest::outcome(missing).code, 100044);
  // Look-ups use only the file-stat cache: the six counters have not moved.
  const auto after = cache_stats(cr);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  close_cache(cr);
}

TEST_F(ReadHandlers, CachedReadAfterCloseAnswersAQueueError) {
  auto [snap, ids] = seed_stored({random_block(21)});
  auto* rd = open_read(snap);
  auto* cr = open_cache(rd);
  // A command still holding its copy of the handle when the close comes.
  auto* late = new ::CachedRead{cr->ref};
  // The statistics loop logs the counters once when it starts; wait for that line first.
  infra::testing::eventually([&] { return count("filestat_cache_hits=") >= 1; });
  const size_t logged = count("filestat_cache_hits=");
  close_cache(cr);
  EXPECT_EQ(count("filestat_cache_hits="), logged + 1);  // the close logs the counters once
  std::vector<uint8_t> buf(100);
  Value v = call([&](uint64_t r) { read_file(r, d_, late, "/f", 0, 100, buf.data()); });
  const auto o = engtest::outcome(v);
  EXPECT_TRUE(o.code == 100028 || o.code == 100015) << o.code << " " << o.text;
  Value l = call([&](uint64_t r) { cached_lookup(r, d_, late, "/f"); });
  const auto ol = engtest::outcome(l);
  EXPECT_TRUE(ol.code == 100028 || ol.code == 100015) << ol.code << " " << ol.text;
  delete late;
}

TEST_F(ReadHandlers, InitCacheValidatesAndNumbersTheCaches) {
  auto* rd = open_read(seed(json::array({{{"path", "/f"}}})));
  struct Row {
    uint64_t meta_ahead, entries, read_ahead;
    int64_t code;
  };
  std::vector<uint64_t> ids;
  for (const Row& row : {Row{1, 32, 2, 0}, Row{1, 31, 2, 100046}, Row{256, 64, 1, 0}, Row{257, 64, 1, 100046},
                         Row{1, 0, 0, 100046}}) {
    SCOPED_TRACE(std::to_string(row.meta_ahead) + "/" + std::to_string(row.entries) + "/" +
                 std::to_string(row.read_ahead));
    Value v = call([&](uint64_t r) { init_cache(r, d_, rd, new_cache_params(row.meta_ahead, row.entries, row.read_ahead)); });
    EXPECT_EQ(engtest::outcome(v).code, row.code);
    if (row.code == 0) {
      ASSERT_NE(v.cached_read_ptr, nullptr);
      ids.push_back(v.cached_read_ptr->ref->cache_id());
      close_cache(v.cached_read_ptr);
    } else {
      EXPECT_EQ(v.cached_read_ptr, nullptr);
    }
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(count("CachedRead Param Details: "), 2u);
}

// Commands of every kind on one read and one cached read at the same time, from the header
// driver's ten request threads; each answers once and correctly.
TEST_F(ReadHandlers, ConcurrentCommandsOnOneRead) {
  profile({{"bagPolicy", "Bag"}});
  const std::vector<std::string> plain = {random_block(31), random_block(32), random_block(33)};
  auto [snap, ids] = seed_stored(plain);
  ASSERT_EQ(ids.size(), 3u);
  auto* rd = open_read(snap);
  auto* cr = open_cache(rd);
  constexpr int kRounds = 8;
  std::vector<std::vector<uint8_t>> direct(kRounds, std::vector<uint8_t>(3 * 65536, 0xAB));
  std::vector<std::vector<uint8_t>> cached(kRounds, std::vector<uint8_t>(1000, 0xAB));
  std::vector<std::future<Value>> reads, ranges, lists, looks, chunks;
  for (int i = 0; i < kRounds; ++i) {
    auto* req = new_read_blocks_req();
    for (int k = 0; k < 3; ++k) add_read_blocks_req_in_map(req, ids[k].c_str(), direct[i].data() + k * 65536, 65536);
    reads.push_back(drv_->submit([&, req](uint64_t r) { read_blocks(r, d_, rd, req); }));
    ranges.push_back(drv_->submit([&, i](uint64_t r) { read_file(r, d_, cr, "/f", 65000 + i, 1000, cached[i].data()); }));
    lists.push_back(drv_->submit([&](uint64_t r) { read_dir(r, d_, rd, "/", 0, ""); }));
    looks.push_back(drv_->submit([&](uint64_t r) { cached_lookup(r, d_, cr, "/f"); }));
    auto* fc = new_fetch_chunks_req_vec();
    add_fetch_chunks_req_to_vec(fc, "/f", snap.c_str(), 0, 3 * 65536);
    chunks.push_back(drv_->submit([&, fc](uint64_t r) { fetch_chunks(r, d_, rd, fc, ""); }));
  }
  const std::string whole = plain[0] + plain[1] + plain[2];
  for (int i = 0; i < kRounds; ++i) {
    Value a = reads[i].get();
    ASSERT_EQ(engtest::outcome(a).code, 0);
    EXPECT_EQ(types_of(a).size(), 3u);
    EXPECT_TRUE(std::string(direct[i].begin(), direct[i].end()) == whole) << i;
    Value b = ranges[i].get();
    ASSERT_EQ(engtest::outcome(b).code, 0);
    EXPECT_TRUE(std::string(cached[i].begin(), cached[i].end()) == whole.substr(65000 + i, 1000)) << i;
    Value c = lists[i].get();
    ASSERT_EQ(engtest::outcome(c).code, 0);
    read_free_qn_objects(c.qn_obj_vec_ptr);
    Value d = looks[i].get();
    ASSERT_EQ(engtest::outcome(d).code, 0);
    free_qn_object(d.qn_obj_ptr, false);
    Value e = chunks[i].get();
    ASSERT_EQ(engtest::outcome(e).code, 0);
    free_qn_fetch_chunks_objects(e.qn_obj_fetch_chunks_ptr);
  }
  close_cache(cr);
  profile({{"bagPolicy", "Block"}});
}

}  // namespace
