// The read session against the storage-service double (TLS with the test CA, every wait on
// the test clock): opening it, look-ups with block-stored attribute values, block reads into
// caller memory, and the block-stored change-set attribute download.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "engtest/double_session.h"
#include "infra/sync/semaphore.h"
#include "syncer/bkp/cset_attr.h"
#include "syncer/bkp/params.h"
#include "syncer/context/task_params.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/listing.h"
#include "syncer/rd/read_inner.h"
#include "syncer/rd/read_lib.h"
#include "syncer/rd/read_lib_attrs.h"
#include "syncer/rst/rst_double_test_util.h"

namespace syncer::rd::read {
namespace {

namespace rs = qnspec::restore_spec;
using rsttest::json;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
std::string text(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<absent>"; }

class ReadDouble : public rsttest::RstDouble {
 protected:
  void TearDown() override {
    read_lib::set_decode_gate_for_test({});
    read_lib::set_attr_info_fetch_for_test({});
    ctl("POST", "/listeners/cache/start");
    for (auto& rd : opened_) rd->ctx()->session().set_session_ended();
    RstDouble::TearDown();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto f = spawn(std::move(aw));
    drive_until([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  }
  std::shared_ptr<ReadInner> session(std::shared_ptr<context::Context> ctx = nullptr) {
    return std::make_shared<ReadInner>(ctx ? std::move(ctx) : context(), chdrd::types::CachedReadDataLimit(0, 0));
  }
  ReadParams params(const std::string& snapshot) {
    const json s = ctl("POST", "/sessions", {{"type", 2}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
    auto rec = engtest::to_session(s);
    auto p = ReadParams::new_(dbl_->ServiceHost(), 7, 12, snapshot, rec, "tenant-a", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    return std::move(*p);
  }
  infra::Expected<std::shared_ptr<ReadInner>, error::Error> open(ReadParams p) {
    auto r = run(ReadInner::with_context(rt_, std::move(p), std::make_shared<context::RestClientFactory>()));
    if (r) opened_.push_back(*r);
    return r;
  }
  size_t store_gets(const std::string& listener) {
    size_t n = 0;
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == listener && e["method"] == "GET") ++n;
    return n;
  }
  std::shared_ptr<context::Context> kw_context() {
    ctl("PUT", "/profiles/7/12", {{"cacheAttached", true}});
    return context(false, {10, 20, 2.0f, 500, 0}, [](qnspec::cset::GetSyncConfigRsp& cfg) {
      cfg.tarn_hold_configured = true;
      qnspec::cset::TarnholdInfo kw;
      kw.kw_retry_info = {10, 20, 2.0f, 50, 0};
      kw.cache_type = "Tarnhold";
      kw.fallback_to_cloud = true;
      cfg.tarn_hold_info = kw;
    });
  }
  // A backup context on the same change set (the change-set attribute read is a backup's).
  std::shared_ptr<context::Context> backup_context() {
    const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
    auto rec = engtest::to_session(s);
    auto p = bkp::BackupParams::new_(dbl_->ServiceHost(), 7, 12, rec, "tenant-a", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    auto ctx = context::ContextBuilder::new_(context::TaskParams{std::move(*p)})
                   .with_runtime(rt_)
                   .with_client_factory(std::make_shared<context::RestClientFactory>())
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    if (auto r = (*ctx)->set_sync_config(qnspec::cset::GetSyncConfigRsp::default_config()); !r)
      throw std::runtime_error(r.error().debug());
    backups_.push_back(*ctx);
    return *ctx;
  }
  // One snapshot holding "/o" with the attributes given (see the double's seed).
  void seed_object(json attrs) {
    snapshot_ = ctl("POST", "/snapshots/7/12", {{"files", {{{"path", "/o"}, {"stat", {{"size", 1}}}, {"attrs", attrs}}}}})["id"];
  }
  std::vector<std::shared_ptr<ReadInner>> opened_;
  std::vector<std::shared_ptr<context::Context>> backups_;
};

// Destinations for the requested blocks, each filled with a canary first.
struct Buffers {
  std::map<std::string, std::vector<uint8_t>> by_id;
  ReadBlocksRequest request() {
    ReadBlocksRequest r;
    for (auto& [id, v] : by_id) r[id] = infra::mem::CallerBuffer{v.data(), v.size()};
    return r;
  }
  void add(const std::string& id, size_t len) { by_id[id] = std::vector<uint8_t>(len, 0xAB); }
  std::string text(const std::string& id) const { return std::string(by_id.at(id).begin(), by_id.at(id).end()); }
  bool untouched(const std::string& id) const {
    const auto& v = by_id.at(id);
    return std::all_of(v.begin(), v.end(), [](uint8_t c) { return c == 0xAB; });
  }
};

// ------------------------------------------------------------------ the session

TEST_F(ReadDouble, SnapshotChoice) {
  struct Case {
    std::optional<std::string> requested;
    std::string own;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "s1", "s1"}, {std::nullopt, "", std::nullopt}, {"s2", "", "s2"},
      {"s2", "s1", std::nullopt}, {"", "", std::nullopt},          {"", "s1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = params(c.own);
    auto r = p.is_valid_snapshot(c.requested);
    if (c.chosen) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(*r, *c.chosen);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(),
                "UnexpectedInput Error: Unexpected Input: Given snapshot_id and snapshot_id in context are both set or "
                "unset.");
    }
  }
}

TEST_F(ReadDouble, BudgetsAreHalfTheDataLimit) {
  for (const uint32_t mib : {512u, 1u, 0u}) {
    SCOPED_TRACE(mib);
    json cfg = ctl("GET", "/profiles/7/12")["syncConfig"];
    cfg["concurrencyBoundaries"]["maxDataSize"] = mib;
    ctl("PUT", "/profiles/7/12", {{"syncConfig", cfg}});
    auto rd = open(params("s"));
    ASSERT_TRUE(rd) << rd.error().debug();
    const uint64_t half = (uint64_t{mib} << 20) >> 1;
    EXPECT_EQ((*rd)->budgets().get_current_data_limit().limit(), half);
    EXPECT_EQ((*rd)->budgets().get_ahead_data_limit().limit(), half);
    (*rd)->close();
  }
  EXPECT_EQ(lines("OpenSSL version: ").size(), 3u);
}

TEST_F(ReadDouble, AFailedStartIsTheAnswer) {
  fault(6, {{"status", 400},
            {"body", R"({"code":"QuennarControl-1001","message":"no","retryable":false})"},
            {"contentType", "application/json"}});
  auto rd = open(params("s"));
  ASSERT_FALSE(rd);
  EXPECT_NE(rd.error().errcode(), 0);
}

TEST_F(ReadDouble, FileLimitIsSetOnce) {
  auto rd = session();
  auto zero = rd->set_file_limit(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "Invalid Read params. Error : file limit must be greater than zero");
  EXPECT_TRUE(rd->set_file_limit(8));
  auto again = rd->set_file_limit(8);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Invalid Read params. Error : file limit is already set");
  EXPECT_EQ(lines("op=\"set_file_limit\" limit=8").size(), 3u);  // two calls, one error line

  auto p = params(snapshot_);
  p.file_limit = 4;
  auto opened = open(std::move(p));
  ASSERT_TRUE(opened) << opened.error().debug();
  auto first = (*opened)->set_file_limit(8);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().errcode(), 100059);
  (*opened)->close();
}

TEST_F(ReadDouble, DoneAndCloseOnlyMarkTheSessionEnded) {
  seed({1});
  auto rd = session();
  rd->done();
  rd->close();
  EXPECT_EQ(lines("op=\"done\"").size(), 1u);
  EXPECT_EQ(lines("op=\"close\"").size(), 1u);
  auto fatal = rd->ctx()->fatal_err();
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->to_string(), "Session already ended Error: Session has been marked ended");
  ctl("DELETE", "/log");
  auto r = run(rd->lookup(std::nullopt, "/r/f1000", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100100);
  EXPECT_EQ(ctl("GET", "/log"), json::array());
}

TEST_F(ReadDouble, StatsCountWhatTheReadsMoved) {
  auto seeded = seed({3}, "ZLib", "Bag");
  auto rd = session();
  Buffers b;
  for (auto& s : seeded[0]) b.add(s.block_id, 65536);
  auto r = run(rd->read_blocks(b.request()));
  ASSERT_TRUE(r) << r.error().debug();
  const Stats s = rd->stats();
  EXPECT_GT(s.data_fetched_from_cloud, 0u);
  EXPECT_EQ(s.data_fetched_from_cache, 0u);
  EXPECT_EQ(s.blocks_restored_from_bag, 3u);
  // The bag's blocks without its header.
  EXPECT_GT(s.restored_bag_comp_bytes, 0u);
  EXPECT_LT(s.restored_bag_comp_bytes, s.data_fetched_from_cloud);
  EXPECT_GT(s.qn_bytes_inbound, 0u);
  EXPECT_GT(s.qn_bytes_outbound, 0u);
  EXPECT_GE(s.s3_bytes_inbound, s.data_fetched_from_cloud);
  EXPECT_EQ(s.kw_bytes_inbound, 0u);
  EXPECT_EQ(s.num_qnapi_nw_retry, 0u);
}

// ------------------------------------------------------------------ look-up

TEST_F(ReadDouble, LookUpFillsBlockStoredValues) {
  const std::string a(70000, 'a'), b = "bee value", c = "\x01\x02";
  seed_object({{{"attrID", "a"}, {"value", hex(a)}, {"compression", "ZStd"}, {"blockId", "blk-a"}},
               {{"attrID", "b"}, {"value", hex(b)}, {"compression", "ZLib"}},
               {{"attrID", "c"}, {"attrBuf", hex(c)}},
               {{"attrID", "a2"}, {"blockId", "blk-a"}, {"size", a.size()}}});
  auto rd = session();
  auto r = run(rd->lookup(std::nullopt, "/o", std::vector<std::string>{"a", "b", "c", "a2"}));
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(r->attrs);
  std::map<std::string, std::string> got;
  for (auto& x : *r->attrs) got[x.attr_id] = text(x.attr_buf);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", a}, {"a2", a}, {"b", b}, {"c", c}}));
  EXPECT_EQ(calls(26).size(), 1u);
  EXPECT_EQ(lines("op=\"lookup\"").size(), 1u);
  EXPECT_EQ(lines("attr_len=4").size(), 1u);
}

TEST_F(ReadDouble, LookUpFailures) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string path;
    int64_t code;
    std::string text;
  };
  const json one_of_three = {{{"attrID", "x"}, {"value", hex("one")}},
                             {{"attrID", "y"}, {"stored", hex("not a zstd frame")}, {"compression", "ZStd"}, {"size", 5}},
                             {{"attrID", "z"}, {"value", hex("three")}}};
  const std::vector<Case> cases = {
      {"zero unit", [&] { seed_object({{{"attrID", "z"}, {"blockId", "Zero-100"}, {"size", 100}}}); }, "/o", 100001,
       "Unknown error Unexpected Special Block"},
      {"decode error on one of three", [&] { seed_object(one_of_three); }, "/o", 100027, ""},
      {"missing path", [&] { seed_object(json::array()); }, "/nope", 100044, "No such path exist \"/nope\""},
      {"unknown snapshot",
       [&] {
         seed_object(json::array());
         fault(21, {{"status", 404},
                    {"body", R"({"code":"QuennarData-1019","message":"gone","retryable":false})"},
                    {"contentType", "application/json"}});
       },
       "/o", 100075, "Snapshot Id not found"},
      {"a reply that continues",
       [&] {
         seed_object(json::array());
         fault(21, {{"status", 200},
                    {"body", R"({"nextCookie":"more","paths":[]})"},
                    {"contentType", "application/json"}});
       },
       "/o", 100001, "Unknown error received cookie from server, cookie is not supported. path: \"/o\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl("POST", "/reset");
    c.arrange();
    auto rd = session(context(true));
    auto r = run(rd->lookup(std::nullopt, c.path, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), c.code) << r.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
}

TEST_F(ReadDouble, AnAttributeWhoseBlockNeverArrivesFailsTheLookUp) {
  seed_object({{{"attrID", "k"}, {"value", hex("kept")}}, {{"attrID", "l"}, {"value", hex("lost")}}});
  // The fetch answers only the first block.
  read_lib::set_attr_info_fetch_for_test(
      [](uint64_t map_id, std::shared_ptr<context::Context> ctx, rst::restore_lib::BmetaSender tx,
         std::vector<rst::restore_lib::FileChunkInfo> chunks, bool stop) -> boost::asio::awaitable<void> {
        chunks.resize(1);
        co_await rst::restore_lib::fetch_download_info(map_id, std::move(ctx), std::move(tx), std::move(chunks), stop);
      });
  auto rd = session();
  auto r = run(rd->lookup(std::nullopt, "/o", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100029);
  EXPECT_NE(r.error().to_string().find("of attribute \"l\" of path \"/o\" never arrived"), std::string::npos)
      << r.error().to_string();
}

// ------------------------------------------------------------------ block reads

TEST_F(ReadDouble, ThreeBlocksOfOneBagWithOneDownload) {
  auto seeded = seed({3}, "ZLib", "Bag");
  auto rd = session();
  Buffers b;
  for (auto& s : seeded[0]) b.add(s.block_id, 65536);
  b.add("Zero-65536", 65536);
  b.add("Sparse-65536", 65536);
  auto r = run(rd->read_blocks(b.request()));
  ASSERT_TRUE(r) << r.error().debug();
  for (auto& s : seeded[0]) {
    EXPECT_EQ(r->at(s.block_id), "Block");
    EXPECT_TRUE(b.text(s.block_id) == plain_.at(s.block_id)) << s.block_id;
  }
  EXPECT_EQ(r->at("Zero-65536"), "Zero");
  EXPECT_EQ(r->at("Sparse-65536"), "Sparse");
  EXPECT_TRUE(b.untouched("Zero-65536"));
  EXPECT_TRUE(b.untouched("Sparse-65536"));
  EXPECT_EQ(store_gets("store"), 1u);
  EXPECT_EQ(calls(26).size(), 1u);
}

TEST_F(ReadDouble, ReadFailures) {
  struct Case {
    const char* what;
    size_t len;          // of the first block's destination
    bool second_missing;  // a second requested block the service does not know
    int64_t code;
  };
  for (const Case& c : {Case{"short destination", 65535, false, 100027}, Case{"long destination", 65537, false, 100027},
                        Case{"one of two without download information", 65536, true, 100029}}) {
    SCOPED_TRACE(c.what);
    auto seeded = seed({1});
    auto rd = session();
    Buffers b;
    b.add(seeded[0][0].block_id, c.len);
    if (c.second_missing) {
      b.add("unknown-block", 10);
      answer("unknown-block", {{"missing", true}});
    }
    auto r = run(rd->read_blocks(b.request()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), c.code) << r.error().debug();
  }
}

TEST_F(ReadDouble, ABlockThatDecodesToOtherBytesFailsTheRead) {
  // Stored uncompressed, of the right length, but not the bytes the listed checksum names.
  const auto src = dir_ / ("sum" + std::to_string(seeds_++));
  std::filesystem::create_directories(src);
  std::ofstream(src / "f", std::ios::binary) << std::string(65536, 'x');
  snapshot_ = ctl("POST", "/snapshots/7/12",
                  {{"from",
                    {{"dir", src.string()},
                     {"syncMethod", "File64K"},
                     {"compression", "None"},
                     {"prefix", "/s"},
                     {"blocks", {{"f", {hex(std::string(65536, 'y'))}}}}}}})["id"];
  const std::string id = ctl("GET", "/snapshots/7/12").back()["files"][0]["chunks"][0]["blockId"];
  auto rd = session();
  Buffers b;
  b.add(id, 65536);
  auto r = run(rd->read_blocks(b.request()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100027) << r.error().debug();
}

TEST_F(ReadDouble, AnEmptyRequestAnswersAtOnce) {
  auto rd = session();
  auto r = run(rd->read_blocks({}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(lines("empty block_ids request, returning empty result").size(), 1u);
  EXPECT_EQ(calls(26).size(), 0u);
}

TEST_F(ReadDouble, ACacheServerBagThatCannotBeSlicedComesFromTheCloud) {
  ctl("PUT", "/profiles/7/12", {{"cacheAttached", true}});
  auto seeded = seed({3, 3}, "ZLib", "Bag");
  // Both bags on the cache server, with headers that name none of their blocks.
  ctl("POST", "/reset");
  {
    const auto src = dir_ / ("kw" + std::to_string(seeds_++));
    std::filesystem::create_directories(src);
    for (int f = 0; f < 2; ++f) {
      std::string bytes;
      for (auto& s : seeded[f]) bytes += plain_.at(s.block_id);
      std::ofstream(src / ("f" + std::to_string(f)), std::ios::binary) << bytes;
    }
    ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Bag"}});
    const json r = ctl("POST", "/snapshots/7/12",
                       {{"from",
                         {{"dir", src.string()},
                          {"syncMethod", "File64K"},
                          {"compression", "ZLib"},
                          {"prefix", "/k"},
                          {"cached", true},
                          {"cacheCopy", "noHandles"}}}});
    snapshot_ = r["id"];
  }
  auto ctx = kw_context();
  auto rd = session(ctx);
  // The same contents deduplicate onto newly stored blocks: list them.
  const json snap = ctl("GET", "/snapshots/7/12").back();
  std::vector<std::vector<std::string>> ids(2);
  for (int f = 0; f < 2; ++f)
    for (const auto& c : snap["files"][f]["chunks"]) ids[f].push_back(c["blockId"]);
  Buffers first;
  for (auto& id : ids[0]) first.add(id, 65536);
  auto r = run(rd->read_blocks(first.request()));
  ASSERT_TRUE(r) << r.error().debug();
  for (size_t i = 0; i < ids[0].size(); ++i) EXPECT_TRUE(first.text(ids[0][i]) == plain_.at(seeded[0][i].block_id));
  EXPECT_TRUE(ctx->kw_disconnected());
  EXPECT_GE(lines("reason=\"slice_buffer failed for tarn-hold block; retrying via download_single_block.\"").size(), 1u);
  const size_t kw_gets = store_gets("cache");
  EXPECT_EQ(kw_gets, 1u);
  EXPECT_EQ(store_gets("store"), 3u);  // each block once from the cloud

  Buffers second;
  for (auto& id : ids[1]) second.add(id, 65536);
  auto r2 = run(rd->read_blocks(second.request()));
  ASSERT_TRUE(r2) << r2.error().debug();
  for (size_t i = 0; i < ids[1].size(); ++i) EXPECT_TRUE(second.text(ids[1][i]) == plain_.at(seeded[1][i].block_id));
  EXPECT_EQ(store_gets("cache"), kw_gets);  // straight to the cloud now
}

TEST_F(ReadDouble, ACacheServerBlockThatDecodesWronglyTwice) {
  ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Block"}});
  const auto src = dir_ / ("bad" + std::to_string(seeds_++));
  std::filesystem::create_directories(src);
  std::ofstream(src / "f", std::ios::binary) << std::string(65536, 'x');
  const json r = ctl("POST", "/snapshots/7/12",
                     {{"from",
                       {{"dir", src.string()},
                        {"syncMethod", "File64K"},
                        {"compression", "ZLib"},
                        {"prefix", "/b"},
                        {"cached", true},
                        {"blocks", {{"f", {hex("not zlib at all")}}}}}}});
  snapshot_ = r["id"];
  const std::string id = ctl("GET", "/snapshots/7/12").back()["files"][0]["chunks"][0]["blockId"];
  auto rd = session(kw_context());
  Buffers b;
  b.add(id, 65536);
  auto got = run(rd->read_blocks(b.request()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().errcode(), 100027);
  EXPECT_EQ(lines("Decompress into caller buffer failed for tarn-hold block").size(), 1u);
  EXPECT_EQ(lines("Failed to decompress data Block ").size(), 1u);
}

TEST_F(ReadDouble, ABlockAUnitNamesTwiceIsWrittenOnce) {
  auto seeded = seed({1});
  const std::string id = seeded[0][0].block_id;
  auto ctx = context();
  // The unit as the service hands it out, its block listed twice.
  rst::pipedefs::BlockMeta unit;
  {
    rs::FileChunk c;
    c.block_id = id;
    c.size = 65536;
    auto [tx, rx] = infra::sync::mpsc::channel<rst::restore_lib::BmetaResult>(10);
    run(rst::restore_lib::fetch_download_info(1, ctx, std::move(tx), {{"/r/f1000", rs::DataChunk{c}, 0}}, true));
    auto got = rx.try_recv();
    ASSERT_TRUE(got && *got);
    unit = std::move(**got);
  }
  ASSERT_EQ(unit.blocks.size(), 1u);
  unit.blocks.push_back(unit.blocks.front().clone());
  std::vector<uint8_t> dest(65536, 0xAB);
  auto [tx, rx] = infra::sync::mpsc::channel<read_lib::BlockResult>(10);
  read_lib::CallerBufferMap bufs{{id, infra::mem::CallerBuffer{dest.data(), dest.size()}}};
  run(read_lib::download_and_decompress(ctx, std::move(unit), std::move(tx), std::move(bufs)));
  std::vector<read_lib::BlockResult> results;
  auto collect = [&]() -> boost::asio::awaitable<void> {
    while (auto r = co_await rx.recv()) results.push_back(std::move(*r));
  };
  run(collect());
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]) << results[0].error().debug();
  EXPECT_EQ(std::string(dest.begin(), dest.end()), plain_.at(id));
  EXPECT_EQ(lines("Skipping a block that is not requested or already served.").size(), 1u);
}

// The first unit fails while the other's decode into caller memory is held: the read answers
// only once the held decode has ended, so the buffers freed at the answer are never written.
TEST_F(ReadDouble, NoWriteAfterTheAnswer) {
  auto seeded = seed({1, 1});
  auto gate = std::make_shared<infra::sync::Semaphore>(0);
  auto entered = std::make_shared<std::atomic<int>>(0);
  read_lib::set_decode_gate_for_test([gate, entered](const std::string&) -> boost::asio::awaitable<void> {
    ++*entered;
    auto p = co_await gate->acquire(1);
  });
  // The second download is refused for good, late enough that the first one's decode is held.
  ctl("POST", "/faults", {{"match", {{"listener", "store"}, {"method", "GET"}}},
                          {"after", 1},
                          {"times", 1},
                          {"action",
                           {{"delayMs", 1000}, {"xmlError", {{"status", 403}, {"code", "AccessDenied"}, {"message", "no"}}}}}});
  auto rd = session();
  auto b = std::make_unique<Buffers>();
  for (auto& f : seeded) b->add(f[0].block_id, 65536);
  auto answer = spawn(rd->read_blocks(b->request()));
  drive_until([&] {
    return *entered == 1 && !lines("Got error in download_and_decompress_blocks").empty();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  gate->add_permits(1);
  auto r = answer.get();
  b.reset();  // the caller frees its buffers at the answer
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("AccessDenied"), std::string::npos) << r.error().debug();
  std::this_thread::sleep_for(50ms);
}

// ------------------------------------------------------------------ large change-set attributes

TEST_F(ReadDouble, LargeChangeSetAttributesThroughTheReadOfTheSet) {
  std::string value(3 << 20, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  struct Case {
    const char* name;
    const char* compression;
    uint64_t size;
    int64_t code;  // 0: the value
  };
  for (const Case& c : {Case{"z", "ZStd", value.size(), 0}, Case{"l", "ZLib", value.size(), 0},
                        Case{"n", "None", value.size() - 1, 100027}}) {
    SCOPED_TRACE(c.compression);
    ctl("POST", "/cset-attrs/7/12", {{"name", c.name}, {"value", hex(value)}, {"compression", c.compression}, {"size", c.size}});
    auto ctx = backup_context();
    auto r = run(bkp::cset_attr::get_cset_attr(ctx, {c.name}, std::string()));
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().debug();
      ASSERT_EQ(r->attributes.size(), 1u);
      EXPECT_TRUE(text(r->attributes[0].value) == value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), c.code) << r.error().debug();
    }
  }
  EXPECT_EQ(lines("op=\"download_and_decompress_large_cset_attr\"").size(), 3u);
}

// ------------------------------------------------------------------ listing with attributes

TEST_F(ReadDouble, ListingWithAttributesFillsEveryItem) {
  const std::string v1 = "first value", v2(5000, 'q');
  snapshot_ = ctl("POST", "/snapshots/7/12",
                  {{"files",
                    {{{"path", "/w/a"}, {"attrs", {{{"attrID", "m"}, {"value", hex(v1)}, {"compression", "ZLib"}}}}},
                     {{"path", "/w/b"}, {"attrs", {{{"attrID", "m"}, {"value", hex(v2)}}}}},
                     {{"path", "/w/c"}, {"attrs", {{{"attrID", "i"}, {"attrBuf", "0102"}}}}}}}})["id"];
  auto ctx = context();
  FetchQnObjectsArgs a{snapshot_, "/w", "", 0, {}, false, true};
  auto page = run(fetch_qn_objects_with_attrs(ctx, a));
  ASSERT_TRUE(page) << page.error().debug();
  std::map<std::string, std::string> got;
  for (auto& item : page->paths)
    for (auto& x : item.attrs.value_or(std::vector<rs::ListAttrsResponse>{})) got[item.path] = text(x.attr_buf);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"/w/a", v1}, {"/w/b", v2}, {"/w/c", "\x01\x02"}}));
  EXPECT_EQ(lines("Bad params in fetch with attrs").size(), 1u);  // recurse
}

TEST_F(ReadDouble, ListingWithAttributesStopsAtTheFirstFailure) {
  snapshot_ = ctl("POST", "/snapshots/7/12",
                  {{"files",
                    {{{"path", "/w/a"}, {"attrs", {{{"attrID", "m"}, {"value", hex("fine")}}}}},
                     {{"path", "/w/b"}, {"attrs", {{{"attrID", "m"}, {"blockId", "Zero-10"}, {"size", 10}}}}}}}})["id"];
  auto ctx = context();
  auto page = run(fetch_qn_objects_with_attrs(ctx, FetchQnObjectsArgs{snapshot_, "/w", "", 0, {}, false, false}));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().to_string(), "Unknown error Unexpected Special Block");
  EXPECT_EQ(lines("Bad params in fetch with attrs").size(), 0u);
}

}  // namespace
}  // namespace syncer::rd::read
