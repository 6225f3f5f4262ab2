// Containers and the resumed folder listing through the whole listing stage, against a
// snapshot seeded in the storage-service double, in both codecs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "syncer/rst/pipeline/listobjbmap/listobjbmap.h"
#include "syncer/rst/restore_process.h"
#include "syncer/rst/rst_double_test_util.h"
#include "syncer/rst/rst_test_util.h"

namespace syncer::rst::pipeline::listobjbmap {
namespace {

namespace rs = qnspec::restore_spec;
using infra::testing::block_on;
using restore_ckpt::CheckpointCookie;
using restore_ckpt::OldCheckpoint;
using restore_object::ObjRef;
using rsttest::json;
namespace fs = std::filesystem;

// A sent record: path, component ("" for a file chunk), offset, generation id.
using Rec = std::tuple<std::string, std::string, uint64_t, uint64_t>;

struct Listed {
  restore_ckpt::RestoreCheckpoint ckpt;
  std::shared_ptr<restore_process::RestoreProcess> rp;
  ObjRef root;
  std::vector<Rec> records;

  // Objects handed to the consumer, walking the folders; a folder's path maps to null.
  std::map<std::string, ObjRef> objects() const {
    std::map<std::string, ObjRef> out;
    std::vector<ObjRef> folders{root};
    while (!folders.empty()) {
      auto f = folders.back();
      folders.pop_back();
      while (auto v = f->obj_rx().rx.try_recv()) {
        if (!*v) continue;
        out[(**v)->path()] = (**v)->is_folder() ? nullptr : **v;
        if ((**v)->is_folder()) folders.push_back(**v);
      }
    }
    return out;
  }
};

Rec rec_of(const pipedefs::ObjectBMap& r) {
  if (auto* c = std::get_if<rs::ComponentChunkInfo>(&r.chunk.kind))
    return {r.path, c->component_name, c->chunk.offset, r.generation_id};
  const auto& f = std::get<rs::FileChunk>(r.chunk.kind);
  return {r.path, "", f.offset, r.generation_id};
}

class ContainerListingDouble : public rsttest::RstDouble, public ::testing::WithParamInterface<bool> {
 protected:
  // Seeds `files` (relative path -> bytes) under "/r" with the folders in `containers` stored
  // as containers; `records` are more snapshot records given as they stand.
  void seed_tree(const std::map<std::string, std::string>& files, const std::vector<std::string>& containers,
                 json records = json::array()) {
    const auto src = dir_ / ("tree" + std::to_string(seeds_++));
    for (const auto& [rel, bytes] : files) {
      fs::create_directories((src / rel).parent_path());
      std::ofstream(src / rel, std::ios::binary) << bytes;
    }
    json body = {{"files", records}};
    if (!files.empty())
      body["from"] = {{"dir", src.string()}, {"syncMethod", "File64K"}, {"compression", "ZLib"}, {"prefix", "/r"},
                      {"containers", containers}};
    snapshot_ = ctl("POST", "/snapshots/7/12", body)["id"];
  }
  static std::string bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>(seed + k * 7 + (k >> 8));
    return s;
  }

  // Runs the listing task to its end, reading the block-map queue.
  Listed list(const std::shared_ptr<context::Context>& ctx, std::vector<std::string> paths, RestoreParams params,
              std::optional<OldCheckpoint> old = std::nullopt) {
    Listed l{restore_ckpt::RestoreCheckpoint("", 0, 0, params.checkpoint_mode), nullptr, nullptr, {}};
    auto root = restore_object::RstObj::dummy_folder(ctx, "", l.ckpt);
    l.root = root.obj_ctx;
    l.rp = restore_process::RestoreProcess::new_(ctx, l.ckpt, std::move(root), paths, params);
    auto [tx, rx] = infra::sync::mpsc::channel<pipedefs::ObjectBMap>(100);
    waitg::waitgroup::WaitGroup wg;
    auto task = ListObjBMap::start(ctx, wg.add_work(), std::move(old), l.rp, std::move(tx), paths, std::nullopt,
                                   std::nullopt, params);
    auto drain = [&]() -> boost::asio::awaitable<void> {
      while (auto v = co_await rx.recv()) l.records.push_back(rec_of(*v));
    };
    block_on(rt_, drain());
    auto joined = block_on(rt_, task.join());
    EXPECT_TRUE(joined);
    return l;
  }
  static RestoreParams containers_on(CheckpointMode mode = CheckpointMode::BlockLevel) {
    RestoreParams p;
    p.restore_containers = true;
    p.checkpoint_mode = mode;
    return p;
  }
  // The three listed trees: a file, two containers (one over two pages) and a file after them.
  void seed_containers() {
    ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Block"}, {"chunkBudget", 2}, {"pageSize", 3}});
    seed_tree({{"a", bytes(100, 1)},
               {"d/x/meta", "M"},
               {"d/x/c1/data", bytes(65536 + 10, 2)},
               {"d/x/c2/data", bytes(30, 3)},
               {"d/y/k/data", bytes(40, 4)},
               {"e/f", bytes(50, 5)}},
              {"d/x", "d/y"});
  }
  std::vector<std::string> request_cookies() const {
    std::vector<std::string> out;
    for (const auto& c : calls(21)) {
      // Paths are logged as bytes.
      const std::string hex = c["body"]["path"]["hex"];
      std::string path;
      for (size_t k = 0; k + 1 < hex.size(); k += 2) path += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
      out.push_back(path + "@" + c["body"]["cookie"].get<std::string>());
    }
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Codecs, ContainerListingDouble, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Json") : std::string("MsgPack"); });

TEST_P(ContainerListingDouble, ContainersComeOnceWithTheirComponentsAndShareTheGenerationCounter) {
  seed_containers();
  auto ctx = context(GetParam());
  auto l = list(ctx, {"/r"}, containers_on());
  // The component chunks of /r/d/x leave on its last page, after the file before it.
  EXPECT_EQ(l.records, (std::vector<Rec>{{"/r/a", "", 0, 1},
                                         {"/r/d/x", "c1", 0, 2},
                                         {"/r/d/x", "c1", 65536, 3},
                                         {"/r/d/x", "c2", 0, 4},
                                         {"/r/d/y", "k", 0, 5},
                                         {"/r/e/f", "", 0, 6}}));
  EXPECT_EQ(request_cookies(), (std::vector<std::string>{"/r@", "/r@2"}));
  auto objs = l.objects();
  ASSERT_TRUE(objs.at("/r/d/x"));
  ASSERT_TRUE(objs.at("/r/d/y"));
  EXPECT_EQ(objs.at("/r/d/x")->component_stores()->size(), 2u);
  EXPECT_EQ(objs.at("/r/d/x")->component_stores()->at("c1")->expected_count(), 2u);
  // Its attribute, then the end of its attributes.
  auto a = testing::next_attr(*ctx, *objs.at("/r/d/x"));
  EXPECT_EQ(a.path, "meta");
  EXPECT_EQ(testing::next_attr(*ctx, *objs.at("/r/d/x")).kind, testing::Got::End);
  EXPECT_EQ(lines("Container emitted to pipeline").size(), 2u);
}

TEST_P(ContainerListingDouble, AComponentListedWithAnErrorSendsNothingAndCarriesItsError) {
  ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Block"}, {"chunkBudget", 2}});
  const auto src = dir_ / ("cerr" + std::to_string(seeds_++));
  for (auto c : {"a", "b", "c"}) {
    fs::create_directories(src / "x" / c);
    std::ofstream(src / "x" / c / "data", std::ios::binary) << bytes(20, c[0]);
  }
  snapshot_ = ctl("POST", "/snapshots/7/12",
                  {{"from",
                    {{"dir", src.string()},
                     {"syncMethod", "File64K"},
                     {"compression", "ZLib"},
                     {"prefix", "/r"},
                     {"containers", {"x"}},
                     {"componentErrors", {{"x/b", {{"code", "QuennarFS-77"}, {"msg", "component gone"}}}}}}}})["id"];
  auto ctx = context(GetParam());
  auto l = list(ctx, {"/r"}, containers_on());
  EXPECT_EQ(l.records, (std::vector<Rec>{{"/r/x", "a", 0, 1}, {"/r/x", "c", 0, 2}}));
  auto x = l.objects().at("/r/x");
  std::vector<std::string> walked;
  for (;;) {
    auto n = block_on(rt_, x->next_component());
    ASSERT_TRUE(n);
    if (!*n) break;
    const auto& comp = **n;
    walked.push_back(comp->name());
    if (comp->name() != "b") continue;
    ASSERT_TRUE(comp->error());
    EXPECT_EQ(comp->error()->to_string(), "QuennarResponseError Error component gone");
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lines("status=\"component_error\" container=\"/r/x\" component=\"b\" error_code=\"QuennarFS-77\"").size(),
            1u);
}

TEST_P(ContainerListingDouble, TheIncludeSetSkipsOthersAndTheListingStopsAfterTheLastRequired) {
  seed_containers();
  auto ctx = context(GetParam());
  auto params = containers_on();
  params.include_containers = std::set<std::string>{"y"};
  auto l = list(ctx, {"/r"}, params);
  EXPECT_EQ(l.records, (std::vector<Rec>{{"/r/a", "", 0, 1}, {"/r/d/y", "k", 0, 2}}));
  EXPECT_EQ(lines("status=\"filtered_out\" path=\"/r/d/x\"").size(), 2u);  // both its items
  ASSERT_EQ(lines("status=\"all_required_containers_received\"").size(), 1u);
  EXPECT_EQ(lines("op=\"process\" status=\"close\"").size(), 1u);
  EXPECT_FALSE(l.objects().contains("/r/e/f"));
  EXPECT_FALSE(l.objects().contains("/r/d/x"));
}

TEST_P(ContainerListingDouble, AResumedContainerLevelRestoreSkipsFinishedContainers) {
  seed_containers();
  auto ctx = context(GetParam());
  auto old = OldCheckpoint::new_container_checkpoint(CheckpointCookie{"/r", "/r", ""}, {"/r/d/x"});
  auto l = list(ctx, {"/r"}, containers_on(CheckpointMode::ContainerLevel), old);
  EXPECT_EQ(l.records, (std::vector<Rec>{{"/r/a", "", 0, 1}, {"/r/d/y", "k", 0, 2}, {"/r/e/f", "", 0, 3}}));
  EXPECT_EQ(lines("status=\"skip_done_container\" path=\"/r/d/x\"").size(), 2u);
  EXPECT_FALSE(l.objects().contains("/r/d/x"));
}

TEST_P(ContainerListingDouble, EachRestorePathResumesFromItsOwnContainerPosition) {
  ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Block"}, {"chunkBudget", 1}, {"pageSize", 1}});
  seed_tree({{"d/f", bytes(10, 1)},
             {"e/a", bytes(10, 2)},
             {"e/x/p/data", bytes(10, 3)},
             {"e/x/q/data", bytes(10, 4)},
             {"e/x/s/data", bytes(10, 5)}},
            {"e/x"});
  auto ctx = context(GetParam());
  const auto params = containers_on(CheckpointMode::ContainerLevel);
  auto first = list(ctx, {"/r/d", "/r/e"}, params);
  ASSERT_EQ(first.records.size(), 5u);
  // /r/e/x came over the pages "1" to "3" of the listing of /r/e, and is registered so.
  EXPECT_EQ(first.ckpt.container_checkpoint().entries(), 3u);
  const auto position = first.ckpt.container_checkpoint().get_checkpoint().first;
  EXPECT_EQ(position, (CheckpointCookie{"/r/e", "/r/e", "1"}));

  ctl("DELETE", "/log");
  auto again = list(ctx, {"/r/d", "/r/e"}, params, OldCheckpoint::new_container_checkpoint(position, {}));
  EXPECT_EQ(request_cookies(), (std::vector<std::string>{"/r/e@1", "/r/e@2", "/r/e@3"}));
  EXPECT_EQ(again.records,
            (std::vector<Rec>{{"/r/e/x", "p", 0, 1}, {"/r/e/x", "q", 0, 2}, {"/r/e/x", "s", 0, 3}}));
}

// ---------------------------------------------------------------- the resumed folder listing

class ResumedFolderListing : public ContainerListingDouble {
 protected:
  // /r with the folders a, b, b/c and b/c/d, one file in each but b, listed two items a page:
  // /r, /r/a | /r/b, /r/a/f1 | /r/b/c, /r/b/c/d | /r/b/c/f2, /r/b/c/d/f3 (a folder's entries together).
  void seed_folders() {
    ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Block"}, {"pageSize", 2}});
    json records = json::array();
    auto folder = [&](const std::string& p) { records.push_back({{"path", p}, {"syncMethod", "Folder"}}); };
    auto file = [&](const std::string& p) {
      records.push_back({{"path", p},
                         {"syncMethod", "File64K"},
                         {"stat", {{"size", 10}}},
                         {"chunks", json::array({{{"offset", 0}, {"size", 10}, {"blockId", "blk" + p}}})}});
    };
    for (auto p : {"/r", "/r/a", "/r/b", "/r/b/c", "/r/b/c/d"}) folder(p);
    for (auto p : {"/r/a/f1", "/r/b/c/f2", "/r/b/c/d/f3"}) file(p);
    seed_tree({}, {}, records);
  }
  struct Resumed {
    Listed listed;
    uint64_t generation = 0;
  };
  Resumed resume(std::vector<std::string> paths, OldCheckpoint old) {
    auto ctx = context(GetParam());
    Resumed r{Listed{restore_ckpt::RestoreCheckpoint("", 0, 0, CheckpointMode::BlockLevel), nullptr, nullptr, {}}};
    auto root = restore_object::RstObj::dummy_folder(ctx, "", r.listed.ckpt);
    r.listed.root = root.obj_ctx;
    r.listed.rp = restore_process::RestoreProcess::new_(ctx, r.listed.ckpt, std::move(root), paths, RestoreParams{});
    auto [tx, rx] = infra::sync::mpsc::channel<pipedefs::ObjectBMap>(100);
    ListObjBMap lister(ctx, std::move(old), r.listed.rp, std::move(tx), paths, std::nullopt, std::nullopt,
                       RestoreParams{});
    block_on(rt_, lister.process_checkpointed_folder(r.generation));
    EXPECT_FALSE(rx.try_recv());
    return r;
  }
};

INSTANTIATE_TEST_SUITE_P(Codecs, ResumedFolderListing, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Json") : std::string("MsgPack"); });

TEST_P(ResumedFolderListing, InFlightFoldersAreRegisteredAgainUpToTheLeadingPath) {
  seed_folders();
  auto r = resume({"/r"}, OldCheckpoint::new_(CheckpointCookie{"/r", "/r/b/c/d", "4"}, "/r", {},
                                              {"/r/b", "/r/b/c", "/r/b/c/d"}));
  EXPECT_EQ(r.generation, 0u);
  const auto& maps = r.listed.rp->maps();
  EXPECT_TRUE(maps.get_obj_tx("/r/b"));
  EXPECT_TRUE(maps.get_obj_tx("/r/b/c"));
  EXPECT_FALSE(maps.get_obj_tx("/r/a"));  // not in flight: logged only
  EXPECT_FALSE(maps.get_obj_tx("/r/b/c/d"));  // the leading path ends the listing first
  EXPECT_FALSE(maps.get_blk_tx("/r/b/c/f2"));
  EXPECT_EQ(lines("ListObjBMap got last path: \"/r/b/c/d\". Exiting.").size(), 1u);
  EXPECT_EQ(lines("path=\"/r/a/f1\". Stats= ").size(), 1u);
  EXPECT_TRUE(lines("path=\"/r/b/c/d/f3\"").empty());
  // /r/b/c hangs under /r/b, which hangs under a stand-in for /r (not in flight).
  auto objs = r.listed.objects();
  EXPECT_TRUE(objs.contains("/r/b"));
  EXPECT_TRUE(objs.contains("/r/b/c"));
  for (const auto& c : calls(21)) {
    EXPECT_EQ(c["body"]["fetchBMap"], false);
    EXPECT_EQ(c["body"]["recurse"], true);
    EXPECT_EQ(c["body"]["excludeQuarantined"], false);
    EXPECT_EQ(c["body"]["fetchAttrsAtPathStart"], true);
  }
  EXPECT_EQ(request_cookies(), (std::vector<std::string>{"/r@", "/r@2", "/r@4"}));
}

TEST_P(ResumedFolderListing, AResumePathAfterEveryRestorePathMakesNoRequest) {
  seed_folders();
  auto r = resume({"/r"}, OldCheckpoint::new_(CheckpointCookie{"/s", "/s/z", "2"}, "/s", {}, {"/s/a"}));
  EXPECT_TRUE(calls(21).empty());
  EXPECT_EQ(lines("Skipping parent path \"/r\" as per checkpoint.").size(), 1u);
  EXPECT_TRUE(r.listed.objects().empty());
}

TEST_P(ResumedFolderListing, AFailedRequestFailsTheRestoreAndTheListingStillRuns) {
  seed_folders();
  fault(21, {{"status", 400}});
  auto ctx = context(GetParam());
  auto l = list(ctx, {"/r"}, RestoreParams{},
                OldCheckpoint::new_(CheckpointCookie{"/r", "/r/d", "6"}, "/r", {}, {"/r/b"}));
  EXPECT_TRUE(l.rp->fatal_error());
  const auto all = log_.lines();
  auto at = [&](std::string_view needle) {
    for (size_t k = 0; k < all.size(); ++k)
      if (all[k].find(needle) != std::string::npos) return k;
    return all.size();
  };
  const auto failed = at("Aborting restore! error in quennar fetch api. path: \"/r\"");
  const auto started = at("op=\"process\" status=\"start\"");
  ASSERT_LT(failed, all.size());
  ASSERT_LT(started, all.size());
  EXPECT_LT(failed, started);
  EXPECT_LT(started, at("op=\"restore_aborted\" status=\"fatal error\""));
  EXPECT_TRUE(l.records.empty());
}

}  // namespace
}  // namespace syncer::rst::pipeline::listobjbmap
