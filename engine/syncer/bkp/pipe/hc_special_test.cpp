// The special-range hash-cache stage on its own: real backup files (with a real SQLite
// per-file cache where the case needs one) and the upload queue held by the test.
#include "syncer/bkp/pipe/hc_special.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hc/sqlitehc/hcache.h"
#include "syncer/bkp/bkp_test_util.h"

namespace syncer::bkp::pipe::hc_special {
namespace {

namespace fs = std::filesystem;
using bkptest::count;
using infra::testing::eventually;
using types::SrcChunkSpecial;
using Feed = batch::SpecialChunkFeed;
using Tag = error::ErrorKind::Tag;
constexpr uint64_t kMiB = 1048576;

class HCSpecial : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmar-hcspecial-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    s_ = bkptest::make_session();
    s_->start_pipeline();
  }
  void TearDown() override {
    s_->shutdown();
    // A cache's last handle may still be closing on the blocking pool, making or taking its
    // side files while the folder is removed: try again until it is gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      if (!fs::exists(dir_, ec) || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A real per-file cache holding the blocks at 0 .. n-1 MiB; `broken` drops its table
  // behind its back, so every later statement fails.
  std::shared_ptr<hc::HCache> sqlite_hc(const std::string& name, int n, bool broken = false) {
    const std::string path = (dir_ / name).string();
    auto rt = std::make_shared<const infra::runtime::SpannedRuntime>(s_->ctx->runtime());
    auto h = hc::sqlitehc::hcache::SqliteHCache::open(path, rt, true);
    EXPECT_TRUE(h);
    std::shared_ptr<hc::HCache> cache(std::move(*h));
    std::vector<hc::OffsetEntry> rows;
    for (int i = 0; i < n; ++i) rows.push_back({uint64_t(i) * kMiB, "ck" + std::to_string(i), "", false});
    EXPECT_TRUE(s_->run(cache->add(rows, false)));
    if (broken) {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "drop table bmap", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    return cache;
  }

  file::FilePtr file(const std::string& path, std::shared_ptr<hc::HCache> hc) {
    auto f = file::FileInner::new_(std::make_shared<const std::string>(path), s_->ctx, s_->backup_wg, *s_->pipe,
                                   bkptest::args("File1M"), std::move(hc), s_->hcm);
    EXPECT_TRUE(f.has_value());
    return *f;
  }

  // A range of `blocks` blocks at 1 MiB as the file writer sends it; `permits` taken
  // from `limit` (none: no permit at all).
  SrcChunkSpecial range(const file::FilePtr& f, uint64_t blocks, const DataLimit& limit,
                        std::optional<uint64_t> permits) {
    std::optional<DataLimit::Permit> p;
    if (permits) p.emplace(s_->run(limit.limited_acquire(*permits)));
    return SrcChunkSpecial{{kMiB, blocks * kMiB, "Zero"}, f, f->wg().add_work(), new_chunk_id(), std::move(p)};
  }

  std::optional<SrcChunkSpecial> next(infra::sync::mpsc::Receiver<SrcChunkSpecial>& rx) {
    return s_->run([](infra::sync::mpsc::Receiver<SrcChunkSpecial>* r) -> boost::asio::awaitable<std::optional<SrcChunkSpecial>> {
      std::optional<SrcChunkSpecial> out;
      (void)co_await r->recv_until(out, infra::clock::now() + std::chrono::seconds(20));
      co_return out;
    }(&rx));
  }

  uint64_t out_count() const { return s_->ctx->stats().stage_hc_special_out_count.load(); }

  fs::path dir_;
  std::unique_ptr<bkptest::Session> s_;
};

TEST_F(HCSpecial, SplitTable) {
  enum class Cache { None, Sqlite, Broken };
  struct Case {
    const char* what;
    uint64_t limit, blocks;
    std::optional<uint64_t> permits;
    Cache cache;
    size_t subs;                 // one-block ranges handed on
    std::optional<Tag> error;    // on the file
    std::string text;            // part of the file error's text
    bool counted_out;
  };
  const Case cases[] = {
      {"one block", 8, 1, 1, Cache::Sqlite, 1, {}, "", true},
      {"limit 0: no permits, the check passes", 0, 3, std::nullopt, Cache::Sqlite, 3, {}, "", true},
      {"permits differ from blocks", 8, 3, 2, Cache::Sqlite, 0, Tag::Unknown,
       "Permit-block mismatch in HCSpecialStage: permits=2, blocks=3.", true},
      {"truncation fails", 8, 2, 2, Cache::Broken, 0, Tag::HashCache, "no such table: bmap", false},
      {"no per-file cache", 8, 2, 2, Cache::None, 2, {}, "", true},
  };
  infra::testing::LogCapture log("debug");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(n++);
    std::shared_ptr<hc::HCache> cache;
    if (c.cache != Cache::None) cache = sqlite_hc(name + ".db", 6, c.cache == Cache::Broken);
    auto f = file("sp/" + name, cache);
    DataLimit limit(c.limit);
    auto [utx, urx] = infra::sync::mpsc::channel<SrcChunkSpecial>(40);
    waitg::waitgroup::WaitGroup stage_wg;
    auto tx = HCSpecialStage::start(s_->ctx, stage_wg.add_work(), std::move(utx));
    ASSERT_TRUE(tx);
    const uint64_t before = out_count();
    auto item = range(f, c.blocks, limit, c.permits);
    const uint64_t id = item.chunk_id;
    ASSERT_TRUE(s_->run(tx->send(Feed{Feed::Special{std::move(item)}})));

    std::vector<SrcChunkSpecial> subs;
    for (size_t i = 0; i < c.subs; ++i) {
      auto sub = next(urx);
      ASSERT_TRUE(sub);
      subs.push_back(std::move(*sub));
    }
    if (c.counted_out) eventually([&] { return out_count() == before + 1; });
    else eventually([&] { return f->inner_error().has_value(); });
    EXPECT_FALSE(urx.try_recv());
    for (size_t i = 0; i < subs.size(); ++i) {
      const auto& sub = subs[i];
      EXPECT_EQ(sub.chunk.start_offset, kMiB + i * kMiB);
      EXPECT_EQ(sub.chunk.size, kMiB);
      EXPECT_EQ(sub.chunk.chunk_type, "Zero");
      EXPECT_EQ(sub.file, f);
      EXPECT_GT(sub.chunk_id, id);
      if (i) {
        EXPECT_GT(sub.chunk_id, subs[i - 1].chunk_id);
      }
      EXPECT_EQ(sub.permits.has_value(), c.limit != 0);
      if (sub.permits) {
        EXPECT_EQ(sub.permits->count(), 1u);
      }
    }
    // The sub-chunks hold what is left: one permit and one file unit each (the range
    // gives its permits back before its unit).
    eventually([&] { return f->wg().get_count() == int32_t(subs.size()); });
    if (c.limit) {
      EXPECT_EQ(limit.available_permits(), c.limit - subs.size());
    }
    if (c.error) {
      auto e = f->inner_error();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->tag(), *c.error) << e->debug();
      EXPECT_NE(e->to_string().find(c.text), std::string::npos) << e->to_string();
    } else {
      EXPECT_FALSE(f->inner_error()) << f->inner_error()->debug();
    }
    subs.clear();
    EXPECT_EQ(limit.available_permits(), c.limit);
    EXPECT_EQ(f->wg().get_count(), 0);

    ASSERT_TRUE(s_->run(tx->send(Feed{Feed::Done{}})));
    eventually([&] { return stage_wg.get_count() == 0; });
    EXPECT_FALSE(next(urx));  // the stage and its range task dropped their senders
  }
  auto lines = log.lines();
  EXPECT_EQ(count(lines, "No per-file hash cache; range not truncated."), 1u);
  EXPECT_EQ(count(lines, "HC truncate range."), 3u);
  EXPECT_EQ(count(lines, "Error ecountered while truncating range in HC. Setting file error. Error Reason: "), 2u);
  EXPECT_EQ(count(lines, "error=\"Permit-block mismatch in HCSpecialStage: permits=2, blocks=3.\""), 1u);
}

// The upload queue goes away while a long range is being split: the file gets the
// channel-send error; what was handed on before stays valid.
TEST_F(HCSpecial, UploadQueueClosedWhileSplitting) {
  auto f = file("sp/long", nullptr);
  DataLimit limit(64);
  auto [utx, urx] = infra::sync::mpsc::channel<SrcChunkSpecial>(2);
  waitg::waitgroup::WaitGroup stage_wg;
  auto tx = HCSpecialStage::start(s_->ctx, stage_wg.add_work(), std::move(utx));
  ASSERT_TRUE(tx);
  ASSERT_TRUE(s_->run(tx->send(Feed{Feed::Special{range(f, 50, limit, 50)}})));
  std::vector<SrcChunkSpecial> got;
  for (int i = 0; i < 3; ++i) {
    auto sub = next(urx);
    ASSERT_TRUE(sub);
    got.push_back(std::move(*sub));
  }
  { auto gone = std::move(urx); }
  eventually([&] { return f->inner_error().has_value(); });
  auto e = *f->inner_error();
  EXPECT_EQ(e.tag(), Tag::ChannelSend);
  EXPECT_EQ(e.to_string(),
            "Failed to send on asio channel. Error Unable to write to UploadSpecial channel from HCSpecialStage of "
            "backup. Send Error Reason:channel closed");
  EXPECT_TRUE(e.abort_hint());  // the context marks a send failure for abort
  // Only the three received still hold a permit and a unit.
  eventually([&] { return limit.available_permits() == 61 && f->wg().get_count() == 3; });
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].chunk.start_offset, kMiB + i * kMiB);
  got.clear();
  EXPECT_EQ(limit.available_permits(), 64u);
  EXPECT_EQ(f->wg().get_count(), 0);
  ASSERT_TRUE(s_->run(tx->send(Feed{Feed::Done{}})));
  eventually([&] { return stage_wg.get_count() == 0; });
}

// Items queued behind the end marker go with the stage: permits and units come back and
// no file is failed.
TEST_F(HCSpecial, EndMarkerDropsWhatIsQueuedBehindIt) {
  auto f = file("sp/late", nullptr);
  DataLimit limit(16);
  auto [utx, urx] = infra::sync::mpsc::channel<SrcChunkSpecial>(40);
  waitg::waitgroup::WaitGroup stage_wg;
  auto tx = HCSpecialStage::start(s_->ctx, stage_wg.add_work(), std::move(utx));
  ASSERT_TRUE(tx);
  auto a = range(f, 3, limit, 3);
  auto b = range(f, 2, limit, 2);
  EXPECT_EQ(limit.available_permits(), 11u);
  ASSERT_TRUE(tx->try_send(Feed{Feed::Done{}}));
  // Either still queued behind the marker, or refused because the stage has gone: both
  // give everything back.
  (void)tx->try_send(Feed{Feed::Special{std::move(a)}});
  (void)tx->try_send(Feed{Feed::Special{std::move(b)}});
  eventually([&] { return stage_wg.get_count() == 0; });
  EXPECT_FALSE(next(urx));
  EXPECT_EQ(limit.available_permits(), 16u);
  EXPECT_EQ(f->wg().get_count(), 0);
  EXPECT_FALSE(f->inner_error());
  EXPECT_EQ(s_->ctx->stats().stage_hc_special_in_count.load(), 0u);
}

}  // namespace
}  // namespace syncer::bkp::pipe::hc_special
