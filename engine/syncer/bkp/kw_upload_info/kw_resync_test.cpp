// The cache-server resync path: the upload-information batch and its answer, the bag
// layout, the commit answer check, and the four stages against the local storage-service
// double playing the data service and the cache server (TLS with the test CA, both codecs,
// the test clock for every wait).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "definitions/defs.h"
#include "engtest/double_ctx.h"
#include "syncer/bkp/batch/bag.h"
#include "syncer/bkp/batch/batch_test_util.h"
#include "syncer/bkp/batch/compress.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/kw_commit/kw_commit_stage.h"
#include "syncer/bkp/kw_compression/kw_compression_stage.h"
#include "syncer/bkp/kw_upload/kw_upload_stage.h"
#include "syncer/bkp/kw_upload_info/kw_upload_info_stage.h"
#include "syncer/stats.h"

namespace syncer::bkp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Tag = error::ErrorKind::Tag;
using kw_commit::kw_commit_batch::KWCommitBatch;
using kw_commit::kw_commit_batch::KWCommitFeed;
using kw_commit::kw_commit_stage::KWCommitStage;
using kw_compression::kw_compression_stage::KWCompStage;
using kw_upload::kw_upload_batch::KWUploadBatch;
using kw_upload::kw_upload_stage::KWUploadStage;
using kw_upload_info::kw_upload_info_batch::KWUploadInfoBatch;
using kw_upload_info::kw_upload_info_batch::KWUploadInfoFeed;
using kw_upload_info::kw_upload_info_stage::KWUploadInfoStage;
namespace kr = qnspec::kw_resync;
namespace os = qnspec::objstart;

std::string sha1_hex(const uint8_t* p, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(p, n, md, &len, EVP_sha1(), nullptr);
  static const char* hx = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {hx[md[i] >> 4], hx[md[i] & 15]};
  return out;
}

class KwResync : public engtest::DoubleCtx {
 protected:
  void TearDown() override {
    fx_.reset();
    engtest::DoubleCtx::TearDown();
  }

  // A backup context on the double with the cache server attached (fallback as asked), the
  // fixture configuration with a short cache-server retry budget, and a session for files.
  batchtest::Fx& session(bool fallback, bool json_codec = false, std::function<void(qnspec::cset::GetSyncConfigRsp&)> tweak = {}) {
    profile({{"cacheAttached", true}, {"cacheFallback", fallback}, {"verifyOnCommit", true}});
    ctx_ = backup_ctx(json_codec, [](BackupParams& p) { p.mem_limit = 64; });
    auto cfg = bkptest::fixture_config();
    cfg.tarn_hold_configured = true;
    qnspec::cset::TarnholdInfo info;
    info.kw_retry_info = {500, 2000, 2.0f, 3000, 0};
    info.cache_type = "Tarnhold";
    info.fallback_to_cloud = fallback;
    cfg.tarn_hold_info = info;
    if (tweak) tweak(cfg);
    EXPECT_TRUE(ctx_->set_sync_config(std::move(cfg)));
    auto s = std::make_unique<bkptest::Session>();
    s->ctx = ctx_;
    fx_ = std::make_unique<batchtest::Fx>(std::move(s));
    return *fx_;
  }

  // A block of distinct bytes for block id `id`, seeded in the double as held by the cloud
  // (and by the cache server when `cached`).
  types::SrcChunk block(const file::FilePtr& f, uint64_t off, const std::string& id, json* seed = nullptr,
                        bool cached = false, size_t len = 4096) {
    auto b = fx_->s->block(len);
    for (size_t i = 0; i < len; ++i) b.data()[i] = static_cast<uint8_t>((i * 31 + std::hash<std::string>{}(id)) >> 3);
    if (seed)
      seed->push_back({{"blockId", id}, {"compression", "ZLib"}, {"checksum", sha1_hex(b.data(), len)}, {"cached", cached}});
    return types::SrcChunk{{1, 2}, id, std::move(b), f, f->wg().add_work(), new_chunk_id(), off, false};
  }
  void seed(const json& list) { ctl("POST", "/blocks", {{"list", list}}); }

  // Moves the test clock until `done`, so hold times and retry waits pass.
  void tick_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      clock_.clk->advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(done());
  }
  template <class T>
  T run_ticking(boost::asio::awaitable<T> aw) {
    auto f = spawn(std::move(aw));
    tick_until([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  }

  // The batches the real upload-information call and split make of these blocks.
  std::vector<KWUploadBatch> upload_batches(std::vector<types::SrcChunk> chunks) {
    std::vector<KWUploadInfoFeed> feeds;
    for (auto& c : chunks) feeds.push_back(KWUploadInfoFeed{std::move(c)});
    auto b = KWUploadInfoBatch::new_(std::move(feeds), 0, 0);
    auto r = run_ticking(call_and_split(ctx_, std::move(b)));
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return r ? std::move(*r) : std::vector<KWUploadBatch>{};
  }
  static boost::asio::awaitable<infra::Expected<std::vector<KWUploadBatch>, error::Error>> call_and_split(
      std::shared_ptr<context::Context> ctx, KWUploadInfoBatch b) {
    auto call = KWUploadInfoStage::kw_upload_info(ctx, b);
    auto r = co_await std::move(call);
    if (!r) co_return infra::unexpected(r.error());
    co_return b.split_by_upload_id();
  }
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> compress(
      std::shared_ptr<context::Context> ctx, KWUploadBatch& b) {
    auto op = KWCompStage::compress(b, *ctx);
    co_return co_await std::move(op);
  }
  static boost::asio::awaitable<int> done(boost::asio::awaitable<void> aw) {
    co_await std::move(aw);
    co_return 0;
  }
  static boost::asio::awaitable<int> send_one(KWCompStage::Sender tx, KWUploadBatch b) {
    auto r = co_await tx.send(std::move(b));
    co_return r ? 0 : -1;
  }
  json cache_puts() {
    json out = json::array();
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == "cache" && e["method"] == "PUT") out.push_back(e);
    return out;
  }

  std::shared_ptr<context::Context> ctx_;
  std::unique_ptr<batchtest::Fx> fx_;
};

// ------------------------------------------------------------------ the batch

std::shared_ptr<const kr::KWBlockInfo> info(bool success, bool missing, std::string upload = "u1",
                                            std::string handle = "h", std::string algo = "ZStd",
                                            std::optional<std::string> msg = std::nullopt) {
  auto i = std::make_shared<kr::KWBlockInfo>();
  i->success = success;
  i->missing = missing;
  i->upload_id = std::move(upload);
  i->handle_id = std::move(handle);
  i->compression_algo = std::move(algo);
  i->cookie = "ck";
  if (msg) i->error = qnspec::obj::ObjectError{"E-1", std::nullopt, *msg, false};
  return i;
}
os::SharedPutUrl put(std::string type = "Block") {
  auto u = std::make_shared<os::PutUrl>();
  u->success = true;
  u->upload_type = std::move(type);
  u->url_type = "Tarnhold";
  return u;
}

TEST_F(KwResync, TenItemsOfOneBlockIdAreOneIdAndPresentOnesAreFinished) {
  auto& fx = session(true);
  auto f = fx.file("/ten");
  std::vector<KWUploadInfoFeed> feeds;
  for (uint64_t i = 0; i < 10; ++i) feeds.push_back(KWUploadInfoFeed{block(f, i * 4096, "same")});
  feeds.push_back(KWUploadInfoFeed{block(f, 40960, "")});
  feeds.push_back(KWUploadInfoFeed{block(f, 45056, "")});
  auto b = KWUploadInfoBatch::new_(std::move(feeds), 5, 12);
  EXPECT_EQ(b.chunk_count, 12u);
  EXPECT_EQ(f->wg().get_count(), 12);
  auto req = b.kw_upload_info_req();
  EXPECT_EQ(req.block_ids, std::vector<std::string>{"same"});
  EXPECT_EQ(f->wg().get_count(), 10);  // the empty ids are finished without upload
  auto warned = lines_with("KW_upload_info_req BlockID is empty for files: [");
  ASSERT_EQ(warned.size(), 1u);
  size_t paths = 0;  // one quoted path per skipped item
  for (size_t at = warned[0].find("/ten"); at != std::string::npos; at = warned[0].find("/ten", at + 1)) ++paths;
  EXPECT_EQ(paths, 2u) << warned[0];
  EXPECT_NE(warned[0].find("], skipping"), std::string::npos) << warned[0];

  kr::KWUploadInfoResponse rsp;
  rsp.block_info["same"] = info(true, false);
  ASSERT_TRUE(b.map_kw_upload_info_rsp(*ctx_, rsp));
  EXPECT_EQ(f->wg().get_count(), 0);
  EXPECT_EQ(ctx_->stats().kw_resync_upload_info_missing_count.load(), 10u);
  EXPECT_FALSE(f->inner_error());
}

TEST_F(KwResync, AnswerFaultsFailTheBatchWithTheirTexts) {
  auto& fx = session(true);
  auto f = fx.file("/faults");
  struct Row {
    const char* name;
    std::function<void(kr::KWUploadInfoResponse&)> answer;
    int64_t code;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"count mismatch", [](auto& r) { r.block_info["a"] = info(true, false); }, 100029,
       "QuennarResponseError Error Block Count mismatch Quillmere upload info response"},
      {"unsuccessful with message",
       [](auto& r) { r.block_info["a"] = info(false, true, "u1", "h", "ZStd", "gone"); r.block_info["b"] = info(true, false); },
       100029, "QuennarResponseError Error gone"},
      {"unsuccessful without message",
       [](auto& r) { r.block_info["a"] = info(false, true); r.block_info["b"] = info(false, true); }, 100029,
       "QuennarResponseError Error Quennar error in Quillmere UploadInfoResponse"},
      {"unknown block id", [](auto& r) { r.block_info["a"] = info(true, false); r.block_info["zz"] = info(true, false); },
       100029, "QuennarResponseError Error BlockID not foundin batch : zz"},
      {"no upload descriptor",
       [](auto& r) { r.block_info["a"] = info(true, true, "u9"); r.block_info["b"] = info(true, true, "u9"); }, 100029,
       "QuennarResponseError Error upload_id not found in Quillmere upload info response u9"},
      {"empty handle id",
       [](auto& r) {
         r.block_info["a"] = info(true, true, "u1", "");
         r.block_info["b"] = info(true, true, "u1", "");
         r.upload_info["u1"] = put();
       },
       100029, "QuennarResponseError Error handle_id not present for block_id "},
      {"lower-case algorithm",
       [](auto& r) {
         r.block_info["a"] = info(true, true, "u1", "h", "zstd");
         r.block_info["b"] = info(true, true, "u1", "h", "zstd");
         r.upload_info["u1"] = put();
       },
       100049, "Compression algorithm is unsupported!"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<KWUploadInfoFeed> feeds;
    feeds.push_back(KWUploadInfoFeed{block(f, 0, "a")});
    feeds.push_back(KWUploadInfoFeed{block(f, 4096, "b")});
    auto b = KWUploadInfoBatch::new_(std::move(feeds), 0, 0);
    (void)b.kw_upload_info_req();
    kr::KWUploadInfoResponse rsp;
    row.answer(rsp);
    auto r = b.map_kw_upload_info_rsp(*ctx_, std::move(rsp));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), row.code);
    EXPECT_EQ(r.error().to_string().substr(0, row.text.size()), row.text);
  }
  EXPECT_EQ(count("op=\"map_kw_upload_info_rsp\""), 1u);
}

TEST_F(KwResync, SplitGroupsByUploadIdAndTheLevelFollowsTheFile) {
  auto& fx = session(true);
  auto f = fx.file("/split");
  const std::string own = f->comp_algo();
  const std::string other = own == "ZStd" ? "ZLib" : "ZStd";
  std::vector<KWUploadInfoFeed> feeds;
  for (const char* id : {"a", "b", "c"}) feeds.push_back(KWUploadInfoFeed{block(f, feeds.size() * 4096, id)});
  auto b = KWUploadInfoBatch::new_(std::move(feeds), 0, 0);
  (void)b.kw_upload_info_req();
  kr::KWUploadInfoResponse rsp;
  rsp.block_info["a"] = info(true, true, "u1", "ha", own);
  rsp.block_info["b"] = info(true, true, "u1", "hb", other);
  rsp.block_info["c"] = info(true, true, "u2", "hc", "None");
  rsp.upload_info["u1"] = put("Bag");
  rsp.upload_info["u2"] = put();
  ASSERT_TRUE(b.map_kw_upload_info_rsp(*ctx_, std::move(rsp)));
  auto split = b.split_by_upload_id();
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 2u);
  std::map<std::string, const KWUploadBatch*> by_id;
  for (auto& ub : *split) by_id[ub.upload_id] = &ub;
  EXPECT_NE((*split)[0].bid, (*split)[1].bid);
  ASSERT_EQ(by_id["u1"]->blocks.size(), 2u);
  EXPECT_EQ(by_id["u2"]->blocks.size(), 1u);
  for (auto& blk : by_id["u1"]->blocks) {
    const bool mine = blk.chunk.block_id == "a";
    EXPECT_EQ(blk.chunk.compression_level, mine ? f->comp_level_value() : defs::qn::get_default_comp_level(other));
    EXPECT_EQ(blk.chunk.handle_id, mine ? "ha" : "hb");
    EXPECT_EQ(blk.chunk.cookie, "ck");
  }
}

// ------------------------------------------------------------------ the bag and the commit answer

TEST(KwResyncBag, OneUnitOfAHundredBytes) {
  batch::bag::BagBuilder builder;
  ASSERT_TRUE(builder.add_entry("/f", 0, "abc", std::vector<uint8_t>(100, 7)));
  auto built = std::move(builder).build();
  ASSERT_TRUE(built);
  ASSERT_EQ(built->bytes.size(), 117u);
  const std::vector<uint8_t> head(built->bytes.begin(), built->bytes.begin() + 17);
  EXPECT_EQ(head, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 8, 0x91, 0x93, 0xa3, 'a', 'b', 'c', 0x00, 0x64}));
  EXPECT_EQ(built->get_bag_offset("abc").value(), 17u);
}

TEST(KwResyncBag, SortedByPathComponentsThenOffset) {
  batch::bag::BagBuilder builder;
  ASSERT_TRUE(builder.add_entry("a.b", 0, "x", {1}));
  ASSERT_TRUE(builder.add_entry("a/b", 4096, "y", {2, 2}));
  ASSERT_TRUE(builder.add_entry("a//./b", 0, "z", {3, 3, 3}));
  auto built = std::move(builder).build();
  ASSERT_TRUE(built);
  const size_t start = built->bytes.size() - 6;
  // z (a/b at 0), y (a/b at 4096), then x (a.b).
  EXPECT_EQ(built->get_bag_offset("x").value(), start + 5);
  EXPECT_EQ(built->get_bag_offset("y").value(), start + 3);
  EXPECT_EQ(built->get_bag_offset("z").value(), start);
  EXPECT_EQ(std::vector<uint8_t>(built->bytes.begin() + start, built->bytes.end()), (std::vector<uint8_t>{3, 3, 3, 2, 2, 1}));
  auto empty = batch::bag::BagBuilder().build();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 1, 0x90}));
}

TEST(KwResyncCompress, NamesAndLevels) {
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(batch::compress::compress_buf("zstd", 1, data).error().errcode(), 100049);
  EXPECT_EQ(batch::compress::compress_buf("ZStd ", 1, data).error().errcode(), 100049);
  EXPECT_EQ(batch::compress::compress_buf("ZLib", 12, data).error().errcode(), 100035);
  EXPECT_EQ(batch::compress::compress_buf("None", 0, std::span<const uint8_t>(data, 0))->size(), 0u);
  auto z = batch::compress::compress_buf("ZLib", -1, std::span<const uint8_t>(data, 0));
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)[0], 0x78);  // a zlib header, a final empty block and the Adler-32 of nothing
  EXPECT_EQ(std::vector<uint8_t>(z->end() - 4, z->end()), (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST(KwResyncCommitBatch, AnswerCheckedByCountAndPosition) {
  bkptest::Options o;
  o.mem_limit_mib = 64;
  batchtest::Fx fx(o);
  auto f = fx.file("/c");
  auto ok = [](bool success, std::optional<std::string> msg = std::nullopt) {
    kr::CommitCacheRsp r;
    r.block_id = "not compared";
    r.success = success;
    if (msg) r.error = qnspec::obj::ObjectError{"E", std::nullopt, *msg, false};
    return r;
  };
  struct Row {
    const char* name;
    std::vector<kr::CommitCacheRsp> items;
    std::string text;  // empty: confirmed
  };
  const std::vector<Row> rows = {
      {"all successful", {ok(true), ok(true)}, ""},
      {"one fewer", {ok(true)}, "QuennarResponseError Error Mismatch in number of blocks in Quillmere commit request and response"},
      {"second without record", {ok(true), ok(false)}, "QuennarResponseError Error Unsuccessful response in Quillmere commit batch"},
      {"first unsuccessful wins", {ok(false, "m1"), ok(false, "m2")}, "QuennarResponseError Error m1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<KWCommitFeed> feeds;
    for (uint64_t off : {0u, 4096u}) {
      auto c = fx.chunk(f, off);
      feeds.push_back(KWCommitFeed{batch::chunk::BatchChunk(std::move(c)), f});
    }
    auto b = KWCommitBatch::new_(std::move(feeds), 0, 2);
    EXPECT_EQ(b.byte_size, 8192u);
    kr::CommitKWUploadResponse rsp;
    rsp.commit_resp = row.items;
    auto r = b.map_kw_commit_rsp(rsp);
    if (row.text.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), row.text);
      EXPECT_FALSE(r.error().abort_hint());
    }
  }
}

// ------------------------------------------------------------------ the four stages

struct Stages {
  waitg::waitgroup::WaitGroup wg;
  std::optional<KWUploadInfoStage::Sender> input;
};
Stages start_all(std::shared_ptr<context::Context> ctx, uint64_t data_limit) {
  Stages s;
  auto commit = KWCommitStage::start(ctx, s.wg.add_work());
  auto upload = KWUploadStage::start(ctx, s.wg.add_work(), std::move(commit), DataLimit(data_limit));
  auto comp = KWCompStage::start(ctx, s.wg.add_work(), std::move(upload));
  s.input = KWUploadInfoStage::start(ctx, s.wg.add_work(), std::move(comp));
  return s;
}
boost::asio::awaitable<int> send_all(KWUploadInfoStage::Sender tx, std::vector<types::SrcChunk> chunks) {
  int sent = 0;
  for (auto& c : chunks) {
    KWUploadInfoFeed item{std::move(c)};
    auto r = co_await tx.send(std::move(item));
    if (!r) co_return -1;
    ++sent;
  }
  co_return sent;
}

TEST_F(KwResync, FiveHundredKnownBlocksReachTheCacheServer) {
  struct Row {
    const char* policy;
    bool json_codec;
    bool h1;
  };
  for (const Row row : {Row{"Block", false, false}, Row{"Bag", true, true}}) {
    SCOPED_TRACE(row.policy);
    h1_mode_ = row.h1;
    fresh_cset();
    auto& fx = session(true, row.json_codec);
    profile({{"cacheBagPolicy", row.policy}});
    json list = json::array();
    std::vector<file::FilePtr> files;
    std::vector<types::SrcChunk> chunks;
    std::vector<std::string> ids;
    for (int fi = 0; fi < 5; ++fi) {
      files.push_back(fx.file("/e2e/f" + std::to_string(fi)));
      for (int i = 0; i < 100; ++i) {
        std::string id = "c" + std::to_string(cset_) + "-" + std::to_string(fi) + "-" + std::to_string(i);
        chunks.push_back(block(files.back(), i * 4096, id, &list, i % 5 == 0));
        ids.push_back(id);
      }
    }
    seed(list);

    auto st = start_all(ctx_, 1 << 20);
    auto sent = spawn(send_all(std::move(*st.input), std::move(chunks)));
    st.input.reset();
    tick_until([&] {
      if (sent.wait_for(0s) != std::future_status::ready || st.wg.get_count() != 0) return false;
      for (auto& f : files)
        if (f->wg().get_count() != 0) return false;
      return true;
    });
    EXPECT_EQ(sent.get(), 500);
    for (auto& f : files) EXPECT_FALSE(f->inner_error()) << f->inner_error()->debug();

    const json held = ctl("GET", "/cache-blocks");
    const std::set<std::string> on_cache(held.begin(), held.end());
    for (auto& id : ids) EXPECT_TRUE(on_cache.contains(id)) << id;
    auto& v = ctx_->stats();
    EXPECT_EQ(v.kw_resync_upload_info_chunk_count.load(), 500u);
    EXPECT_EQ(v.kw_resync_upload_info_missing_count.load(), 100u);  // present on the cache server already
    EXPECT_EQ(v.kw_resync_comp_chunks_uploaded.load(), 400u);
    EXPECT_EQ(v.kw_resync_commit_chunk_count.load(), 400u);
    EXPECT_EQ(v.src_bytes_uploaded_cache.load(), 400u * 4096);
    EXPECT_EQ(v.stage_kw_upload_info_in_count.load(), v.stage_kw_upload_info_out_count.load());
    EXPECT_EQ(v.stage_kw_compression_in_count.load(), v.stage_kw_compression_out_count.load());
    EXPECT_EQ(v.stage_kw_upload_in_count.load(), v.stage_kw_upload_out_count.load());
    EXPECT_EQ(v.stage_kw_commit_in_count.load(), v.stage_kw_commit_out_count.load());
    EXPECT_GE(v.kw_resync_commit_batch_count.load(), 2u);  // at most 200 blocks a batch
    if (std::string(row.policy) == "Bag") EXPECT_EQ(v.kw_resync_blocks_bagged_count.load(), 400u);
    else EXPECT_EQ(v.stage_kw_upload_in_count.load(), 400u);  // one upload a block
  }
}

TEST_F(KwResync, ElevenExpiriesGiveTenRefreshesThenFailure) {
  session(true);
  auto f = fx_->file("/exp");
  json list = json::array();
  auto a = block(f, 0, "x" + std::to_string(cset_), &list);
  auto b = block(f, 4096, "y" + std::to_string(cset_), &list);
  seed(list);
  std::vector<types::SrcChunk> both;
  both.push_back(std::move(a));
  both.push_back(std::move(b));
  auto batches = upload_batches(std::move(both));
  ASSERT_EQ(batches.size(), 2u);
  for (auto& ub : batches) ASSERT_TRUE(run_ticking(compress(ctx_, ub)));
  auto [tx, rx] = infra::sync::mpsc::channel<KWCommitFeed>(40);

  struct Row {
    int expiries;
    bool ok;
  };
  size_t i = 0;
  for (const Row row : {Row{11, false}, Row{10, true}}) {
    SCOPED_TRACE(row.expiries);
    ctl("DELETE", "/log");
    // The cache server's own refusal of an expired URL.
    ctl("POST", "/faults", {{"match", {{"listener", "cache"}}}, {"after", 0}, {"times", row.expiries}, {"action", {{"expiredUrl", true}}}});
    auto r = run_ticking(KWUploadStage::upload_batch(ctx_, tx, batches[i++]));
    EXPECT_EQ(calls(13).size(), 10u);
    if (row.ok) {
      ASSERT_TRUE(r);
      auto feed = rx.try_recv();
      ASSERT_TRUE(feed);
      EXPECT_TRUE(feed->chunk.cache_sync);
      EXPECT_FALSE(feed->chunk.upload_etag.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().error.errcode(), 100045);
      EXPECT_TRUE(r.error().cache_put_failed);
    }
    ctl("DELETE", "/faults");
  }
}

TEST_F(KwResync, FailedUploadsMarkTheCacheServerAndFallBackOrAbort) {
  enum Case { CommitQueueClosed, Stopped, StoppedNoFallback };
  for (const Case c : {CommitQueueClosed, Stopped, StoppedNoFallback}) {
    SCOPED_TRACE(int(c));
    fresh_cset();
    session(c == Stopped);
    auto f = fx_->file("/up");
    json list = json::array();
    std::vector<types::SrcChunk> two;
    two.push_back(block(f, 0, "s" + std::to_string(cset_), &list));
    two.push_back(block(f, 4096, "t" + std::to_string(cset_), &list));
    seed(list);
    auto batches = upload_batches(std::move(two));
    ASSERT_EQ(batches.size(), 2u);
    for (auto& ub : batches) ASSERT_TRUE(run_ticking(compress(ctx_, ub)));
    auto [tx, rx] = infra::sync::mpsc::channel<KWCommitFeed>(40);
    if (c == CommitQueueClosed) { auto gone = std::move(rx); }
    if (c != CommitQueueClosed) ctl("POST", "/listeners/cache/stop");
    run_ticking(done(KWUploadStage::upload(ctx_, tx, DataLimit::Permit(), std::move(batches[0]))));
    ctl("POST", "/listeners/cache/start");

    auto err = f->inner_error();
    if (c == Stopped) {
      EXPECT_FALSE(err);  // the blocks are in the cloud
      EXPECT_TRUE(ctx_->kw_disconnected());
      EXPECT_EQ(ctx_->kw_disconnected_error()->errcode(), 100056);
      // The next cache-server batch fails at once, without a PUT.
      ctl("DELETE", "/log");
      run_ticking(done(KWUploadStage::upload(ctx_, tx, DataLimit::Permit(), std::move(batches[1]))));
      EXPECT_EQ(count("fail:KW-disconnected"), 1u);
      EXPECT_EQ(cache_puts().size(), 0u);
      EXPECT_FALSE(f->inner_error());
    } else if (c == StoppedNoFallback) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->errcode(), 100056);
      EXPECT_TRUE(err->abort_hint());
      EXPECT_TRUE(ctx_->kw_disconnected());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->errcode(), 100028);
      EXPECT_TRUE(err->abort_hint());
      EXPECT_FALSE(ctx_->kw_disconnected());  // the cache server took the upload
      EXPECT_EQ(cache_puts().size(), 1u);
    }
    EXPECT_EQ(ctx_->stats().stage_kw_upload_out_count.load(), c == Stopped ? 2u : 1u);
  }
}

// A cache server that was stopped (an upload failing meanwhile) and started again serves
// the next operation's uploads.
TEST_F(KwResync, ARestartedCacheServerServesANewContext) {
  // One block of a fresh change set, ready for the upload stage.
  auto ready = [&](const std::string& id) {
    fresh_cset();
    session(true);
    auto f = fx_->file("/again");
    json list = json::array();
    std::vector<types::SrcChunk> one;
    one.push_back(block(f, 0, id + std::to_string(cset_), &list));
    seed(list);
    auto batches = upload_batches(std::move(one));
    EXPECT_EQ(batches.size(), 1u);
    if (batches.size() == 1) {
      EXPECT_TRUE(run_ticking(compress(ctx_, batches[0])));
    }
    return batches;
  };
  auto [tx, rx] = infra::sync::mpsc::channel<KWCommitFeed>(40);
  {
    auto before = ready("p");
    ASSERT_EQ(before.size(), 1u);
    ctl("POST", "/listeners/cache/stop");
    auto r = run_ticking(KWUploadStage::upload_batch(ctx_, tx, before[0]));
    EXPECT_FALSE(r);
    ctl("POST", "/listeners/cache/start");
  }
  auto after = ready("q");
  ASSERT_EQ(after.size(), 1u);
  ctl("DELETE", "/log");
  auto r = run_ticking(KWUploadStage::upload_batch(ctx_, tx, after[0]));
  ASSERT_TRUE(r) << r.error().error.debug();
  EXPECT_EQ(cache_puts().size(), 1u);
  EXPECT_FALSE(ctx_->kw_disconnected());
}

TEST_F(KwResync, CommitBatchesCloseByWeightAndByHoldTime) {
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback);
    fresh_cset();
    session(fallback, false, [](auto& c) {
      c.batching_boundaries.max_kw_commit_batch = 2;
      c.batching_boundaries.max_kw_commit_wait = 800;
    });
    auto f = fx_->file("/commit");
    ASSERT_EQ(f->block_weightage(), 1u);
    auto answer = [](const char* items) {
      return json{{"status", 200}, {"contentType", "application/json"}, {"body", std::string("{\"commitResp\":[") + items + "]}"}};
    };
    const char* good = R"({"blockID":"x","error":null,"success":true})";
    const char* bad = R"({"blockID":"x","error":null,"success":false})";
    ctl("DELETE", "/faults");
    const size_t pairs = count("chunk_count=2"), errors = count("Error encountered in KW commit stage");
    fault(18, answer((std::string(good) + "," + good).c_str()), 1, 0);
    fault(18, answer(bad), 1, 1);
    waitg::waitgroup::WaitGroup wg;
    auto tx = KWCommitStage::start(ctx_, wg.add_work());
    std::vector<KWCommitFeed> feeds;
    for (uint64_t off : {0u, 4096u, 8192u}) feeds.push_back(KWCommitFeed{batch::chunk::BatchChunk(fx_->chunk(f, off)), f});
    auto send = [](KWCommitStage::Sender t, std::vector<KWCommitFeed> items) -> boost::asio::awaitable<int> {
      for (auto& it : items) {
        auto r = co_await t.send(std::move(it));
        if (!r) co_return -1;
      }
      co_return 0;
    };
    std::optional<KWCommitStage::Sender> keep(tx);  // an open input: the last batch closes by time
    auto sent = spawn(send(std::move(tx), std::move(feeds)));
    // All three wait in the queue before any hold time passes; the first two close their
    // batch by weight and are committed before the clock moves.
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    infra::testing::eventually([&] { return ctx_->stats().stage_kw_commit_out_count.load() == 1; });
    EXPECT_FALSE(f->inner_error());
    tick_until([&] { return ctx_->stats().stage_kw_commit_out_count.load() == 2; });
    keep.reset();
    tick_until([&] { return wg.get_count() == 0 && f->wg().get_count() == 0; });
    EXPECT_EQ(count("chunk_count=2") - pairs, 2u);  // that batch's "Begin" and its call
    EXPECT_EQ(count("Error encountered in KW commit stage") - errors, 1u);
    auto err = f->inner_error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->to_string(), "QuennarResponseError Error Unsuccessful response in Quillmere commit batch");
    EXPECT_EQ(err->abort_hint(), !fallback);
    EXPECT_EQ(ctx_->stats().stage_kw_commit_out_count.load(), 2u);
  }
}

TEST_F(KwResync, HeldErrorsFailBatchesWithoutWork) {
  session(false);
  auto f = fx_->file("/held");
  auto g = fx_->file("/held2");
  // A bad upload type is refused before anything is compressed.
  for (const char* type : {"bag", ""}) {
    SCOPED_TRACE(type);
    KWUploadBatch b;
    b.put_url = put(type);
    b.blocks.push_back(kw_upload::kw_upload_batch::KWUploadBlock{f, 0, batch::chunk::BatchChunk(fx_->chunk(f, 0))});
    auto r = run_ticking(compress(ctx_, b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "QuennarResponseError Error Received invalid upload type from Quennar.");
    EXPECT_FALSE(b.upload_block);
  }
  // A cache server marked disconnected, without fallback: no call, the abort hint.
  ctx_->set_kw_disconnected(error::Error(Tag::QuillmereUnavailable));
  {
    std::vector<KWUploadInfoFeed> feeds;
    feeds.push_back(KWUploadInfoFeed{block(f, 4096, "held-a")});
    auto b = KWUploadInfoBatch::new_(std::move(feeds), 0, 1);
    auto [next, next_rx] = infra::sync::mpsc::channel<KWUploadBatch>(10);
    run_ticking(done(KWUploadInfoStage::handle_batch(ctx_, std::move(b), next)));
    EXPECT_EQ(calls(17).size(), 0u);
    EXPECT_EQ(ctx_->stats().stage_kw_upload_info_out_count.load(), 0u);
    auto err = f->inner_error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errcode(), 100056);
    EXPECT_TRUE(err->abort_hint());
  }
  // A fatal error of the operation: the compression stage fails the batch without compressing.
  ctx_->set_err(error::Error::unknown("stop"));
  waitg::waitgroup::WaitGroup wg;
  auto [up, up_rx] = infra::sync::mpsc::channel<KWUploadBatch>(10);
  auto comp = KWCompStage::start(ctx_, wg.add_work(), up);
  KWUploadBatch b;
  b.put_url = put("Block");
  b.blocks.push_back(kw_upload::kw_upload_batch::KWUploadBlock{g, 0, batch::chunk::BatchChunk(fx_->chunk(g, 0))});
  auto sent = spawn(send_one(std::move(comp), std::move(b)));
  tick_until([&] { return sent.wait_for(0s) == std::future_status::ready && wg.get_count() == 0; });
  EXPECT_EQ(g->wg().get_count(), 0);
  EXPECT_FALSE(up_rx.try_recv());
  EXPECT_EQ(ctx_->stats().stage_kw_compression_in_count.load(), 0u);
  auto err = g->inner_error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->to_string(), "Unknown error stop");
  EXPECT_TRUE(err->abort_hint());
}

}  // namespace
}  // namespace syncer::bkp
