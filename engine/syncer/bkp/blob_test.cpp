#include <gtest/gtest.h>

#include <future>

#include "syncer/bkp/bkp_test_util.h"

namespace syncer::bkp::file {
namespace {

using bkptest::args;
using bkptest::attr;
using bkptest::count;
using bkptest::make_session;
using bkptest::Options;
using error::Error;
using qnspec::special_chunk::SpecialChunk;

struct Blob {
  std::string path = "b/blob";
  std::string method = "FileBlob";
  uint64_t size = 0;
  std::optional<uint64_t> data;  // buffer length
  AttrMap attrs;
};

UnitResult backup(bkptest::Session& s, Blob b) {
  std::optional<infra::mem::Block> data;
  if (b.data) data.emplace(s.block(*b.data));
  return s.run(FileInner::backup_blob(*s.pipe, s.backup_wg, std::make_shared<const std::string>(b.path), s.ctx, s.hcm,
                                      args(b.method, b.size), std::move(data), std::move(b.attrs), {}));
}

TEST(BackupBlob, Content) {
  struct Case {
    const char* what;
    Blob blob;
    std::string error;  // empty: success
    uint64_t blobs, bytes;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"longer buffer is trimmed", Blob{"b/trim", "FileBlob", 10, 16, {}}, "", 1, 10, {}},
      {"exact buffer", Blob{"b/exact", "FileBlob", 16, 16, {}}, "", 1, 16, {}},
      {"short buffer: nothing sent", Blob{"b/short", "FileBlob", 16, 10, {}},
       "Unknown error Blob buffer smaller than file size.", 0, 0, {}},
      {"empty file leaves the blob registry", Blob{"b/empty", "FileBlob", 0, std::nullopt, {}}, "", 1, 0, {"b/empty"}},
      {"no buffer for a non-empty file", Blob{"b/nodata", "FileBlob", 5, std::nullopt, {}}, "", 1, 0, {}},
      {"another sync method", Blob{"b/m", "File64K", 5, 5, {}},
       "UnexpectedInput Error: backup_blob needs sync method \"FileBlob\", got \"File64K\"", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.mem_limit_mib = 1;
    auto s = make_session(o);
    s->start_pipeline();
    auto r = backup(*s, c.blob);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(s->script->blobs.load(), c.blobs);
    EXPECT_EQ(s->script->blob_bytes.load(), c.bytes);
    EXPECT_EQ(s->hcm->removed(), c.removed);
    EXPECT_EQ(s->backup_wg.get_count(), 0);
    EXPECT_EQ(s->ctx->allocator().available_permits(), 1u << 20);
    s->shutdown();
  }
}

TEST(BackupBlob, Failures) {
  struct Case {
    const char* what;
    std::function<void(bkptest::Session&)> arrange;
    std::string error;
    uint64_t blobs;
  };
  const Case cases[] = {
      {"blob registry removal fails",
       [](auto& s) { s.hcm->fail = hc::error::Error(hc::error::ErrorKind::unknown("disk gone")); },
       "", 0},
      {"large attribute fails in the pipeline",
       [](auto& s) {
         s.script->on_large_attr = [](types::LargeAttr& a) { a.file->set_error(Error::unknown("attr upload failed")); };
       },
       "Unknown error attr upload failed", 0},
      {"commit answers an error",
       [](auto& s) { s.script->blob_answer = [](auto&) { return engtest::LoopbackAnswer::fail(Error::unknown("no")); }; },
       "Unknown error no", 1},
      {"commit answer lost", [](auto& s) { s.script->blob_answer = [](auto&) { return engtest::LoopbackAnswer::drop(); }; },
       "channel closed", 1},
      {"fatal error: nothing sent", [](auto& s) { s.ctx->set_err(Error::unknown("aborted")); }, "Unknown error aborted",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.config = [](auto& cfg) { cfg.batching_boundaries.max_small_attr_size = 4096; };
    auto s = make_session(o);
    c.arrange(*s);
    s->start_pipeline();
    Blob b{"b/fail", "FileBlob", 0, std::nullopt, AttrMap{{"big", attr(5000)}}};
    auto r = backup(*s, b);
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(s->script->blobs.load(), c.blobs);
    EXPECT_EQ(s->backup_wg.get_count(), 0);
    s->shutdown();
  }
}

TEST(BackupBlob, SessionCountsTheBlobUntilItsAnswer) {
  auto s = make_session();
  s->script->blob_answer = [](auto&) { return engtest::LoopbackAnswer::delayed(std::chrono::milliseconds(200)); };
  s->start_pipeline();
  auto done = std::async(std::launch::async, [&] { return backup(*s, Blob{"b/slow", "FileBlob", 4, 4, {}}); });
  infra::testing::eventually([&] { return s->script->blobs.load() == 1; });
  EXPECT_EQ(s->backup_wg.get_count(), 1);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  s->shutdown();
}

// ------------------------------------------------------------------ special ranges

uint64_t blocks(uint64_t n) { return n * 65536; }

TEST(WriteSpecial, Pieces) {
  struct Case {
    const char* what;
    uint32_t count;  // maxSpecialChunkCount; 0 with a special batch of 0 gives limit 0
    uint64_t start, size;
    std::vector<uint64_t> pieces;
  };
  const Case cases[] = {
      {"25 blocks at limit 10: five pieces of 5", 10, blocks(2), blocks(25), std::vector<uint64_t>(5, blocks(5))},
      {"3 blocks at limit 1: three pieces of 1", 1, 0, blocks(3), std::vector<uint64_t>(3, blocks(1))},
      {"limit 0: one piece, no permits", 0, 0, blocks(100), {blocks(100)}},
      {"within the limit: one piece", 81920, blocks(2), blocks(3), {blocks(3)}},
      {"odd remainder", 4, 0, blocks(5), {blocks(2), blocks(2), blocks(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    infra::testing::LogCapture cap("info");
    Options o;
    o.config = [count = c.count](auto& cfg) {
      cfg.concurrent_boundaries.special_chunk_count = count;
      if (count == 0) cfg.batching_boundaries.max_special_chunks_batch = 0;
    };
    auto s = make_session(o);
    s->start_pipeline();
    auto f = s->start("s/sparse", "File64K");
    ASSERT_TRUE(f);
    auto r = s->run(f->write_special(SpecialChunk{c.start, c.size, "Zero"}));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    auto wg = f->wg();
    s->run(wg.wait());
    EXPECT_EQ(s->script->specials(), c.pieces);
    EXPECT_EQ(s->pipe->special_limit().available_permits(), c.count);
    EXPECT_EQ(count(cap.lines(), "Splitting large special chunk before pipeline submission"),
              c.pieces.size() > 1 ? 1u : 0u);
    if (c.count == 10) {
      EXPECT_EQ(count(cap.lines(), "total_blocks=25 max_permits=10 blocks_per_subchunk=5 num_subchunks=5"), 1u);
    }
    s->shutdown();
  }
}

TEST(WriteSpecial, PermitsBoundTheRangesInFlight) {
  Options o;
  o.config = [](auto& cfg) { cfg.concurrent_boundaries.special_chunk_count = 4; };
  auto s = make_session(o);
  s->script->special_hold = std::chrono::milliseconds(30);
  s->start_pipeline();
  auto f = s->start("s/held", "File64K");
  ASSERT_TRUE(f);
  auto done = std::async(std::launch::async, [&] { return s->run(f->write_special(SpecialChunk{0, blocks(8), "Sparse"})); });
  infra::testing::eventually([&] { return s->script->specials().size() >= 1; });
  // A held piece keeps its permits; the next piece waits for them.
  EXPECT_LE(s->pipe->special_limit().available_permits(), 2u);
  ASSERT_TRUE(done.get().has_value());
  auto wg = f->wg();
  s->run(wg.wait());
  EXPECT_EQ(s->script->specials(), std::vector<uint64_t>(4, blocks(2)));
  EXPECT_EQ(s->pipe->special_limit().available_permits(), 4u);
  s->shutdown();
}

TEST(WriteSpecial, Refusals) {
  struct Case {
    const char* what;
    uint64_t start, size;
    std::string error;
  };
  const Case cases[] = {
      {"size 0", blocks(2), 0, "Unknown error Size of special blocks must be multiple of blocksz"},
      {"size not whole blocks", 0, 1000, "Unknown error Size of special blocks must be multiple of blocksz"},
      {"start not aligned", 10, blocks(1), "Invalid write offset 10, offset should be sync method alligned."},
  };
  auto s = make_session();
  s->start_pipeline();
  auto f = s->start("s/bad", "File64K");
  ASSERT_TRUE(f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = s->run(f->write_special(SpecialChunk{c.start, c.size, "Zero"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // One piece that needs more than the whole limit, called without splitting.
  auto whole = s->run(f->write_special_internal(SpecialChunk{0, blocks(1001), "Zero"}));
  EXPECT_EQ(whole.error().to_string(), "Unknown error Error: Attempted to acquire 1001 permits but limit is 1000");
  EXPECT_EQ(f->wg().get_count(), 0);
  EXPECT_TRUE(s->script->specials().empty());
  s->shutdown();
  // After shutdown the special queue is gone: the file records it.
  auto late = s->run(f->write_special(SpecialChunk{0, blocks(1), "Zero"}));
  EXPECT_TRUE(late.has_value());
  ASSERT_TRUE(f->inner_error());
  EXPECT_EQ(f->inner_error()->to_string(),
            "Failed to send on asio channel. Error Unable to write to SpecialChunkFeed channel from submit to Pipeline "
            "of backup. Send Error Reason:channel closed");
  EXPECT_EQ(s->pipe->special_limit().available_permits(), 1000u);
}

}  // namespace
}  // namespace syncer::bkp::file
