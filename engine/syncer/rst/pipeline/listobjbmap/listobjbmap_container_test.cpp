// Container pages handed to the lister one by one, with the real router and the real
// block-map queue: what is gathered, what is emitted once, and what the consumer meets.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "infra/test_util.h"
#include "syncer/rst/pipeline/listobjbmap/listobjbmap.h"
#include "syncer/rst/restore_process.h"
#include "syncer/rst/rst_test_util.h"

namespace syncer::rst::pipeline::listobjbmap {
namespace {

namespace rs = qnspec::restore_spec;
using infra::testing::block_on;
using infra::testing::LogCapture;
using restore_object::ObjRef;

rs::ListComponentItem comp(std::string id, std::vector<std::pair<uint64_t, uint64_t>> chunks, bool last = true,
                           std::optional<rs::ErrorInfo> err = std::nullopt) {
  rs::ListComponentItem c;
  c.id = std::move(id);
  c.stat.sync_method = "File";
  std::vector<rs::FileChunk> cs;
  for (auto [off, size] : chunks) {
    rs::FileChunk f;
    f.block_id = c.id + "@" + std::to_string(off);
    f.offset = off;
    f.size = size;
    f.success = true;
    cs.push_back(std::move(f));
    c.stat.size = off + size;
  }
  c.chunks = std::move(cs);
  c.last = last;
  c.error = std::move(err);
  return c;
}

rs::ErrorInfo err_info(std::string code, std::string msg) { return rs::ErrorInfo{std::move(code), std::move(msg), false, {}}; }

rs::ListResponseItem page(std::string path, std::vector<rs::ListComponentItem> comps, bool last, bool success = true,
                          std::optional<rs::ErrorInfo> err = std::nullopt) {
  rs::ListResponseItem i;
  i.path = std::move(path);
  i.stat.sync_method = "Container";
  i.stat.size = 100;
  i.components = std::move(comps);
  i.last = last;
  i.success = success;
  i.error = std::move(err);
  return i;
}

RestoreParams with_mode(CheckpointMode mode) {
  RestoreParams p;
  p.checkpoint_mode = mode;
  return p;
}

// A lister of the restore path "/d" whose block-map queue the test reads.
struct Lister {
  std::shared_ptr<context::Context> ctx = testing::read_ctx();
  restore_ckpt::RestoreCheckpoint ckpt;
  ObjRef root;
  std::shared_ptr<restore_process::RestoreProcess> rp;
  std::optional<infra::sync::mpsc::Receiver<pipedefs::ObjectBMap>> rx;
  std::unique_ptr<ListObjBMap> lister;
  uint64_t generation = 0;

  explicit Lister(RestoreParams params = {}, std::optional<restore_ckpt::OldCheckpoint> old = std::nullopt)
      : ckpt("", 0, 0, params.checkpoint_mode) {
    auto r = restore_object::RstObj::dummy_folder(ctx, "", ckpt);
    root = r.obj_ctx;
    rp = restore_process::RestoreProcess::new_(ctx, ckpt, std::move(r), {"/d"}, params);
    auto [tx, rx_] = infra::sync::mpsc::channel<pipedefs::ObjectBMap>(1000);
    rx.emplace(std::move(rx_));
    lister = std::make_unique<ListObjBMap>(ctx, std::move(old), rp, std::move(tx), std::vector<std::string>{"/d"},
                                           std::nullopt, std::nullopt, params);
  }
  void item(const rs::ListResponseItem& i, const std::string& cookie = "c") {
    block_on(ctx->runtime(), lister->handle_container_item(i, cookie, "/d", generation));
  }
  // The records sent so far: component name, chunk offset and generation id.
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> sent() {
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
    while (auto r = rx->try_recv()) {
      const auto& c = std::get<rs::ComponentChunkInfo>(r->chunk.kind);
      EXPECT_EQ(c.container_path, r->path);
      out.emplace_back(c.component_name, c.chunk.offset, r->generation_id);
    }
    return out;
  }
  // The containers handed to the consumer, by path (under the dummy folder "/d").
  std::map<std::string, ObjRef> emitted() {
    std::map<std::string, ObjRef> out;
    std::vector<ObjRef> folders{root};
    while (!folders.empty()) {
      auto f = folders.back();
      folders.pop_back();
      while (auto v = f->obj_rx().rx.try_recv()) {
        if (!*v) continue;
        if ((**v)->is_folder()) folders.push_back(**v);
        else out[(**v)->path()] = **v;
      }
    }
    return out;
  }
};

std::vector<std::string> store_names(const ObjRef& o) {
  std::vector<std::string> out;
  for (const auto& [name, s] : *o->component_stores()) out.push_back(name);
  return out;
}

// The consumer's walk of a container's components: names in order, or the error's code.
std::vector<std::string> walk_components(const context::Context& ctx, const ObjRef& o) {
  std::vector<std::string> out;
  for (;;) {
    auto n = block_on(ctx.runtime(), o->next_component());
    if (!n) {
      out.push_back("error " + std::to_string(n.error().errcode()));
      continue;
    }
    if (!*n) return out;
    out.push_back((**n)->name());
  }
}

std::vector<std::string> matching(LogCapture& logs, std::string_view needle) {
  std::vector<std::string> out;
  for (auto& l : logs.lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

TEST(ContainerListing, PagesAccumulateAndTheLastOneEmitsOnce) {
  struct Case {
    const char* name;
    std::vector<rs::ListResponseItem> pages;
    std::vector<std::string> progress;  // accumulated counts, then the final line's
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> sent;
  };
  const std::vector<Case> cases = {
      {"one page, two components",
       {page("/d/x", {comp("a", {{0, 10}, {10, 5}}), comp("b", {{0, 7}})}, true)},
       {"Creating container with all components (final page) op=\"handle_container_item\" path=\"/d/x\" "
        "total_components=2"},
       {{"a", 0, 1}, {"a", 10, 2}, {"b", 0, 3}}},
      {"three pages of two new components each",
       {page("/d/x", {comp("a", {{0, 1}}), comp("b", {{0, 1}})}, false),
        page("/d/x", {comp("c", {{0, 1}}), comp("d", {{0, 1}})}, false),
        page("/d/x", {comp("e", {{0, 1}}), comp("f", {{0, 1}})}, true)},
       {"page_component_count=2 accumulated_count=2", "page_component_count=2 accumulated_count=4",
        "total_components=6"},
       {{"a", 0, 1}, {"b", 0, 2}, {"c", 0, 3}, {"d", 0, 4}, {"e", 0, 5}, {"f", 0, 6}}},
      {"a component over two pages keeps its first place",
       {page("/d/x", {comp("z", {{0, 4}}, false), comp("a", {{0, 4}})}, false),
        page("/d/x", {comp("z", {{4, 4}})}, true)},
       {"accumulated_count=2", "total_components=2"},
       {{"z", 0, 1}, {"z", 4, 2}, {"a", 0, 3}}},
      {"an empty container",
       {page("/d/x", {}, true)},
       {"Creating empty container (no components) op=\"handle_container_item\" path=\"/d/x\""},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("debug");
    Lister l;
    for (const auto& p : c.pages) {
      EXPECT_TRUE(l.emitted().empty());  // nothing before the last page
      l.item(p);
    }
    std::vector<std::string> progress;
    for (auto& line : logs.lines()) {
      for (const char* key : {"accumulated_count=", "total_components=", "Creating empty container"})
        if (line.find(key) != std::string::npos) progress.push_back(line);
    }
    ASSERT_EQ(progress.size(), c.progress.size());
    for (size_t k = 0; k < progress.size(); ++k)
      EXPECT_NE(progress[k].find(c.progress[k]), std::string::npos) << progress[k];
    EXPECT_EQ(l.sent(), c.sent);
    auto out = l.emitted();
    ASSERT_EQ(out.size(), 1u);
    const auto& obj = out.at("/d/x");
    EXPECT_TRUE(obj->is_container());
    EXPECT_FALSE(obj->info().error);
    EXPECT_EQ(obj->info().parent_path, "/d");
    // The consumer walks the components in the order the chunks were sent: first seen first.
    std::vector<std::string> order;
    for (const auto& r : c.sent)
      if (order.empty() || order.back() != std::get<0>(r)) order.push_back(std::get<0>(r));
    EXPECT_EQ(walk_components(*l.ctx, obj), order);
    EXPECT_EQ(matching(logs, "Container emitted to pipeline").size(), 1u);
  }
}

TEST(ContainerListing, FailedPagesKeepTheFirstErrorUntilTheLastPage) {
  struct Case {
    const char* name;
    std::vector<rs::ListResponseItem> pages;
    int64_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"path not found first, later components ignored",
       {page("/d/x", {comp("a", {{0, 1}})}, false, false, err_info("QuennarFS-1017", "gone")),
        page("/d/x", {comp("b", {{0, 1}})}, false),
        page("/d/x", {comp("c", {{0, 1}})}, false, false, err_info("QuennarFS-9", "second")),
        page("/d/x", {comp("d", {{0, 1}})}, true)},
       100044,
       "No such path exist \"/d/x\""},
      {"no error record",
       {page("/d/x", {comp("a", {{0, 1}})}, true, false)},
       100029,
       "QuennarResponseError Error Unknown fetch quennar error on container"},
      {"another code",
       {page("/d/x", {}, false), page("/d/x", {comp("a", {{0, 1}})}, true, false, err_info("QuennarFS-5", "busy"))},
       100029,
       "QuennarResponseError Error busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("debug");
    Lister l(with_mode(CheckpointMode::ContainerLevel));
    for (size_t k = 0; k < c.pages.size(); ++k) l.item(c.pages[k], "c" + std::to_string(k));
    EXPECT_TRUE(l.sent().empty());
    auto out = l.emitted();
    ASSERT_EQ(out.size(), 1u);
    const auto& obj = out.at("/d/x");
    ASSERT_TRUE(obj->info().error);
    EXPECT_EQ(obj->info().error->errcode(), c.code);
    EXPECT_EQ(obj->info().error->to_string(), c.text);
    EXPECT_TRUE(store_names(obj).empty());
    // The consumer meets the error once, then no component.
    EXPECT_EQ(walk_components(*l.ctx, obj), (std::vector<std::string>{"error " + std::to_string(c.code)}));
    // The container's path got its error: its block stream is gone from the router.
    EXPECT_FALSE(l.rp->maps().get_blk_tx("/d/x"));
    EXPECT_EQ(matching(logs, "Container error saved").size(), 1u);  // the first error only
    // One page position per page, the failed last page's once.
    EXPECT_EQ(obj->info().get_ckpt_page_info().size(), c.pages.size());
    EXPECT_EQ(l.ckpt.container_checkpoint().entries(), c.pages.size());
  }
}

TEST(ContainerListing, AnotherContainersPageResetsTheChecksAndIsAccepted) {
  LogCapture logs("debug");
  Lister l;
  l.item(page("/d/x", {comp("a", {{0, 1}})}, false));
  l.item(page("/d/y", {comp("b", {{0, 1}})}, true));
  auto errors = matching(logs, "container validation error=");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ListObjBMap Path mismatched. Expected:\"/d/x\", Got:\"/d/y\""), std::string::npos)
      << errors[0];
  auto out = l.emitted();
  ASSERT_EQ(out.size(), 1u);  // /d/x stays open: its last page never came
  EXPECT_EQ(store_names(out.at("/d/y")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(l.sent(), (std::vector<std::tuple<std::string, uint64_t, uint64_t>>{{"b", 0, 1}}));
  // The reset record takes the next container without complaint.
  l.item(page("/d/z", {}, true));
  EXPECT_EQ(matching(logs, "container validation error=").size(), 1u);
}

TEST(ContainerListing, AComponentErrorBeforeTheLastPageKeepsTheComponent) {
  LogCapture logs("debug");
  Lister l;
  l.item(page("/d/x", {comp("a", {{0, 4}}, true, err_info("QuennarFS-77", "comp broke")), comp("b", {{0, 4}})}, false));
  l.item(page("/d/x", {comp("c", {{0, 4}})}, true));
  auto errs = matching(logs, "status=\"component_error\"");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("component=\"a\" error_code=\"QuennarFS-77\" error_msg=\"comp broke\""), std::string::npos)
      << errs[0];
  auto obj = l.emitted().at("/d/x");
  EXPECT_EQ(store_names(obj), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(walk_components(*l.ctx, obj), (std::vector<std::string>{"a", "b", "c"}));
  auto e = obj->component_error("a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->to_string(), "QuennarResponseError Error comp broke");
  // Its chunks stay back; the others share the counter in order.
  EXPECT_EQ(l.sent(), (std::vector<std::tuple<std::string, uint64_t, uint64_t>>{{"b", 0, 1}, {"c", 0, 2}}));
}

TEST(ContainerListing, AClosedBlockMapQueueFailsTheRestore) {
  LogCapture logs("debug");
  Lister l;
  l.rx.reset();
  l.item(page("/d/x", {comp("a", {{0, 1}, {1, 1}}), comp("b", {{0, 1}})}, true));
  EXPECT_TRUE(l.rp->fatal_error());
  const auto failed = matching(logs, "status=\"failed:send_to_next_stage\"");
  ASSERT_EQ(failed.size(), 1u);  // nothing more is sent
  EXPECT_NE(failed[0].find("container=\"/d/x\" component=\"a\" offset=0"), std::string::npos) << failed[0];
  const auto routed = matching(logs, "Unable to write to ObjectBMap channel");
  ASSERT_FALSE(routed.empty());
  EXPECT_NE(routed[0].find("RestoreLevel"), std::string::npos) << routed[0];
  EXPECT_EQ(matching(logs, "Container emitted to pipeline").size(), 1u);
}

TEST(ContainerListing, ComponentChecksOnlyLog) {
  LogCapture logs("debug");
  Lister l;
  auto shuffled = comp("a", {{0, 4}, {8, 4}, {4, 4}});
  shuffled.stat.size = 12;  // all its chunks add up
  auto short_one = comp("b", {{0, 4}});
  short_one.stat.size = 10;
  l.item(page("/d/x", {shuffled, short_one}, true));
  EXPECT_EQ(matching(logs, "Component chunk offset mismatch (unordered chunks) component=\"a\" expected=4 actual=8").size(), 1u);
  EXPECT_EQ(matching(logs, "Component size mismatch (chunks don't match stat.size) component=\"b\" expected=10 actual=4").size(),
            1u);
  EXPECT_EQ(matching(logs, "Component size mismatch").size(), 1u);
  EXPECT_EQ(l.sent().size(), 4u);
}

TEST(ContainerListing, ContainerLevelRegistersOneCookiePerPageOtherModesNone) {
  for (auto mode : {CheckpointMode::ContainerLevel, CheckpointMode::BlockLevel}) {
    Lister l(with_mode(mode));
    l.item(page("/d/x", {comp("a", {{0, 1}})}, false), "p1");
    l.item(page("/d/x", {comp("b", {{0, 1}})}, false), "p2");
    l.item(page("/d/x", {comp("c", {{0, 1}})}, true), "p3");
    const auto pages = l.emitted().at("/d/x")->info().get_ckpt_page_info();
    if (mode == CheckpointMode::ContainerLevel) {
      EXPECT_EQ(l.ckpt.container_checkpoint().entries(), 3u);
      auto [cookie, done] = l.ckpt.container_checkpoint().get_checkpoint();
      EXPECT_EQ(cookie, (restore_ckpt::CheckpointCookie{"/d", "/d", "p1"}));
      EXPECT_EQ(pages, (std::vector<pipedefs::CkptPageInfo>{{"p1", "/d"}, {"p2", "/d"}, {"p3", "/d"}}));
    } else {
      // Only the whole object, at its last page step; none of the listing pages.
      for (const auto& p : pages) EXPECT_TRUE(p.cookie.empty()) << p.cookie;
      EXPECT_LE(l.ckpt.container_checkpoint().entries(), 1u);
    }
  }
}

TEST(ContainerListing, SkipsByIncludeSetAndByTheResumedContainerCheckpoint) {
  using Names = std::optional<std::set<std::string>>;
  const auto container_ckpt =
      restore_ckpt::OldCheckpoint::new_container_checkpoint(restore_ckpt::CheckpointCookie{"/d", "/d", "p2"}, {"/d/x"});
  const auto block_ckpt = restore_ckpt::OldCheckpoint::new_(restore_ckpt::CheckpointCookie{"/d", "/d", "p2"}, "",
                                                            {restore_ckpt::CheckpointKey{"/d/x", "File", 0}}, {});
  struct Case {
    const char* path;
    Names names;
    std::optional<restore_ckpt::OldCheckpoint> old;
    bool skip;
  };
  const std::vector<Case> cases = {
      {"/d/y", Names{{"x"}}, std::nullopt, true},
      {"/d/x", Names{{"x"}}, std::nullopt, false},
      {"/d/x/.", Names{{"x"}}, std::nullopt, false},
      {"/d/y", std::nullopt, std::nullopt, false},
      {"/d/x", Names{std::set<std::string>{}}, std::nullopt, true},
      {"/", Names{{"x"}}, std::nullopt, true},
      {"/d/x", std::nullopt, container_ckpt, true},
      {"/d//x", std::nullopt, container_ckpt, true},
      {"/d/y", std::nullopt, container_ckpt, false},
      {"/d/x", std::nullopt, block_ckpt, false},
  };
  for (const auto& c : cases) {
    Lister l({}, c.old);
    EXPECT_EQ(l.lister->should_skip_container(page(c.path, {}, true), c.names), c.skip) << c.path;
  }
}

}  // namespace
}  // namespace syncer::rst::pipeline::listobjbmap
