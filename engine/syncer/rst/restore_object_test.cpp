#include "syncer/rst/restore_object.h"

#include <gtest/gtest.h>

#include "infra/test_util.h"
#include "syncer/rst/rst_test_util.h"

namespace syncer::rst::restore_object {
namespace {

using infra::testing::block_on;
using testing::Got;

restore_ckpt::RestoreCheckpoint ckpt(CheckpointMode mode = CheckpointMode::BlockLevel) {
  return restore_ckpt::RestoreCheckpoint("", restore_ckpt::kDefaultBytesBetweenSaves,
                                         restore_ckpt::kDefaultContainersBetweenSaves, mode);
}

struct Obj {
  std::shared_ptr<context::Context> ctx = testing::read_ctx();
  RstObj h;
  explicit Obj(std::string method = "VMDK", bool ordered = true)
      : h(RstObj::new_(ctx, std::nullopt, testing::obj_info("/r/f", std::move(method), ordered), ckpt())) {}
  bool feed(uint64_t offset, uint64_t size = 4096) {
    auto b = testing::block(*ctx, "/r/f", offset, size);
    return block_on(ctx->runtime(), h.obj_ctx->new_block(h.blk_tx, std::move(b)));
  }
  void listed(std::vector<uint64_t> offsets) {
    for (auto o : offsets) h.obj_ctx->pre_block(o, "c1", "/lead");
    h.obj_ctx->with_state([](ObjState& s) { s.blocks_listed = true; });
  }
  std::vector<uint64_t> read_all() {
    h.blk_tx = infra::sync::mpsc::channel<BlockItem>(1).first;  // drop the producer's sender
    std::vector<uint64_t> out;
    for (;;) {
      auto g = testing::next_block(*ctx, *h.obj_ctx);
      if (g.kind != Got::Item) break;
      out.push_back(g.offset);
    }
    return out;
  }
};

TEST(RestoreObject, OrderedBlocksComeOutInOffsetOrder) {
  constexpr uint64_t kB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<uint64_t> listed;  // registered offsets
    std::vector<uint64_t> arrive;  // decompression order
  };
  const Case cases[] = {
      {"2, 0, 1", {0, kB, 2 * kB}, {2 * kB, 0, kB}},
      // A resumed file whose blocks 0 and 1 were confirmed before: never registered.
      {"resumed without 0 and 1", {2 * kB, 3 * kB, 4 * kB}, {4 * kB, 3 * kB, 2 * kB}},
      // A Sparse chunk three blocks long, then ordinary blocks.
      {"long sparse chunk", {0, 3 * kB, 4 * kB}, {4 * kB, 3 * kB, 0}},
      // Steps that match no block size (a sync method with block size 0).
      {"uneven steps", {0, 10, 7000}, {7000, 10, 0}},
  };
  for (const auto& c : cases) {
    Obj o;
    o.listed(c.listed);
    bool done = false;
    for (size_t i = 0; i < c.arrive.size(); ++i) {
      done = o.feed(c.arrive[i]);
      EXPECT_EQ(done, i + 1 == c.arrive.size()) << c.name << " block " << i;
    }
    EXPECT_EQ(o.read_all(), c.listed) << c.name;
    EXPECT_EQ(testing::reserved(*o.ctx), 0u) << c.name;
  }
}

TEST(RestoreObject, UnorderedBlocksAndTheLastOne) {
  Obj o("VMDK", false);
  o.listed({0, 4096});
  EXPECT_FALSE(o.feed(4096));
  EXPECT_TRUE(o.feed(0));
  EXPECT_EQ(o.read_all(), (std::vector<uint64_t>{4096, 0}));
}

TEST(RestoreObject, QueueCapacitiesBySyncMethod) {
  struct Case {
    std::string method;
    uint64_t file_limit;
    size_t children, blocks;
  };
  const Case cases[] = {
      {"Folder", 5, 6, 1}, {"Folder", 0, 32000, 1}, {"Container", 5, 1, 1}, {"VMDK", 5, 1, 100}};
  for (const auto& c : cases) {
    auto ctx = testing::read_ctx(c.file_limit);
    auto h = RstObj::new_(ctx, std::nullopt, testing::obj_info("/r", c.method), ckpt());
    EXPECT_EQ(h.obj_tx.max_capacity(), c.children) << c.method;
    EXPECT_EQ(h.blk_tx.max_capacity(), c.blocks) << c.method;
  }
}

TEST(RestoreObject, FolderCapacityNeverWraps) {
  EXPECT_EQ(folder_child_capacity(0), kFolderChildrenNoLimit);
  EXPECT_EQ(folder_child_capacity(5), 6u);
  EXPECT_EQ(folder_child_capacity(UINT64_MAX), kUnbounded);
}

TEST(RestoreObject, ComponentStoreClosesAtItsCountAndRefusesLaterSends) {
  auto ctx = testing::read_ctx();
  ComponentBlockStore s("disk0", 2);
  auto send = [&](uint64_t off) {
    return block_on(ctx->runtime(), s.send_block(testing::component_block(*ctx, "/r/c", "disk0", off)));
  };
  EXPECT_TRUE(send(0));
  EXPECT_FALSE(s.is_channel_closed());
  EXPECT_TRUE(send(4096));
  EXPECT_TRUE(s.is_channel_closed());
  auto late = send(8192);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "Unknown error Channel already closed for component disk0");
  EXPECT_EQ(testing::next_component_block(*ctx, *s.rx()).offset, 0u);
  EXPECT_EQ(testing::next_component_block(*ctx, *s.rx()).offset, 4096u);
  EXPECT_EQ(testing::next_component_block(*ctx, *s.rx()).kind, Got::End);
  EXPECT_EQ(s.get_actual_count(), 2u);
  EXPECT_EQ(testing::reserved(*ctx), 0u);
}

TEST(RestoreObject, ErroredComponentHoldsOnlyItsError) {
  auto ctx = testing::read_ctx();
  auto h = RstObj::new_(ctx, std::nullopt, testing::obj_info("/r/c", "Container"), ckpt());
  ComponentData bad;
  bad.name = "disk1";
  bad.chunks.emplace(3);
  bad.error = error::Error::unknown("listing failed");
  h.obj_ctx->init_component_blocks({bad});
  auto s = h.obj_ctx->component_store("disk1");
  EXPECT_EQ(s->expected_count(), 0u);
  EXPECT_EQ(testing::next_component_block(*ctx, *s->rx()).kind, Got::Error);
  EXPECT_EQ(testing::next_component_block(*ctx, *s->rx()).kind, Got::End);
  // Closing again finds it closed and starts nothing.
  h.obj_ctx->close_all_components_with_error(error::Error::unknown("x"));
}

TEST(RestoreObject, DroppedBlocksGiveTheirMemoryBack) {
  {  // released with blocks queued and buffered
    Obj o;
    o.listed({0, 4096, 8192});
    o.feed(0);
    o.feed(8192);  // waits for 4096
    EXPECT_EQ(testing::reserved(*o.ctx), 8192u);
    auto ctx = o.ctx;
    o.h = RstObj::new_(ctx, std::nullopt, testing::obj_info("/other", "VMDK"), ckpt());
    EXPECT_EQ(testing::reserved(*ctx), 0u);
  }
  {  // refused by a gone consumer
    Obj o("VMDK", false);
    o.listed({0});
    o.h.obj_ctx->blk_rx().rx.close();
    o.feed(0);
    EXPECT_EQ(testing::reserved(*o.ctx), 0u);
  }
  {  // clear_cache
    Obj o;
    o.listed({0, 4096});
    o.feed(4096);
    block_on(o.ctx->runtime(), o.h.obj_ctx->clear_cache());
    EXPECT_EQ(testing::reserved(*o.ctx), 0u);
  }
}

// A given-back buffer becomes a spare only while the spares stay within the bound; past it the
// buffer stays with the caller, to be freed with the command. Either way its charge goes back.
TEST(RestoreObject, GivenBackBufferIsKeptOnlyWithinTheSpareBound) {
  constexpr uint64_t n = 64 << 10;
  struct Case {
    const char* name;
    uint64_t spares_before;
    bool kept;
  };
  const Case cases[] = {
      {"no spares", 0, true},
      {"room for exactly this one", kGivenBackSpareBytes - n, true},
      {"one byte short", kGivenBackSpareBytes - n + 1, false},
  };
  for (const auto& c : cases) {
    Obj o;
    o.listed({0});
    const auto& alloc = o.ctx->allocator();
    if (c.spares_before) {
      auto spare = infra::mem::BufVec::new_(c.spares_before, 1);
      alloc.keep_spare(std::move(*spare));
    }
    ASSERT_EQ(alloc.spare_stats().bytes, c.spares_before) << c.name;
    auto b = testing::block(*o.ctx, "/r/f", 0, n);
    auto bytes = infra::mem::BufVec::new_(n, 1);
    b.data.push_back(std::move(*bytes));
    block_on(o.ctx->runtime(), o.h.obj_ctx->new_block(o.h.blk_tx, std::move(b)));
    auto got = block_on(o.ctx->runtime(), o.h.obj_ctx->next_block());
    ASSERT_TRUE(got && *got) << c.name;
    infra::mem::Buffer give = (*got)->data;
    ASSERT_EQ(give.cap, n) << c.name;
    o.h.obj_ctx->free_block_mem(give.ptr, give.len, 0, "Block", &give);
    EXPECT_EQ(give.ptr == nullptr, c.kept) << c.name;
    EXPECT_EQ(alloc.spare_stats().bytes, c.spares_before + (c.kept ? n : 0)) << c.name;
    EXPECT_EQ(testing::reserved(*o.ctx), 0u) << c.name;
    infra::mem::Buffer::free(give);
  }
}

TEST(RestoreObject, PermitIsReleasedOnce) {
  auto ctx = testing::read_ctx(4);
  auto pool = ctx->file_allocator();
  ASSERT_TRUE(pool);
  auto p = block_on(ctx->runtime(), pool->acquire(100));
  EXPECT_EQ(pool->available_permits(), 3u);
  auto h = RstObj::new_(ctx, std::move(p), testing::obj_info("/r/f", "VMDK"), ckpt());
  h.obj_ctx->drop_permit();
  EXPECT_EQ(pool->available_permits(), 4u);
  h.obj_ctx->drop_permit();
  EXPECT_EQ(pool->available_permits(), 4u);
}

}  // namespace
}  // namespace syncer::rst::restore_object
