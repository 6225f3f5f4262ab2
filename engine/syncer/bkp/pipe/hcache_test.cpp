// The checksum and hash-cache check stage on its own: real CPU pool, real backup files
// with per-file SQLite caches, test queues in place of object start and the cache
// server.
#include "syncer/bkp/pipe/hcache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hc/sqlitehc/hcache.h"
#include "qnspec/snapshot.h"
#include "infra/digest.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/checksum.h"

namespace syncer::bkp::pipe::hcache {
namespace {

namespace fs = std::filesystem;
using objstart::StartFeed;
using KwFeed = kw_upload_info::kw_upload_info_batch::KWUploadInfoFeed;
using Tag = error::ErrorKind::Tag;
constexpr uint64_t kMiB = 1048576;

template <class T>
std::optional<T> next(bkptest::Session& s, infra::sync::mpsc::Receiver<T>& rx, int ms = 20000) {
  return s.run([](infra::sync::mpsc::Receiver<T>* r, int ms) -> boost::asio::awaitable<std::optional<T>> {
    std::optional<T> out;
    (void)co_await r->recv_until(out, infra::clock::now() + std::chrono::milliseconds(ms));
    co_return out;
  }(&rx, ms));
}

// A manager whose blob registry is a fixed map, or fails.
class BlobHcm : public bkptest::ScriptedHcm {
 public:
  hc::Async<hc::BlobCheckAnswer> check(std::vector<hc::FileEntry> entries) override {
    if (fail) co_return infra::unexpected(*fail);
    hc::BlobCheckAnswer a;
    for (auto& e : entries) {
      auto it = known.find(e.path);
      a[e.path] = {it != known.end() && it->second == e.checksum, it != known.end() ? "bid-" + e.path : ""};
    }
    co_return a;
  }
  std::map<std::string, std::string> known;  // path -> checksum bytes
};

// A per-file cache whose check fails with a plain (not corruption) error.
class FailingCheckHc : public hc::HCache {
 public:
  hc::Async<hc::BlockCheckAnswer> check(hc::BlockCheckRequest) override {
    co_return infra::unexpected(hc::error::Error(hc::error::ErrorKind::unknown("check failed")));
  }
  hc::Async<infra::Unit> add(std::vector<hc::OffsetEntry>, bool) override { co_return infra::Unit{}; }
  hc::Async<infra::Unit> commit() override { co_return infra::Unit{}; }
  hc::Async<infra::Unit> truncate_from(uint64_t) override { co_return infra::Unit{}; }
  hc::Async<infra::Unit> truncate_range(uint64_t, uint64_t) override { co_return infra::Unit{}; }
};

class HCStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmar-hcstage-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    bkptest::Options o;
    o.config = [](qnspec::cset::GetSyncConfigRsp& c) {
      c.bag_info.default_detail.max_block_count = 4;
      for (auto& [k, v] : c.bag_info.sync_methods) v.max_block_count = 4;
    };
    s_ = bkptest::make_session(o);
    s_->start_pipeline();
    auto [stx, srx] = infra::sync::mpsc::channel<StartFeed>(40);
    auto [ktx, krx] = infra::sync::mpsc::channel<KwFeed>(40);
    start_rx_.emplace(std::move(srx));
    kw_rx_.emplace(std::move(krx));
    tx_.emplace(HCStage::start(s_->ctx, wg_.add_work(), std::move(stx), std::move(ktx)));
  }
  void TearDown() override {
    tx_.reset();
    start_rx_.reset();
    kw_rx_.reset();
    s_->shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A per-file SQLite cache holding `rows` (offset, checksum). A cache with rows is the
  // one an earlier backup left: filled, closed and opened again without creation (a cache
  // created in this backup answers every block as a miss without reading its table).
  std::shared_ptr<hc::HCache> sqlite_hc(const std::string& name, std::vector<hc::OffsetEntry> rows = {}) {
    const std::string path = (dir_ / name).string();
    auto rt = std::make_shared<const infra::runtime::SpannedRuntime>(s_->ctx->runtime());
    auto h = hc::sqlitehc::hcache::SqliteHCache::open(path, rt, true);
    EXPECT_TRUE(h);
    std::shared_ptr<hc::HCache> cache(std::move(*h));
    if (rows.empty()) return cache;
    EXPECT_TRUE(s_->run(cache->add(rows, false)));
    EXPECT_TRUE(s_->run(cache->commit()));
    cache.reset();
    auto again = hc::sqlitehc::hcache::SqliteHCache::open(path, rt, false);
    EXPECT_TRUE(again);
    return std::shared_ptr<hc::HCache>(std::move(*again));
  }
  file::FilePtr file(const std::string& path, std::shared_ptr<hc::HCache> hc, hc::SharedManager hcm = nullptr,
                     const char* method = "File1M") {
    auto f = file::FileInner::new_(std::make_shared<const std::string>(path), s_->ctx, s_->backup_wg, *s_->pipe,
                                   bkptest::args(method), std::move(hc), hcm ? hcm : s_->hcm);
    EXPECT_TRUE(f.has_value());
    return *f;
  }
  void send(batch::ChunkFeed f) {
    EXPECT_TRUE(s_->run([](HCStage::ChunkSender* tx, batch::ChunkFeed f) -> boost::asio::awaitable<bool> {
      co_return (co_await tx->send(std::move(f))).has_value();
    }(&*tx_, std::move(f))));
  }
  // A written range of `len` bytes at `off`, byte i of the file being (off + i) * 31 mod 251.
  void write(const file::FilePtr& f, uint64_t off, uint64_t len, bool cloud_only = false) {
    auto b = s_->block(len);
    for (uint64_t i = 0; i < len; ++i) b.data()[i] = static_cast<uint8_t>(((off + i) * 31) % 251);
    send({batch::ChunkFeed::Chunk{types::SrcChunk{{}, {}, std::move(b), f, f->wg().add_work(), new_chunk_id(), off,
                                                  cloud_only}}});
  }
  static std::string sha1_of_range(uint64_t off, uint64_t len) {
    std::vector<uint8_t> v(len);
    for (uint64_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(((off + i) * 31) % 251);
    auto d = infra::digest::digest(infra::digest::Algo::Sha1, v.data(), v.size());
    return std::string(d.begin(), d.end());
  }
  uint64_t stat(std::atomic<uint64_t> observe::SyncerStatValues::*m) const { return (s_->ctx->stats().*m).load(); }

  fs::path dir_;
  std::unique_ptr<bkptest::Session> s_;
  waitg::waitgroup::WaitGroup wg_;
  std::optional<HCStage::ChunkSender> tx_;
  std::optional<infra::sync::mpsc::Receiver<StartFeed>> start_rx_;
  std::optional<infra::sync::mpsc::Receiver<KwFeed>> kw_rx_;
};

TEST_F(HCStageTest, RangesAreCutIntoBagAlignedGroupsOfMisses) {
  // 64 KiB blocks share their CPU jobs (several blocks to a job); 1 MiB blocks have one each.
  struct Case {
    const char* what;
    const char* method;
    uint64_t bs;
    uint64_t len;
    std::vector<size_t> groups;
  };
  constexpr uint64_t k64 = 64 << 10;
  const Case cases[] = {
      {"10 blocks", "File1M", kMiB, 10 * kMiB, {4, 4, 2}},
      {"2.5 blocks", "File1M", kMiB, 5 * kMiB / 2, {3}},
      {"0 bytes", "File1M", kMiB, 0, {}},
      {"10.5 small blocks", "File64K", k64, 21 * k64 / 2, {4, 4, 3}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = file("/f" + std::to_string(n), sqlite_hc("f" + std::to_string(n) + ".db"), nullptr, c.method);
    ++n;
    const uint64_t in0 = stat(&observe::SyncerStatValues::stage_hc_in_count);
    write(f, 3 * c.bs, c.len);
    std::map<uint64_t, types::SrcChunk> by_off;
    std::vector<size_t> sizes;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      auto item = next(*s_, *start_rx_);
      ASSERT_TRUE(item);
      auto& grp = std::get<StartFeed::ChunkGroup>(item->v).chunks;
      sizes.push_back(grp.size());
      for (auto& b : grp) by_off.emplace(b.off, std::move(b));
    }
    std::vector<const types::SrcChunk*> blocks;
    for (auto& [o, b] : by_off) blocks.push_back(&b);
    EXPECT_FALSE(next(*s_, *start_rx_, 200)) << "nothing more";
    std::multiset<size_t> want(c.groups.begin(), c.groups.end()), got(sizes.begin(), sizes.end());
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < blocks.size(); ++i) {
      SCOPED_TRACE(i);
      const uint64_t len = std::min<uint64_t>(c.bs, c.len - i * c.bs);
      EXPECT_EQ(blocks[i]->off, 3 * c.bs + i * c.bs);
      EXPECT_EQ(blocks[i]->block.len(), len);
      if (i) {
        EXPECT_GT(blocks[i]->chunk_id, blocks[i - 1]->chunk_id);
      }
      EXPECT_EQ(std::string(blocks[i]->checksum.begin(), blocks[i]->checksum.end()),
                sha1_of_range(blocks[i]->off, len));
      EXPECT_EQ(blocks[i]->block_id, "");
    }
    EXPECT_EQ(stat(&observe::SyncerStatValues::stage_hc_in_count) - in0, blocks.size());
    blocks.clear();
    by_off.clear();
    s_->run(f->wg().wait());  // every unit is back, the range's own included
    EXPECT_FALSE(f->inner_error());
  }
}

TEST_F(HCStageTest, HitsStopHereOrGoToTheCacheServerInAResync) {
  // A file whose cache holds all 4 blocks: in a resync the plain range's hits go to the
  // cache server, the cloud-only range's are dropped; none reaches object start.
  qnspec::snapshot::ResyncInfo ri;
  ri.cache_resync = true;
  s_->ctx->set_resyncinfo(ri);
  std::vector<hc::OffsetEntry> rows;
  for (uint64_t i = 0; i < 4; ++i) rows.push_back({i * kMiB, sha1_of_range(i * kMiB, kMiB), "b" + std::to_string(i), false});
  auto f = file("/hit", sqlite_hc("hit.db", rows));
  const uint64_t match0 = stat(&observe::SyncerStatValues::hc_match_count);
  const uint64_t out0 = stat(&observe::SyncerStatValues::stage_hc_out_count);
  write(f, 0, 2 * kMiB);
  write(f, 2 * kMiB, 2 * kMiB, /*cloud_only=*/true);
  std::vector<uint64_t> offs;
  for (int i = 0; i < 2; ++i) {
    auto k = next(*s_, *kw_rx_);
    ASSERT_TRUE(k);
    offs.push_back(k->chunk.off);
    EXPECT_EQ(k->chunk.block_id, "b" + std::to_string(k->chunk.off / kMiB));
  }
  std::sort(offs.begin(), offs.end());
  EXPECT_EQ(offs, (std::vector<uint64_t>{0, kMiB}));
  s_->run(f->wg().wait());
  EXPECT_FALSE(next(*s_, *kw_rx_, 100));
  EXPECT_FALSE(next(*s_, *start_rx_, 100));
  EXPECT_EQ(stat(&observe::SyncerStatValues::hc_match_count) - match0, 4u);
  EXPECT_EQ(stat(&observe::SyncerStatValues::stage_hc_out_count) - out0, 4u);
}

TEST_F(HCStageTest, ACheckErrorFailsOnlyThatGroupOnTheFile) {
  auto broken = file("/broken", std::make_shared<FailingCheckHc>());
  auto good = file("/good", sqlite_hc("good.db"));
  write(broken, 0, 2 * kMiB);
  write(good, 0, kMiB);
  auto item = next(*s_, *start_rx_);
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<StartFeed::ChunkGroup>(item->v).chunks.front().file, good);
  s_->run(broken->wg().wait());
  auto e = broken->inner_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind().tag(), Tag::HashCache);
  EXPECT_FALSE(good->inner_error());
  EXPECT_FALSE(next(*s_, *start_rx_, 100));
}

TEST_F(HCStageTest, PermitsFollowTheCpuThreads) {
  EXPECT_EQ(HCStage::permit_count(*s_->ctx), 4u);  // the default of one thread
}

TEST_F(HCStageTest, ComponentUsesItsChecksumMapEntryEvenWhenEmpty) {
  auto c = s_->start_container("/cont");
  ASSERT_TRUE(c);
  auto [reply, rx] = infra::sync::oneshot::channel<UnitResult>();
  types::SrcComponent comp{"c1", "File1M", FileStat{}, 100, s_->block(100), new_chunk_id(), {}, c,
                           c->file()->wg().add_work()};
  send({batch::ChunkFeed::Component{std::move(comp), ChecksumMap{{"SHA-1", {}}}, std::move(reply)}});
  auto item = next(*s_, *start_rx_);
  ASSERT_TRUE(item);
  auto& got = std::get<StartFeed::Component>(item->v);
  EXPECT_TRUE(got.comp.checksum.empty());
  EXPECT_EQ(got.comp.block.len(), 100u);
}

TEST_F(HCStageTest, BlobRoad) {
  auto hcm = std::make_shared<BlobHcm>();
  auto blob = [&](const std::string& path, std::optional<uint64_t> len, ChecksumMap m = {}) {
    auto f = file(path, nullptr, hcm);
    std::optional<types::SrcChunk> chunk;
    if (len) chunk.emplace(types::SrcChunk{{}, {}, s_->block(*len, 7), f, f->wg().add_work(), new_chunk_id(), 0, false});
    auto [reply, rx] = infra::sync::oneshot::channel<UnitResult>();
    send({batch::ChunkFeed::Blob{std::move(chunk), FileStat{}, f, std::move(m), std::move(reply)}});
    return f;
  };
  std::vector<uint8_t> d7(1000, 7);
  auto sum = infra::digest::digest(infra::digest::Algo::Sha1, d7.data(), d7.size());
  hcm->known["/b2"] = std::string(sum.begin(), sum.end());
  const uint64_t chunk0 = stat(&observe::SyncerStatValues::chunk_count);
  const uint64_t match0 = stat(&observe::SyncerStatValues::hc_match_count);

  // An empty blob goes straight on; three blobs, one registered: the hit leaves without data.
  blob("/empty", std::nullopt);
  blob("/b1", 1000);
  blob("/b2", 1000);
  blob("/b3", 1000, ChecksumMap{{"SHA-1", {1, 2, 3}}});  // supplied: used as is
  std::map<std::string, StartFeed::Blob> got;
  for (int i = 0; i < 4; ++i) {
    auto item = next(*s_, *start_rx_);
    ASSERT_TRUE(item);
    auto& b = std::get<StartFeed::Blob>(item->v);
    got.emplace(b.file->path(), std::move(b));
  }
  EXPECT_FALSE(got.at("/empty").chunk);
  ASSERT_TRUE(got.at("/b1").chunk);
  EXPECT_EQ(got.at("/b1").chunk->checksum, sum);
  EXPECT_FALSE(got.at("/b2").chunk);
  ASSERT_TRUE(got.at("/b3").chunk);
  EXPECT_EQ(got.at("/b3").chunk->checksum, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(stat(&observe::SyncerStatValues::chunk_count) - chunk0, 3u);
  EXPECT_EQ(stat(&observe::SyncerStatValues::hc_match_count) - match0, 1u);

  // A manager error reaches every blob's file.
  hcm->fail = hc::error::Error(hc::error::ErrorKind::unknown("registry gone"));
  auto f1 = blob("/e1", 10), f2 = blob("/e2", 10);
  s_->run(f1->wg().wait());
  s_->run(f2->wg().wait());
  for (auto& f : {f1, f2}) {
    infra::testing::eventually([&] { return f->inner_error().has_value(); });
    EXPECT_TRUE(f->inner_error());
  }
}

// Checksum objects fed by overlapping updates keep every buffer.
TEST(ChecksumObjTest, ConcurrentUpdatesOfOneObjectAllCount) {
  auto s = bkptest::make_session();
  std::vector<uint8_t> buf(1 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + 3);
  for (const char* name : {"SHA-1", "SHA-256"}) {
    auto obj = checksum::ChecksumObj::new_(name);
    std::vector<infra::runtime::JoinHandle<infra::Expected<infra::Unit, error::Error>>> hs;
    for (int i = 0; i < 8; ++i) hs.push_back(s->ctx->runtime().spawn(obj->write(*s->ctx, buf.data(), buf.size())));
    for (auto& h : hs) {
      auto r = s->run(h.join());
      ASSERT_TRUE(r);
      EXPECT_TRUE(*r);
    }
    auto d = s->run(obj->finish());
    std::string hex;
    char b[3];
    for (uint8_t c : d) {
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    EXPECT_EQ(hex, std::string(name) == "SHA-1" ? "620c6363d39b5b2f0a1bfb525b6f1ba5c8e19718"
                                                 : "67930bd55dbd6f8ce6d1ccf483b846c6f41cb480fcab7de24da712fe02abdc31");
    // Nothing fed and a null address change nothing.
    EXPECT_TRUE(s->run(obj->write(*s->ctx, nullptr, 5)));
    EXPECT_EQ(s->run(obj->finish()), d);
  }
  auto empty = checksum::ChecksumObj::new_("SHA-256");
  EXPECT_EQ(s->run(empty->finish()).size(), 32u);
}

}  // namespace
}  // namespace syncer::bkp::pipe::hcache
