#include "syncer/rst/restore_process.h"

#include <gtest/gtest.h>

#include <future>

#include "infra/test_util.h"
#include "syncer/rst/rst_test_util.h"

namespace syncer::rst::restore_process {
namespace {

using infra::testing::block_on;
using infra::testing::LogCapture;
using pipedefs::RestoreErrorType;
using pipedefs::RestorePipeError;
using restore_object::ObjRef;
using restore_object::RstObj;
using testing::Got;
using Tag = error::ErrorKind::Tag;

struct Router {
  std::shared_ptr<context::Context> ctx;
  restore_ckpt::RestoreCheckpoint ckpt{"", 0, 0, CheckpointMode::BlockLevel};
  ObjRef root;
  std::shared_ptr<RestoreProcess> rp;

  explicit Router(std::vector<std::string> paths, uint64_t file_limit = 0,
                  CheckpointMode mode = CheckpointMode::BlockLevel)
      : ctx(testing::read_ctx(file_limit)), ckpt("", 0, 0, mode) {
    auto r = RstObj::dummy_folder(ctx, "", ckpt);
    root = r.obj_ctx;
    rp = RestoreProcess::new_(ctx, ckpt, std::move(r), paths, RestoreParams{});
  }
  infra::Expected<std::string, error::Error> add(std::string path, std::string method = "File", bool ordered = false,
                                                 std::optional<std::vector<restore_object::ComponentData>> comps = {}) {
    return block_on(ctx->runtime(), rp->process_new_obj(testing::obj_info(std::move(path), std::move(method), ordered),
                                                        "c1", "/lead", std::move(comps), std::nullopt));
  }
  ObjRef blk_obj(const std::string& path) {
    auto e = rp->maps().get_blk_tx(path);
    return e ? e->ctx : nullptr;
  }
  ObjRef folder(const std::string& path) {
    auto e = rp->maps().get_obj_tx(path);
    return e ? e->ctx : nullptr;
  }
  // Hands a block to the object as the decompression stage does.
  bool feed(const std::string& path, uint64_t offset) {
    auto e = rp->maps().get_blk_tx(path);
    EXPECT_TRUE(e);
    auto b = testing::block(*ctx, path, offset);
    return block_on(ctx->runtime(), e->ctx->new_block(e->tx, std::move(b)));
  }
  void error(RestoreErrorType t, Tag tag = Tag::Unknown) {
    RestorePipeError e{error::Error(tag), std::move(t)};
    block_on(ctx->runtime(), rp->process_error(std::move(e)));
  }
};

bool has(LogCapture& logs, std::string_view needle) {
  for (const auto& l : logs.lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

RestoreErrorType path_level(std::string p) { return {pipedefs::PathLevel{std::move(p)}}; }
RestoreErrorType attr_level(std::string p) { return {pipedefs::AttributeLevel{std::move(p)}}; }
RestoreErrorType restore_level() { return {pipedefs::RestoreLevel{}}; }

// ---------------------------------------------------------------- routing

TEST(RestoreRouting, TopPathsHangUnderTheirParentAndMissingAncestorsGetDummyFolders) {
  Router r({"/x/a", "/x/b"});
  EXPECT_EQ(std::get<0>(r.rp->maps().sizes()), 1u);
  ASSERT_TRUE(r.rp->maps().get_obj_tx("/x"));

  ASSERT_EQ(r.add("/x/a", "Folder").value(), "/x");
  auto g = testing::next_child(*r.ctx, *r.root);
  ASSERT_EQ(g.kind, Got::Item);
  EXPECT_EQ(g.path, "/x/a");

  LogCapture logs("syncer::rst=debug");
  ASSERT_EQ(r.add("/x/a/d/e/f").value(), "/x/a/d/e");
  auto a = r.folder("/x/a");
  auto d = testing::next_child(*r.ctx, *a);
  EXPECT_EQ(d.path, "/x/a/d");
  auto e = testing::next_child(*r.ctx, *d.obj);
  EXPECT_EQ(e.path, "/x/a/d/e");
  EXPECT_TRUE(e.obj->info().skip_checkpoint);
  auto f = testing::next_child(*r.ctx, *e.obj);
  EXPECT_EQ(f.path, "/x/a/d/e/f");
  // Dummy folders take no attribute queue: theirs ends at once.
  EXPECT_EQ(testing::next_attr(*r.ctx, *d.obj).kind, Got::End);
}

TEST(RestoreRouting, FailuresAndDuplicates) {
  Router r({"/x/a"});
  auto out = r.add("/y/z");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().errcode(), 100079);
  EXPECT_EQ(out.error().to_string(), "Obj Sender Not found for Path: \"/y\".");

  ASSERT_TRUE(r.add("/x/a", "Folder"));
  LogCapture logs("syncer::rst=debug");
  auto dup = r.add("/x/a", "Folder");
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, "/x");
  EXPECT_TRUE(has(logs, "status=\"duplicate\""));
  EXPECT_EQ(testing::next_child(*r.ctx, *r.root).path, "/x/a");  // only the first went in

  // A file path marked at the path level cannot be plumbed.
  r.error(path_level("/x/a/f"));
  auto marked = r.add("/x/a/f");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().errcode(), 100077);
}

TEST(RestoreRouting, FoldersRetireBottomUpAndTheRootEndsWithTheListing) {
  Router r({"/x/a"});
  ASSERT_TRUE(r.add("/x/a", "Folder"));
  ASSERT_TRUE(r.add("/x/a/b", "Folder"));
  auto a = r.folder("/x/a");
  auto b = r.folder("/x/a/b");
  block_on(r.ctx->runtime(), r.rp->process_done_listing("/x/a"));
  EXPECT_TRUE(r.folder("/x/a"));  // a child folder still lists
  block_on(r.ctx->runtime(), r.rp->process_done_listing("/x/a/b"));
  EXPECT_FALSE(r.folder("/x/a/b"));
  EXPECT_FALSE(r.folder("/x/a"));
  EXPECT_EQ(testing::next_child(*r.ctx, *a).path, "/x/a/b");
  EXPECT_EQ(testing::next_child(*r.ctx, *a).kind, Got::End);
  EXPECT_EQ(testing::next_child(*r.ctx, *b).kind, Got::End);

  EXPECT_EQ(testing::next_child(*r.ctx, *r.root).path, "/x/a");
  r.rp->process_done_new_objs();
  a.reset();
  b.reset();
  EXPECT_EQ(testing::next_child(*r.ctx, *r.root).kind, Got::End);
}

TEST(RestoreRouting, RootQueuesEndAtOnceWithoutPaths) {
  Router r({});
  EXPECT_EQ(testing::next_child(*r.ctx, *r.root).kind, Got::End);
  EXPECT_EQ(testing::next_block(*r.ctx, *r.root).kind, Got::End);
  EXPECT_EQ(testing::next_attr(*r.ctx, *r.root).kind, Got::End);
}

TEST(RestoreRouting, FileLevelRegistersNewObjectsOnly) {
  for (auto mode : {CheckpointMode::FileLevel, CheckpointMode::BlockLevel}) {
    Router r({"/x/a"}, 0, mode);
    ASSERT_TRUE(r.add("/x/a"));
    auto [cookie, inflight] = r.ckpt.key_checkpoint().get_inflight_checkpoint();
    if (mode == CheckpointMode::FileLevel) {
      ASSERT_EQ(inflight.size(), 1u);
      EXPECT_EQ(inflight[0], restore_ckpt::CheckpointKey::file("/x/a"));
      EXPECT_EQ(cookie.cookie, "c1");
      EXPECT_EQ(r.blk_obj("/x/a")->info().get_ckpt_page_info().size(), 1u);
    } else {
      EXPECT_TRUE(inflight.empty());
    }
  }
}

TEST(RestoreRouting, AttributesEndOnceNoneIsPending) {
  Router r({"/x/a"});
  ASSERT_TRUE(r.add("/x/a"));
  auto o = r.blk_obj("/x/a");
  o->pre_attr({"a1", "a2"});
  qnspec::restore_spec::AttrBlock a1, a2;
  a1.attr_id = "a1";
  a2.attr_id = "a2";
  ASSERT_TRUE(block_on(r.ctx->runtime(), r.rp->process_attribute({"/x/a", {a1}})));
  EXPECT_TRUE(r.rp->maps().get_attr_tx("/x/a"));
  ASSERT_TRUE(block_on(r.ctx->runtime(), r.rp->process_attribute({"/x/a", {a2}})));
  EXPECT_FALSE(r.rp->maps().get_attr_tx("/x/a"));
  EXPECT_EQ(testing::next_attr(*r.ctx, *o).path, "a1");
  EXPECT_EQ(testing::next_attr(*r.ctx, *o).path, "a2");
  EXPECT_EQ(testing::next_attr(*r.ctx, *o).kind, Got::End);
}

// ---------------------------------------------------------------- error levels

TEST(RestoreErrors, PathLevelDeliversAfterQueuedBlocksAndARepeatLogsBothMarks) {
  Router r({"/x/a"});
  ASSERT_TRUE(r.add("/x/a"));
  auto o = r.blk_obj("/x/a");
  o->pre_block(0, "c1", "/lead");
  o->pre_block(65536, "c1", "/lead");
  r.feed("/x/a", 0);
  r.error(path_level("/x/a"));
  EXPECT_FALSE(r.rp->maps().get_attr_tx("/x/a"));
  auto blk = r.rp->maps().get_blk_tx("/x/a");
  ASSERT_FALSE(blk);
  EXPECT_EQ(blk.error().errcode(), 100077);

  EXPECT_EQ(testing::next_block(*r.ctx, *o).kind, Got::Item);
  EXPECT_EQ(testing::next_block(*r.ctx, *o).kind, Got::Error);
  EXPECT_EQ(testing::next_attr(*r.ctx, *o).kind, Got::Error);

  LogCapture logs("syncer::rst=debug");
  r.error(path_level("/x/a"));
  auto lines = logs.lines();
  size_t i77 = 0, i78 = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Path already marked for block error: \"/x/a\".") != std::string::npos) i77 = i + 1;
    if (lines[i].find("Path already marked for attribute error: \"/x/a\".") != std::string::npos) i78 = i + 1;
  }
  ASSERT_NE(i77, 0u);
  ASSERT_NE(i78, 0u);
  EXPECT_LT(i77, i78);
  o.reset();
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);
}

TEST(RestoreErrors, AttributeLevelLeavesBlocksRouted) {
  Router r({"/x/a"});
  ASSERT_TRUE(r.add("/x/a"));
  r.error(attr_level("/x/a"));
  EXPECT_TRUE(r.rp->maps().get_blk_tx("/x/a"));
  auto a = r.rp->maps().get_attr_tx("/x/a");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().errcode(), 100078);
  EXPECT_EQ(testing::next_attr(*r.ctx, *r.blk_obj("/x/a")).kind, Got::Error);
}

TEST(RestoreErrors, PathLevelForAFolderOrAnUnknownPath) {
  Router r({"/x/a"});
  ASSERT_TRUE(r.add("/x/a", "Folder"));
  r.error(path_level("/x/a"));
  EXPECT_TRUE(r.rp->maps().get_obj_tx("/x/a"));
  EXPECT_TRUE(r.rp->maps().is_marked(path_level("/x/a")));
  EXPECT_TRUE(r.rp->maps().is_marked(attr_level("/x/a")));
  EXPECT_EQ(testing::next_attr(*r.ctx, *r.folder("/x/a")).kind, Got::Error);

  r.error(path_level("/x/none"));
  EXPECT_EQ(r.rp->maps().get_blk_tx("/x/none").error().errcode(), 100077);
}

std::vector<restore_object::ComponentData> comps(std::vector<std::string> names, size_t chunks = 2) {
  std::vector<restore_object::ComponentData> out;
  for (auto& n : names) {
    restore_object::ComponentData c;
    c.name = n;
    c.chunks.emplace(chunks);
    out.push_back(std::move(c));
  }
  return out;
}

TEST(RestoreErrors, ContainersCloseTheirComponentQueuesInsteadOfTheBlockQueue) {
  for (bool restore : {false, true}) {
    Router r({"/x/c"});
    ASSERT_TRUE(r.add("/x/c", "Container", false, comps({"disk0", "disk1"})));
    auto c = r.blk_obj("/x/c");
    r.error(restore ? restore_level() : path_level("/x/c"));
    for (auto name : {"disk0", "disk1"}) {
      auto s = c->component_store(name);
      EXPECT_TRUE(s->is_channel_closed());
      EXPECT_EQ(testing::next_component_block(*r.ctx, *s->rx()).kind, Got::Error) << name;
      EXPECT_EQ(testing::next_component_block(*r.ctx, *s->rx()).kind, Got::End) << name;
    }
    // The block queue ends without an item: the map's sender went unused.
    EXPECT_EQ(testing::next_block(*r.ctx, *c).kind, Got::End);
    EXPECT_EQ(testing::next_attr(*r.ctx, *c).kind, Got::Error);
  }
}

TEST(RestoreErrors, ComponentLevelClosesOneComponentOnce) {
  Router r({"/x/c"});
  ASSERT_TRUE(r.add("/x/c", "Container", false, comps({"disk0", "disk1"})));
  auto c = r.blk_obj("/x/c");
  RestoreErrorType lvl{pipedefs::ComponentLevel{"/x/c", "disk0"}};
  r.error(lvl);
  EXPECT_TRUE(c->component_store("disk0")->is_channel_closed());
  EXPECT_FALSE(c->component_store("disk1")->is_channel_closed());
  EXPECT_TRUE(c->component_error("disk0"));
  EXPECT_TRUE(r.rp->maps().get_blk_tx("/x/c"));
  auto look = r.rp->maps().get_component_blk_tx("/x/c", "disk0");
  ASSERT_FALSE(look);
  EXPECT_EQ(look.error().to_string(), "Component already marked for block error: container=\"/x/c\", component=disk0.");

  LogCapture logs("syncer::rst=debug");
  r.error(lvl);
  EXPECT_TRUE(has(logs, "op=\"check_component_for_error\""));

  // A container with a path-level mark: the component's mark is set, nothing delivered.
  Router m({"/x/d"});
  m.error(path_level("/x/d"));
  m.error(RestoreErrorType{pipedefs::ComponentLevel{"/x/d", "disk0"}});
  EXPECT_TRUE(m.rp->maps().is_marked(RestoreErrorType{pipedefs::ComponentLevel{"/x/d", "disk0"}}));
}

TEST(RestoreErrors, RestoreLevelReachesEveryQueueAndSetsTheFatalMark) {
  Router r({"/x/a"});
  ASSERT_TRUE(r.add("/x/a", "Folder"));
  ASSERT_TRUE(r.add("/x/a/f", "File", true));
  auto a = r.folder("/x/a");
  auto f = r.blk_obj("/x/a/f");
  f->pre_block(0, "c1", "/lead");
  f->pre_block(4096, "c1", "/lead");
  r.feed("/x/a/f", 4096);  // waits in the reorder buffer for block 0
  EXPECT_GT(testing::reserved(*r.ctx), 0u);
  EXPECT_FALSE(r.rp->fatal_error());
  r.error(restore_level());
  EXPECT_TRUE(r.rp->fatal_error());
  EXPECT_EQ(r.rp->maps().sizes(), std::make_tuple(size_t{0}, size_t{0}, size_t{0}));
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);  // the buffered block went back

  EXPECT_EQ(testing::next_child(*r.ctx, *r.root).path, "/x/a");
  EXPECT_EQ(testing::next_child(*r.ctx, *r.root).kind, Got::Error);
  EXPECT_EQ(testing::next_child(*r.ctx, *a).path, "/x/a/f");
  EXPECT_EQ(testing::next_child(*r.ctx, *a).kind, Got::Error);
  EXPECT_EQ(testing::next_block(*r.ctx, *f).kind, Got::Error);
  EXPECT_EQ(testing::next_attr(*r.ctx, *f).kind, Got::Error);
  EXPECT_EQ(testing::next_attr(*r.ctx, *a).kind, Got::Error);

  // A second one reaches only what was registered since.
  r.error(restore_level());
  EXPECT_TRUE(r.rp->fatal_error());
}

TEST(RestoreErrors, AFullQueueNeverHoldsTheRouting) {
  Router r({"/x/a"});
  ASSERT_TRUE(r.add("/x/a"));
  auto o = r.blk_obj("/x/a");
  for (uint64_t i = 0; i < restore_object::kFileBlockQueue; ++i) {
    o->pre_block(i * 4096, "c1", "/lead");
    r.feed("/x/a", i * 4096);
  }
  r.error(path_level("/x/a"));  // returns although the queue is full
  r.error(restore_level());
  for (uint64_t i = 0; i < restore_object::kFileBlockQueue; ++i) ASSERT_EQ(testing::next_block(*r.ctx, *o).kind, Got::Item);
  EXPECT_EQ(testing::next_block(*r.ctx, *o).kind, Got::Error);
  EXPECT_EQ(testing::next_block(*r.ctx, *o).kind, Got::End);
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);
}

TEST(RestoreErrors, AFullQueueOfAnOrderedObjectNeverHoldsTheRouting) {
  Router r({"/x/a"});
  ASSERT_TRUE(r.add("/x/a", "File", true));
  auto e = r.rp->maps().get_blk_tx("/x/a");
  ASSERT_TRUE(e);
  auto o = e->ctx;
  const uint64_t n = restore_object::kFileBlockQueue + 1;
  for (uint64_t i = 0; i <= n; ++i) o->pre_block(i * 4096, "c1", "/lead");
  // Block n waits in the buffer; block n-1 waits for room, holding the send order.
  auto tx = e->tx;
  auto b = testing::block(*r.ctx, "/x/a", n * 4096);
  block_on(r.ctx->runtime(), o->new_block(tx, std::move(b)));
  for (uint64_t i = 0; i + 1 < n; ++i) r.feed("/x/a", i * 4096);
  // Block n-1 counts as reserved before its feed has run; only once it is being sent has it
  // left the reorder buffer, which the error empties.
  LogCapture logs("syncer::rst=debug");
  const std::string sending = "status=\"sending\" block_type=";
  const std::string at = " offset=" + std::to_string((n - 1) * 4096) + "\n";
  auto stuck = std::async(std::launch::async, [&] { r.feed("/x/a", (n - 1) * 4096); });
  infra::testing::eventually([&] {
    for (const auto& l : logs.lines())
      if (l.find(sending) != std::string::npos && l.size() > at.size() && l.compare(l.size() - at.size(), at.size(), at) == 0)
        return true;
    return false;
  });
  EXPECT_EQ(testing::reserved(*r.ctx), (n + 1) * 4096);
  r.error(path_level("/x/a"));  // returns although a send waits for room
  EXPECT_EQ(testing::reserved(*r.ctx), n * 4096);  // the buffered block went back
  e = infra::unexpected(error::Error::unknown("dropped"));
  tx = infra::sync::mpsc::channel<BlockItem>(1).first;
  // The queued blocks first; the waiting block and the error may come in either order.
  for (uint64_t i = 0; i + 1 < n; ++i) ASSERT_EQ(testing::next_block(*r.ctx, *o).kind, Got::Item) << i;
  const auto k1 = testing::next_block(*r.ctx, *o).kind;
  const auto k2 = testing::next_block(*r.ctx, *o).kind;
  EXPECT_TRUE((k1 == Got::Error && k2 == Got::Item) || (k1 == Got::Item && k2 == Got::Error)) << k1 << k2;
  stuck.wait();
  EXPECT_EQ(testing::next_block(*r.ctx, *o).kind, Got::End);
  EXPECT_EQ(testing::reserved(*r.ctx), 0u);
}

TEST(RestoreErrors, AGoneReaderLogsOnce) {
  Router r({"/x/a"});
  ASSERT_TRUE(r.add("/x/a"));
  {
    auto o = r.blk_obj("/x/a");
    o->blk_rx().rx.close();
    o->attr_rx().rx.close();
  }
  LogCapture logs("syncer::rst=debug");
  r.error(path_level("/x/a"));
  infra::testing::eventually([&] { return has(logs, "status=\"failed_to_send_error\" path=\"/x/a\""); });
}

}  // namespace
}  // namespace syncer::rst::restore_process
