// The listing stage against the storage-service double (TLS with the test CA, both codecs, the
// test clock) with the real router: what the consumer meets in the object tree and what reaches
// the "blkmeta_cache" queue, read directly.

// GCC 12 sees a block result moved through a try_send as maybe-uninitialized inside its variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "syncer/rst/pipeline/listobjbmap/listobjbmap.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "engtest/restore_consumer.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/restore_process.h"
#include "syncer/rst/rst_double_test_util.h"
#include "syncer/stats.h"

namespace syncer::rst::pipeline::listobjbmap {
namespace {

using pipedefs::ObjectBMap;
using restore_ckpt::CheckpointCookie;
using restore_ckpt::CheckpointKey;
using restore_ckpt::OldCheckpoint;
using restore_object::ObjRef;
using rsttest::json;
using Tag = error::ErrorKind::Tag;
using namespace std::chrono_literals;

constexpr uint64_t kChunk = 4096;

// A seeded file of `n` 4 KiB chunks (ids "<path>#<i>"); `size` defaults to what they cover.
json file(const std::string& path, int n, std::optional<uint64_t> size = std::nullopt) {
  json chunks = json::array();
  for (int i = 0; i < n; ++i)
    chunks.push_back({{"offset", kChunk * i}, {"size", kChunk}, {"blockId", path + "#" + std::to_string(i)}});
  return {{"path", path}, {"syncMethod", "File"}, {"stat", {{"size", size.value_or(kChunk * n)}}}, {"chunks", chunks}};
}
json folder(const std::string& path) { return {{"path", path}, {"syncMethod", "Folder"}}; }

// The listing checks, as the listing feeds them: (offset, size) chunks of one object, then the
// end-of-file check against the stat size.
TEST(ListObjValidations, ChunksAndSizes) {
  struct Row {
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    uint64_t size;
    std::vector<std::string> offset_errors;  // printed errors, in order
    bool eof_ok;
  };
  const Row rows[] = {
      {{{0, 4096}, {4096, 4096}}, 8192, {}, true},
      {{{0, 4096}, {8192, 4096}, {4096, 4096}},
       12288,
       {"ListObjBMap Offset mismatched for path:\"/f\". Expected:4096, Got:8192"},
       true},
      {{{4096, 4096}}, 8192, {}, true},  // the first chunk's offset is taken as it comes
      {{{0, 4096}}, 8192, {}, false},
      {{}, 0, {}, true},
  };
  for (const Row& r : rows) {
    ListObjValidations v;
    ASSERT_TRUE(v.new_path("/f"));
    std::vector<std::string> errs;
    for (auto [off, size] : r.chunks)
      if (auto e = v.validate_offset(off, size); !e) errs.push_back(e.error().to_string());
    EXPECT_EQ(errs, r.offset_errors);
    EXPECT_EQ(static_cast<bool>(v.validate_eof(r.size)), r.eof_ok);
  }
  ListObjValidations v;
  ASSERT_TRUE(v.new_path("/a"));
  EXPECT_TRUE(v.new_path("/a/."));
  auto e = v.new_path("/b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "ListObjBMap Path mismatched. Expected:\"/a\", Got:\"/b\"");
  EXPECT_EQ(v.validate_no_leftover("/r").error().errcode(), 100063);
  EXPECT_TRUE(ListObjValidations{}.validate_no_leftover("/r"));
  ListObjValidations short_file;
  ASSERT_TRUE(short_file.new_path("/s"));
  ASSERT_TRUE(short_file.validate_offset(0, 4096));
  EXPECT_EQ(short_file.validate_eof(8192).error().to_string(),
            "ListObjBMap FileSize mismatched for path:\"/s\". Expected:8192, Got:4096");
}

TEST(ListObjBMapRecordError, ByItem) {
  struct Row {
    bool success;
    std::optional<std::string> code;
    std::string want;  // printed error; empty for none
  };
  const Row rows[] = {
      {true, "QuennarFS-1017", ""},
      {false, std::nullopt, "QuennarResponseError Error Unknown fetch quennar error on path"},
      {false, "QuennarFS-1017", "No such path exist \"/p\""},
      {false, "QuennarFS-1044", "QuennarResponseError Error the message"},
  };
  for (const Row& r : rows) {
    qnspec::restore_spec::ListResponseItem item;
    item.path = "/p";
    item.success = r.success;
    if (r.code) item.error = qnspec::restore_spec::ErrorInfo{*r.code, "the message", false, std::nullopt};
    auto e = ListObjBMap::record_error(item);
    EXPECT_EQ(e ? e->to_string() : std::string(), r.want);
  }
}

class ListingDouble : public rsttest::RstDouble {
 protected:
  struct Run {
    std::shared_ptr<context::Context> ctx;
    restore_ckpt::RestoreCheckpoint ckpt{"", 0, 0, CheckpointMode::None};
    ObjRef root;
    std::shared_ptr<restore_process::RestoreProcess> router;
    waitg::waitgroup::WaitGroup wg;
    std::optional<infra::sync::mpsc::Receiver<ObjectBMap>> bmaps;
    std::optional<infra::runtime::JoinHandle<void>> task;
  };

  // Seeds `files` as one committed snapshot (profile page size and chunk budget as given).
  void seed_files(const json& files, int page_size = 1000, int chunk_budget = 1000) {
    ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Block"}, {"pageSize", page_size}, {"chunkBudget", chunk_budget}});
    snapshot_ = ctl("POST", "/snapshots/7/12", {{"files", files}})["id"];
  }

  std::unique_ptr<Run> start(std::vector<std::string> paths, RestoreParams params = {}, bool json_codec = false,
                             std::optional<OldCheckpoint> old = std::nullopt, size_t queue = 100,
                             uint64_t file_limit = 0) {
    auto r = std::make_unique<Run>();
    r->ctx = context(json_codec);
    if (file_limit) {
      EXPECT_TRUE(r->ctx->set_file_limit(file_limit));
    }
    r->ckpt = restore_ckpt::RestoreCheckpoint("", 0, 0, params.checkpoint_mode);
    auto root = restore_object::RstObj::dummy_folder(r->ctx, "", r->ckpt);
    r->root = root.obj_ctx;
    r->router = restore_process::RestoreProcess::new_(r->ctx, r->ckpt, std::move(root), paths, params);
    auto [tx, rx] = infra::sync::mpsc::channel<ObjectBMap>(queue);
    r->bmaps = std::move(rx);
    r->task = ListObjBMap::start(r->ctx, r->wg.add_work(), std::move(old), r->router, std::move(tx), std::move(paths),
                                 std::nullopt, std::nullopt, params);
    return r;
  }

  // Drains the block-map queue until it closes (the listing has ended).
  std::vector<ObjectBMap> drain(Run& r) {
    std::vector<ObjectBMap> out;
    for (;;) {
      auto next = infra::testing::block_on(rt_, r.bmaps->recv());
      if (!next) break;
      out.push_back(std::move(*next));
    }
    auto j = infra::testing::block_on(rt_, r.task->join());
    EXPECT_TRUE(j);
    return out;
  }

  // Walks the object tree the listing built as the service would, from four threads; the
  // codes met on child queues go to `restore_errors`.
  std::map<std::string, engtest::ConsumedObject> walk(Run& r, std::vector<int64_t>* restore_errors = nullptr) {
    engtest::RestoreConsumer consumer(rt_, {.threads = 4, .read_blocks = false});
    auto ledger = consumer.walk(r.root);
    if (restore_errors) {
      *restore_errors = ledger.root_errors;
      for (auto& [path, o] : ledger.objects)
        if (o.folder) restore_errors->insert(restore_errors->end(), o.errors.begin(), o.errors.end());
    }
    return std::move(ledger.objects);
  }

  // The first item of an object's block queue: its error code, or 0 for a block or the end.
  int64_t block_error(const ObjRef& o) {
    auto b = infra::testing::block_on(rt_, o->blk_rx().recv());
    return b && !*b ? b->error().errcode() : 0;
  }
  size_t count(const std::string& needle) { return lines(needle).size(); }
  // A router without a listing, for the steps called on their own.
  std::unique_ptr<Run> router_only(std::vector<std::string> paths, CheckpointMode mode = CheckpointMode::BlockLevel) {
    auto r = std::make_unique<Run>();
    r->ctx = context();
    r->ckpt = restore_ckpt::RestoreCheckpoint("", 0, 0, mode);
    auto root = restore_object::RstObj::dummy_folder(r->ctx, "", r->ckpt);
    r->root = root.obj_ctx;
    RestoreParams params;
    params.checkpoint_mode = mode;
    r->router = restore_process::RestoreProcess::new_(r->ctx, r->ckpt, std::move(root), paths, params);
    return r;
  }
  ObjRef register_obj(Run& r, const std::string& path, const std::string& method = "File") {
    pipedefs::ObjectInfo info;
    info.path = path;
    info.stat.sync_method = method;
    auto got = infra::testing::block_on(
        rt_, r.router->process_new_obj(std::move(info), "c1", "/lead", std::nullopt, std::nullopt));
    EXPECT_TRUE(got);
    if (method == "Folder") return r.router->maps().get_obj_tx(path)->ctx;
    return r.router->maps().get_blk_tx(path)->ctx;
  }
  std::unique_ptr<ListObjBMap> stage(Run& r) {
    auto [tx, rx] = infra::sync::mpsc::channel<ObjectBMap>(1);
    return std::make_unique<ListObjBMap>(r.ctx, std::nullopt, r.router, std::move(tx), std::vector<std::string>{},
                                         std::nullopt, std::nullopt, RestoreParams{});
  }
  static qnspec::restore_spec::ListAttrsResponse attr(std::string id,
                                                      std::optional<std::string> block_id = std::nullopt) {
    qnspec::restore_spec::ListAttrsResponse a;
    a.attr_id = std::move(id);
    a.attr_buf = std::vector<std::uint8_t>{1, 2, 3};
    a.block_id = std::move(block_id);
    a.success = true;
    return a;
  }
  // The attribute queue to its end: ids, or "!<code>" for an error.
  std::vector<std::string> attrs_of(const ObjRef& o) {
    std::vector<std::string> out;
    for (;;) {
      auto a = infra::testing::block_on(rt_, o->attr_rx().recv());
      if (!a) break;
      out.push_back(*a ? (*a)->attr_id : "!" + std::to_string(a->error().errcode()));
    }
    return out;
  }

  // The listing requests' bodies, in order (JSON codec only).
  std::vector<json> list_requests() {
    std::vector<json> out;
    for (auto& e : calls(21)) {
      std::string hex = e.value("bodyHex", "");
      std::string body;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      out.push_back(json::parse(body));
    }
    return out;
  }
};

// 1,000 files in nested folders and one file over three listing items: three pages, every
// block once, generation ids consecutive from 1, in both codecs.
TEST_F(ListingDouble, ThreePagesEveryBlockOnceWithConsecutiveIds) {
  json files = json::array({folder("/r"), folder("/r/a"), folder("/r/b"), folder("/r/b/c")});
  const char* dirs[] = {"/r/a/", "/r/b/", "/r/b/c/"};
  size_t blocks = 0;
  for (int i = 0; i < 1000; ++i) {
    const int n = 1 + i % 3;
    files.push_back(file(std::string(dirs[i % 3]) + "f" + std::to_string(1000 + i), n));
    blocks += n;
  }
  files.push_back(file("/r/big", 7));
  blocks += 7;
  seed_files(files, 420, 3);
  for (bool json_codec : {false, true}) {
    SCOPED_TRACE(json_codec ? "json" : "msgpack");
    ctl("DELETE", "/log");
    auto r = start({"/r"}, {}, json_codec);
    auto got = drain(*r);
    ASSERT_EQ(got.size(), blocks);
    std::set<std::pair<std::string, uint64_t>> seen;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].generation_id, i + 1);
      const auto& c = std::get<qnspec::restore_spec::FileChunk>(got[i].chunk.kind);
      EXPECT_TRUE(seen.emplace(got[i].path, c.offset).second) << got[i].path << " " << c.offset;
      EXPECT_EQ(c.block_id, got[i].path + "#" + std::to_string(c.offset / kChunk));
    }
    EXPECT_EQ(calls(21).size(), 3u);
    EXPECT_EQ(r->ctx->stats().stage_listing_chunk_in.load(), blocks);
    auto tree = walk(*r);
    EXPECT_EQ(tree.size(), 1005u);
    EXPECT_TRUE(tree.at("/r/b/c").folder);
    EXPECT_TRUE(tree.at("/r/big").attrs.empty());
  }
}

// A file listed over three pages takes its permit once and has one last-page step.
TEST_F(ListingDouble, AFileOverThreePagesTakesOnePermitAndOneLastPageStep) {
  seed_files(json::array({file("/r/big", 6), file("/r/small", 1)}), 1, 2);
  auto r = start({"/r"}, {}, false, std::nullopt, 100, 4);
  auto got = drain(*r);
  EXPECT_EQ(got.size(), 7u);
  EXPECT_EQ(calls(21).size(), 4u);
  EXPECT_EQ(count("path=\"/r/big\" op=\"process\" status=\"reserve_permit\""), 1u);
  EXPECT_EQ(count("path=\"/r/big\" op=\"process_done_obj\""), 1u);
  auto tree = walk(*r);
  EXPECT_TRUE(tree.at("/r/big").obj->has_permit());
  EXPECT_EQ(r->ctx->file_allocator()->available_permits(), 2u);  // one each, held by the objects
  // Blocks are pending: the listing leaves the block stream open.
  EXPECT_EQ(std::get<1>(r->router->maps().sizes()), 2u);
}

// Links are skipped; a failed item, a path the service did not find and an item without a
// stat are registered without a permit and get their path-level errors; a file whose chunks
// stop short of its size fails at path level.
TEST_F(ListingDouble, LinksSkippedAndFailedItemsGetPathLevelErrors) {
  json link = {{"path", "/r/link"}, {"syncMethod", "Symlink"}};
  json failed = file("/r/failed", 1);
  failed["error"] = {{"code", "QuennarFS-1044"}, {"msg", "boom"}};
  json gone = file("/r/gone", 1);
  gone["error"] = {{"code", "QuennarFS-1017"}, {"msg", "not found"}};
  json nostat = file("/r/nostat", 1);
  nostat["noStat"] = true;
  seed_files(json::array({file("/r/good", 2), link, failed, gone, nostat, file("/r/short", 2, 3 * kChunk)}));
  auto r = start({"/r"}, {}, false, std::nullopt, 100, 8);
  auto got = drain(*r);
  std::set<std::string> sent;
  for (auto& b : got) sent.insert(b.path);
  EXPECT_EQ(sent, (std::set<std::string>{"/r/good", "/r/short"}));
  EXPECT_EQ(count("status=\"skipping symlink\" path=\"/r/link\""), 1u);
  auto tree = walk(*r);
  EXPECT_FALSE(tree.contains("/r/link"));
  struct Row {
    const char* path;
    int64_t code;
    bool permit;
  };
  const Row rows[] = {{"/r/failed", 100029, false},
                      {"/r/gone", 100044, false},
                      {"/r/nostat", 100029, false},
                      {"/r/short", 100062, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto& n = tree.at(row.path);
    EXPECT_EQ(n.obj->has_permit(), row.permit);
    EXPECT_EQ(block_error(n.obj), row.code);
  }
  EXPECT_EQ(count("status=\"quennar-path-error\""), 3u);
  EXPECT_TRUE(tree.at("/r/good").obj->has_permit());
}

// An abort during the first page takes effect before the second: one "Job Aborted!".
TEST_F(ListingDouble, AnAbortBeforePageTwoRoutesOneJobAborted) {
  seed_files(json::array({file("/r/a", 3), file("/r/b", 3), file("/r/c", 3)}), 1);
  auto r = start({"/r"}, {}, false, std::nullopt, 1);
  // The listing waits on the one-slot queue inside page 1.
  infra::testing::eventually([&] { return r->bmaps->len() == 1; });
  std::this_thread::sleep_for(20ms);
  r->ctx->set_job_aborted();
  auto got = drain(*r);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(calls(21).size(), 1u);
  EXPECT_EQ(count("op=\"restore_aborted\" status=\"job aborted\""), 1u);
  EXPECT_EQ(count("exiting op=\"process\" status=\"restore_aborted\""), 1u);
  EXPECT_EQ(count("status=\"close\""), 0u);
  EXPECT_TRUE(r->router->fatal_error());
  std::vector<int64_t> errors;
  walk(*r, &errors);
  // Every open folder queue (the root and the dummy "/r") ends with the one error.
  EXPECT_EQ(std::set<int64_t>(errors.begin(), errors.end()), std::set<int64_t>{100033});
  EXPECT_EQ(errors.size(), 2u);
}

// A restore-level error from another stage stops the listing at its next page.
TEST_F(ListingDouble, ARestoreLevelErrorStopsAtTheNextPage) {
  seed_files(json::array({file("/r/a", 3), file("/r/b", 3)}), 1);
  auto r = start({"/r"}, {}, false, std::nullopt, 1);
  infra::testing::eventually([&] { return r->bmaps->len() == 1; });
  infra::testing::block_on(rt_, r->router->process_error(pipedefs::RestorePipeError{error::Error::unknown("elsewhere"),
                                                                                    {pipedefs::RestoreLevel{}}}));
  drain(*r);
  EXPECT_EQ(calls(21).size(), 1u);
  EXPECT_EQ(count("op=\"restore_aborted\" status=\"fatal error\""), 1u);
  EXPECT_EQ(count("status=\"job aborted\""), 0u);
}

// A page that still fails after the call's retries fails the restore.
TEST_F(ListingDouble, APageFailingAfterItsRetriesFailsTheRestore) {
  seed_files(json::array({file("/r/a", 1), file("/r/b", 1)}), 1);
  ctl("POST", "/faults",
      {{"match", {{"listener", "service"}, {"call", 21}}},
       {"after", 1},
       {"times", 1000},
       {"action", {{"status", 503}}}});
  auto r = start({"/r"});
  std::vector<ObjectBMap> got;
  std::thread sink([&] { got = drain(*r); });
  drive_until([&] { return r->task->is_finished(); });
  sink.join();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(r->router->fatal_error());
  EXPECT_EQ(count("op=\"process\" status=\"quennar-error\" action=\"aborting restore\""), 1u);
}

// A block-map queue closed mid-object: 100028 at restore level, and nothing more is listed.
TEST_F(ListingDouble, AClosedBlockMapQueueFailsTheRestoreAndStopsTheListing) {
  seed_files(json::array({file("/r/a", 5), file("/r/b", 5)}), 1);
  auto r = start({"/r"}, {}, false, std::nullopt, 2);
  infra::testing::eventually([&] { return r->bmaps->len() == 2; });
  r->bmaps->close();
  auto j = infra::testing::block_on(rt_, r->task->join());
  EXPECT_TRUE(j);
  EXPECT_EQ(calls(21).size(), 1u);
  EXPECT_EQ(count("status=\"failed:send_to_next_stage\""), 1u);
  std::vector<int64_t> errors;
  walk(*r, &errors);
  // Every open folder queue (the root and the dummy "/r") ends with the one error.
  EXPECT_EQ(std::set<int64_t>(errors.begin(), errors.end()), std::set<int64_t>{100028});
  EXPECT_EQ(errors.size(), 2u);
}

// A resumed listing: paths before the saved parent are skipped without a request, the parent
// resumes at the saved cookie, later paths start from the beginning.
TEST_F(ListingDouble, ResumeStartsAtTheSavedPageOfTheSavedPath) {
  seed_files(json::array({file("/a/f", 1), file("/b/x1", 1), file("/b/x2", 1), file("/c/f", 1)}), 1);
  auto old = OldCheckpoint::new_(CheckpointCookie{"/b", "/b/x1", "1"}, "", {}, {});
  auto r = start({"/a", "/b", "/c"}, {}, true, old);
  auto got = drain(*r);
  std::vector<std::string> sent;
  for (auto& b : got) sent.push_back(b.path);
  EXPECT_EQ(sent, (std::vector<std::string>{"/b/x2", "/c/f"}));
  EXPECT_EQ(count("skipping parent path \"/a\" as per checkpoint."), 1u);
  std::vector<std::pair<std::string, std::string>> asked;
  for (auto& q : list_requests()) asked.emplace_back(q["path"], q["cookie"]);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"/b", "1"}, {"/c", ""}}));
  for (auto& q : list_requests()) {
    EXPECT_EQ(q["fetchBMap"], true);
    EXPECT_EQ(q["recurse"], true);
    EXPECT_EQ(q["fetchAttrsAtPathStart"], true);
    EXPECT_EQ(q["limit"], nullptr);
  }
}

// The saved page can still list children of a folder the earlier attempt had finished (its
// whole subtree confirmed): they are skipped rather than given a dummy parent, which a restore
// that is not differential refuses.
TEST_F(ListingDouble, ResumeSkipsWhatLiesUnderAFolderDoneBeforeTheSavedPage) {
  // Pages of two: [/r, /r/f], [/r/f/g, /r/f/g/h], [/r/f/g/h/x]; the second is the saved one.
  seed_files(json::array({folder("/r"), folder("/r/f"), folder("/r/f/g"), folder("/r/f/g/h"), file("/r/f/g/h/x", 1)}),
             2);
  auto old = OldCheckpoint::new_(CheckpointCookie{"/r", "/r/f/g", "2"}, "", {CheckpointKey::file("/r/f/g/h/x")}, {});
  auto r = start({"/r"}, {}, true, old);
  EXPECT_TRUE(drain(*r).empty());
  EXPECT_EQ(count("dummy_folder=true"), 0u);
  EXPECT_EQ(count("as per checkpoint: its folder was done."), 2u);  // /r/f/g and /r/f/g/h
  EXPECT_EQ(count("skipping file path \"/r/f/g/h/x\" as per checkpoint."), 1u);
  auto tree = walk(*r);
  EXPECT_FALSE(tree.contains("/r/f/g"));
  EXPECT_FALSE(tree.contains("/r/f/g/h/x"));
}

// "File" keys skip files in every mode; "Block" keys skip blocks, and make a file in flight,
// only at block level.
TEST_F(ListingDouble, ResumeSkipsDoneFilesAndAtBlockLevelDoneBlocks) {
  seed_files(json::array({file("/r/done", 2), file("/r/part", 2), file("/r/fresh", 1)}));
  struct Row {
    CheckpointMode mode;
    std::vector<std::string> sent;
    bool part_resumes;
  };
  const Row rows[] = {
      {CheckpointMode::BlockLevel, {"/r/fresh@0", "/r/part@4096"}, true},
      {CheckpointMode::FileLevel, {"/r/fresh@0", "/r/part@0", "/r/part@4096"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    auto old = OldCheckpoint::new_(CheckpointCookie{"/r", "", ""}, "",
                                   {CheckpointKey::file("/r/done"), CheckpointKey::block("/r/part", 0)}, {});
    RestoreParams params;
    params.checkpoint_mode = row.mode;
    auto r = start({"/r"}, params, false, old);
    std::vector<std::string> sent;
    for (auto& b : drain(*r))
      sent.push_back(b.path + "@" + std::to_string(std::get<qnspec::restore_spec::FileChunk>(b.chunk.kind).offset));
    EXPECT_EQ(sent, row.sent);
    auto tree = walk(*r);
    EXPECT_FALSE(tree.contains("/r/done"));
    EXPECT_EQ(tree.at("/r/part").resume, row.part_resumes);
    EXPECT_FALSE(tree.at("/r/fresh").resume);
  }
}

// A resumed in-flight file whose page carries no attributes has them listed again, once per run.
TEST_F(ListingDouble, AnInFlightFileWithoutAttributesOnItsPageIsRefetchedAtMostOnce) {
  json p1 = file("/r/p1", 2);
  p1["attrs"] = json::array({{{"attrID", "a1"}, {"attrBuf", "0102"}}});
  seed_files(json::array({p1, file("/r/p2", 1)}), 1, 1);
  auto old = OldCheckpoint::new_(CheckpointCookie{"/r", "/r/p1", "1"}, "",
                                 {CheckpointKey::block("/r/p1", 0), CheckpointKey::block("/r/p2", 0)}, {});
  auto r = start({"/r"}, {}, true, old);
  drain(*r);
  EXPECT_EQ(count("Fetching attributes for path=\"/r/p1\""), 1u);
  EXPECT_EQ(count("Fetching attributes for path="), 1u);
  size_t refetches = 0;
  for (auto& q : list_requests()) refetches += q["fetchBMap"] == false;
  EXPECT_EQ(refetches, 1u);
  auto tree = walk(*r);
  EXPECT_EQ(tree.at("/r/p1").attrs, std::vector<std::string>{"a1"});
  EXPECT_TRUE(tree.at("/r/p1").resume);
  EXPECT_TRUE(tree.at("/r/p2").resume);
}

// An exhausted permit pool holds the whole listing until the consumer lets a file go.
TEST_F(ListingDouble, AnExhaustedPermitPoolPausesTheListing) {
  seed_files(json::array({file("/r/a", 1), file("/r/b", 1)}));
  auto r = start({"/r"}, {}, false, std::nullopt, 100, 1);
  infra::testing::eventually([&] { return r->bmaps->len() == 1; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r->bmaps->len(), 1u);
  EXPECT_FALSE(r->task->is_finished());
  auto a = r->router->maps().get_blk_tx("/r/a");
  ASSERT_TRUE(a);
  a->ctx->drop_permit();
  EXPECT_EQ(drain(*r).size(), 2u);
}

TEST_F(ListingDouble, PermitsComeFromThePoolOrNotAtAll) {
  qnspec::obj::QnObjectStat big;
  big.size = 1ull << 30;
  {
    auto r = router_only({"/r/f"});
    auto s = stage(*r);
    EXPECT_FALSE(infra::testing::block_on(rt_, s->reserve_file_permit(big)));
  }
  {
    auto r = router_only({"/r/f"});
    ASSERT_TRUE(r->ctx->set_file_limit(3));
    auto s = stage(*r);
    auto p = infra::testing::block_on(rt_, s->reserve_file_permit(big));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->count(), 1u);  // the read parameters give weight 0
    EXPECT_EQ(r->ctx->file_allocator()->available_permits(), 2u);
  }
}

// The last page of an object: its page position unless the checkpoint works per file or per
// container; a file's block stream ends when no block is pending, a folder's never.
TEST_F(ListingDouble, LastPageStepsByModeAndPendingBlocks) {
  struct Row {
    CheckpointMode mode;
    size_t pages_added;
  };
  const Row rows[] = {{CheckpointMode::BlockLevel, 1},
                      {CheckpointMode::None, 1},
                      {CheckpointMode::FileLevel, 0},
                      {CheckpointMode::ContainerLevel, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    auto r = router_only({"/r/f", "/r/g", "/r/d"}, row.mode);
    auto f = register_obj(*r, "/r/f");
    auto g = register_obj(*r, "/r/g");
    auto d = register_obj(*r, "/r/d", "Folder");
    ASSERT_TRUE(r->router->process_preblock("/r/f", "c1", "/lead", 0));
    ASSERT_TRUE(r->router->process_preblock("/r/g", "c1", "/lead", 0));
    g->with_state([](restore_object::ObjState& st) { (void)st.downloaded_block(0); });
    const size_t before = f->info().get_ckpt_page_info().size();
    auto s = stage(*r);
    for (auto& [p, folder] :
         std::vector<std::pair<std::string, bool>>{{"/r/f", false}, {"/r/g", false}, {"/r/d", true}})
      infra::testing::block_on(rt_, s->handle_last_for_object(p, "c2", "/lead2", folder));
    EXPECT_EQ(f->info().get_ckpt_page_info().size() - before, row.pages_added);
    EXPECT_TRUE(f->with_state([](restore_object::ObjState& st) { return st.blocks_listed; }));
    EXPECT_TRUE(d->with_state([](restore_object::ObjState& st) { return st.blocks_listed; }));
    // /r/g had nothing pending: its stream ended; /r/f waits for its block.
    EXPECT_TRUE(r->router->maps().get_blk_tx("/r/f"));
    EXPECT_FALSE(r->router->maps().get_blk_tx("/r/g"));
    EXPECT_EQ(block_error(g), 0);
    EXPECT_TRUE(r->router->maps().get_obj_tx("/r/d"));
  }
  EXPECT_EQ(count("status=\"done-feeding-blocks\" path=\"/r/g\""), 4u);
  EXPECT_EQ(count("done-feeding-blocks\" path=\"/r/f\""), 0u);
}

// A last page for a path without queues is that path's error, not the whole restore's.
TEST_F(ListingDouble, ALastPageWithoutQueuesIsAPathLevelError) {
  auto r = router_only({"/r/f"});
  auto s = stage(*r);
  infra::testing::block_on(rt_, s->handle_last_for_object("/r/nowhere", "", "", false));
  EXPECT_TRUE(r->router->maps().is_marked(pipedefs::RestoreErrorType{pipedefs::PathLevel{"/r/nowhere"}}));
  EXPECT_FALSE(r->router->fatal_error());
  EXPECT_EQ(count("status=\"failed:process_done_obj\" action=\"aborting restore\""), 1u);
}

// Attributes as the listing gives them: small ones before large ones, an empty block id is
// small, an attribute in error drops them all, a second hand-over is refused with a warning.
TEST_F(ListingDouble, AttributesSmallFirstAndErrorsDropAll) {
  auto r = router_only({"/r/a", "/r/b", "/r/c"});
  auto a = register_obj(*r, "/r/a");
  auto b = register_obj(*r, "/r/b");
  auto c = register_obj(*r, "/r/c");
  auto s = stage(*r);
  std::vector<qnspec::restore_spec::ListAttrsResponse> la;
  la.push_back(attr("large", "blk-1"));
  la.push_back(attr("small"));
  la.push_back(attr("empty-block-id", ""));
  infra::testing::block_on(rt_, s->process_attrs("/r/a", la));
  auto got = attrs_of(a);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "small");
  EXPECT_EQ(got[1], "empty-block-id");
  EXPECT_EQ(r->ctx->stats().stage_listing_large_attr_in.load(), 1u);

  std::vector<qnspec::restore_spec::ListAttrsResponse> lb;
  lb.push_back(attr("good"));
  lb.push_back(attr("bad"));
  lb.back().error = qnspec::restore_spec::ErrorInfo{"QuennarFS-1044", "attr gone", false, std::nullopt};
  lb.push_back(attr("later"));
  infra::testing::block_on(rt_, s->process_attrs("/r/b", lb));
  EXPECT_EQ(attrs_of(b), std::vector<std::string>{"!100029"});
  EXPECT_TRUE(r->router->maps().is_marked(pipedefs::RestoreErrorType{pipedefs::AttributeLevel{"/r/b"}}));

  infra::testing::block_on(rt_, s->process_attrs("/r/c", std::nullopt));
  EXPECT_EQ(attrs_of(c), std::vector<std::string>{});
  infra::testing::block_on(rt_, s->process_attrs("/r/b", std::nullopt));
  EXPECT_EQ(count("op=\"process_attrs\" status=\"attrs already processed\""), 1u);
}

// The downloaded-attribute task: attribute blocks reach the object, the first error or a
// block that is no attribute is routed once and the rest dropped.
TEST_F(ListingDouble, DownloadedAttributesFirstErrorOnly) {
  using pipedefs::BlockType;
  auto attr_block = [](std::string id) {
    return AttrResult(BlockType{"blk-" + id, "Block", std::vector<uint8_t>{7}, std::move(id)});
  };
  struct Row {
    std::vector<std::function<AttrResult()>> items;
    std::vector<std::string> want;
    uint64_t attr_out;
  };
  std::vector<Row> rows;
  rows.push_back({{[&] { return attr_block("x"); }, [&] { return attr_block("y"); }}, {"x", "y"}, 2});
  rows.push_back(
      {{[&] { return attr_block("x"); }, [] { return AttrResult(infra::unexpected(error::Error::unknown("first"))); },
        [] { return AttrResult(infra::unexpected(error::Error::unknown("second"))); }},
       {"x", "!100001"},
       1});
  rows.push_back({{[] {
                     return AttrResult(BlockType{"blk-z", "Block", std::vector<uint8_t>{1}, std::nullopt});
                   },
                   [&] { return attr_block("y"); }},
                  {"!100001"},
                  0});
  for (auto& row : rows) {
    auto r = router_only({"/r/f"});
    auto o = register_obj(*r, "/r/f");
    std::vector<std::string> ids{"x", "y"};
    ASSERT_TRUE(r->router->process_preattr("/r/f", ids));
    auto [tx, rx] = infra::sync::mpsc::channel<AttrResult>(row.items.size() + 1);
    for (auto& make : row.items) ASSERT_TRUE(tx.try_send(make()));
    { auto gone = std::move(tx); }
    infra::testing::block_on(rt_, ListObjBMap::process_downloaded_attrs("/r/f", std::move(rx), r->router, r->ctx));
    EXPECT_EQ(attrs_of(o), row.want);
    EXPECT_EQ(r->ctx->stats().stage_decompressor_attr_out.load(), row.attr_out);
  }
  EXPECT_EQ(count("Download failed: path=\"/r/f\""), 1u);
  EXPECT_EQ(count("Unexpected attr block: path=\"/r/f\""), 1u);
}

// Attributes through the listing: small ones arrive, one in error drops all of its object's.
TEST_F(ListingDouble, ListedAttributesReachTheirObjects) {
  json good = file("/r/good", 1);
  good["attrs"] = json::array({{{"attrID", "big"}, {"value", std::string(8192, 'a')}, {"compression", "ZLib"}},
                               {{"attrID", "s1"}, {"attrBuf", "01"}},
                               {{"attrID", "s2"}, {"attrBuf", "02"}}});
  json zero = file("/r/zero", 1);
  zero["attrs"] = json::array({{{"attrID", "z"}, {"blockId", "Zero-4096"}}});
  json bad = file("/r/bad", 1);
  bad["attrs"] = json::array({{{"attrID", "ok"}, {"attrBuf", "01"}},
                              {{"attrID", "broken"}, {"attrBuf", "02"}, {"error", {{"code", "X-1"}, {"msg", "m"}}}}});
  seed_files(json::array({good, bad, zero, file("/r/none", 1)}));
  auto r = start({"/r"});
  drain(*r);
  auto tree = walk(*r);
  // The block-stored value comes after the inline ones, once its download is done.
  EXPECT_EQ(tree.at("/r/good").attrs, (std::vector<std::string>{"s1", "s2", "big"}));
  EXPECT_TRUE(tree.at("/r/good").attr_errors.empty());
  EXPECT_EQ(r->ctx->stats().stage_decompressor_attr_out.load(), 1u);
  EXPECT_EQ(r->ctx->stats().stage_listing_large_attr_in.load(), 2u);
  EXPECT_TRUE(tree.at("/r/zero").attrs.empty());
  EXPECT_EQ(tree.at("/r/zero").attr_errors, std::vector<int64_t>{100001});
  const auto failed = lines("Download failed: path=\"/r/zero\"");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("Unexpected Special Block"), std::string::npos);
  EXPECT_TRUE(tree.at("/r/bad").attrs.empty());
  EXPECT_EQ(tree.at("/r/bad").attr_errors, std::vector<int64_t>{100029});
  EXPECT_TRUE(tree.at("/r/none").attrs.empty());
  EXPECT_EQ(r->ctx->stats().stage_listing_small_attr_in.load(), 2u);
}

}  // namespace
}  // namespace syncer::rst::pipeline::listobjbmap
