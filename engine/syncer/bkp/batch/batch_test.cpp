// Object-start batches: the add operations, the request built from a batch (read back
// by python3-msgpack and Python's json), and the application of the data service's
// answer, with real files, blocks and memory budget of a backup session.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "qnspec/json.h"
#include "qnspec/msgpack.h"
#include "syncer/bkp/batch/batch_test_util.h"
#include "syncer/map_id.h"
#include "syncer/stats.h"

namespace syncer::bkp::batch {
namespace {

using batchtest::answer;
using batchtest::attr_rsp;
using batchtest::block;
using batchtest::Fx;
using batchtest::outcome;
using batchtest::path_rsp;
using nlohmann::json;
namespace os = qnspec::objstart;

// The waiters of one case, by name.
struct Waiters {
  std::map<std::string, infra::sync::oneshot::Receiver<CookieResult>> cookies;
  std::map<std::string, infra::sync::oneshot::Receiver<UnitResult>> done;

  CookieReply cookie(const std::string& name) {
    auto [tx, rx] = infra::sync::oneshot::channel<CookieResult>();
    cookies.emplace(name, std::move(rx));
    return std::move(tx);
  }
  DoneReply reply(const std::string& name) {
    auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
    done.emplace(name, std::move(rx));
    return std::move(tx);
  }
  std::map<std::string, std::string> outcomes() {
    std::map<std::string, std::string> out;
    for (auto& [n, rx] : cookies) out[n] = outcome(rx);
    for (auto& [n, rx] : done) out[n] = outcome(rx);
    return out;
  }
};

// ------------------------------------------------------------------ add operations

TEST(ObjStartBatch, AddOperations) {
  Fx fx(batchtest::options(16384));  // File64K blocks weigh 4
  struct Case {
    const char* what;
    std::function<void(Fx&, Batch&, Waiters&)> fill;
    uint64_t weight;
    uint64_t paths;
    uint64_t chunks;
    std::function<void(Batch&)> check;
    std::map<std::string, std::string> waiters;  // right after filling
  };
  const Case cases[] = {
      {"two blocks of one file: one Chunk path, both blocks",
       [](Fx& f, Batch& b, Waiters&) {
         auto x = f.file("/a/two");
         b.add_chunk(f.chunk(x, 0, 1000));
         b.add_chunk(f.chunk(x, 65536, 24));
       },
       8, 1, 2,
       [](Batch& b) {
         auto& pi = *b.get_path_info_mut("/a/two").value();
         EXPECT_TRUE(std::holds_alternative<pathinfo::op::Chunk>(*pi.op_kind));
         EXPECT_EQ(pi.byte_count, 1024u);
         EXPECT_EQ(b.chunks_added, 2u);
       },
       {}},
      {"a second block at the same offset replaces the first",
       [](Fx& f, Batch& b, Waiters&) {
         auto x = f.file("/a/same");
         b.add_chunk(f.chunk(x, 0, 1000));
         b.add_chunk(f.chunk(x, 0, 10));
       },
       8, 1, 1, [](Batch& b) { EXPECT_EQ(b.get_path_info_mut("/a/same").value()->byte_count, 10u); }, {}},
      {"a duplicate new file hears 100067 and changes nothing",
       [](Fx& f, Batch& b, Waiters& w) {
         auto x = f.file("/a/nf");
         b.add_newfile(x, w.cookie("first"));
         b.add_newfile(x, w.cookie("second"));
       },
       1, 1, 0, [](Batch& b) { EXPECT_EQ(b.new_files_added, 1u); }, {{"first", "pending"}, {"second", "err:100067"}}},
      {"a blob on a path already held hears 100067",
       [](Fx& f, Batch& b, Waiters& w) {
         auto x = f.file("/a/dup");
         b.add_chunk(f.chunk(x, 0, 100));
         b.add_blob(x, f.chunk(x, 65536, 100), FileStat{}, w.reply("blob"));
       },
       4, 1, 1, [](Batch& b) { EXPECT_EQ(b.blobs_added, 0u); }, {{"blob", "err:100067"}}},
      {"a blob keeps its kind when a block joins; without a block it weighs 1",
       [](Fx& f, Batch& b, Waiters& w) {
         auto x = f.file("/a/blob");
         b.add_blob(x, std::nullopt, FileStat{}, w.reply("blob"));
         b.add_chunk(f.chunk(x, 0, 100));
       },
       5, 1, 1,
       [](Batch& b) {
         EXPECT_TRUE(std::holds_alternative<pathinfo::op::Blob>(*b.get_path_info_mut("/a/blob").value()->op_kind));
       },
       {{"blob", "pending"}}},
      {"a blob with its block weighs 1 plus the block",
       [](Fx& f, Batch& b, Waiters& w) { b.add_blob(f.file("/a/blob2"), f.chunk(f.file("/a/blob2x"), 0, 10), FileStat{}, w.reply("b")); },
       5, 1, 1, nullptr, {{"b", "pending"}}},
      {"large attributes weigh their own weight; a component its weight plus 1",
       [](Fx& f, Batch& b, Waiters& w) {
         auto x = f.file("/a/attrs");
         b.add_large_attr(f.attr(x, "a1", 40000));  // 3 units of 16 KiB
         b.add_large_attr(f.attr(x, "a1", 10));     // same id replaces
         auto c = f.container("/a/cont");
         b.add_component(f.comp(c, "c1", 20000), w.reply("c1"));  // 2 + 1
         b.add_component(f.comp(c, "c1", 100), w.reply("c1 again"));
       },
       3 + 1 + 3 + 2, 2, 0,
       [](Batch& b) {
         EXPECT_EQ(b.attr_count(), 1u);
         EXPECT_EQ(b.component_count(), 1u);
         EXPECT_EQ(b.get_path_info_mut("/a/cont").value()->byte_count, 100u);
       },
       {{"c1", "closed"}, {"c1 again", "pending"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Waiters w;
    {
      auto b = Batch::new_(7);
      EXPECT_EQ(b.state, BatchState::Created);
      c.fill(fx, b, w);
      EXPECT_EQ(b.weight, c.weight);
      EXPECT_EQ(b.paths.size(), c.paths);
      EXPECT_EQ(b.chunk_count(), c.chunks);
      EXPECT_EQ(b.state, b.paths.empty() ? BatchState::Created : BatchState::StartPending);
      if (c.check) c.check(b);
      auto got = w.outcomes();
      for (auto& [n, o] : c.waiters) EXPECT_EQ(got[n], o) << n;
    }
    infra::testing::eventually([&] { return fx.free_bytes() == fx.limit(); });
  }
}

TEST(ObjStartBatch, IdsStateTextAndEmptyBatch) {
  auto a = Batch::new_(0);
  auto b = Batch::new_cloud_only(0);
  const uint64_t between = get_map_id();
  auto c = Batch::new_(0);
  EXPECT_EQ(b.bid, a.bid + 1);
  EXPECT_EQ(between, b.bid + 1);
  EXPECT_EQ(c.bid, between + 1);
  EXPECT_TRUE(b.cloud_only);
  EXPECT_EQ(a.chunk_count() + a.attr_count() + a.component_count(), 0u);
  EXPECT_EQ(new_state_mismatch(a.bid, a.state).to_string(),
            "Mismatch in batch states StartPending Created id=" + std::to_string(a.bid));
  EXPECT_EQ(new_state_mismatch(42, BatchState::CommitDone).errcode(), 100011);
  EXPECT_EQ(a.get_path_info_mut("/nope").error().to_string(), "Path not found in batch \"/nope\"");
}

TEST(ObjStartBatch, SetErrorAnswersEveryWaiterKind) {
  Fx fx;
  Waiters w;
  auto nf = fx.file("/e/new");
  auto blk = fx.file("/e/blocks");
  auto blob = fx.file("/e/blob");
  auto cont = fx.container("/e/cont");
  {
    auto b = Batch::new_(0);
    b.add_newfile(nf, w.cookie("new"));
    b.add_blob(blob, fx.chunk(blob, 0, 100), FileStat{}, w.reply("blob"));
    b.add_chunk(fx.chunk(blk, 0, 100));
    b.add_component(fx.comp(cont, "c1"), w.reply("comp"));
    b.paths.emplace(std::make_shared<const std::string>("/e/commit"),
                    pathinfo::PathInfo(fx.file("/e/commit"), pathinfo::op::FileCommit{w.reply("commit")}));
    Batch::set_error(std::move(b), error::Error::channel_send("x"));
  }
  for (auto& [n, o] : w.outcomes()) EXPECT_EQ(o, "err:100028") << n;
  ASSERT_TRUE(blk->inner_error());
  EXPECT_EQ(blk->inner_error()->errcode(), 100028);
  EXPECT_FALSE(nf->inner_error());
  infra::testing::eventually([&] { return fx.free_bytes() == fx.limit(); });
}

// ------------------------------------------------------------------ the answer

// The block path of the left-out case, checked after the mapping.
file::FilePtr g_left_out;

struct MapCase {
  const char* what;
  std::function<void(Fx&, Batch&, Waiters&, const std::string& p)> fill;
  std::function<os::ObjStartRsp(const std::string& p)> rsp;
  int64_t code = 0;  // the mapping's error; 0 for success
  size_t hc = 0, commits = 0, components = 0;
  int uploads = -1;  // upload batches of the split; -1: no split
  std::map<std::string, std::string> waiters;  // after the mapping, or after the batch failed
  std::function<void(Fx&, ProbeResult&, std::vector<upload::UploadBatch>&, const std::string& p)> check = nullptr;
};

std::vector<os::StartChunkRsp> blocks(std::initializer_list<os::StartChunkRsp> l) { return l; }

TEST(ObjStartBatch, ProbeResponseMapping) {
  Fx fx;
  const std::string other_algo = [&] {
    auto f = fx.file("/probe");
    return f->comp_algo() == "ZStd" ? std::string("ZLib") : std::string("ZStd");
  }();
  const MapCase cases[] = {
      {"a new file gets its cookie",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) { b.add_newfile(f.file(p + "n"), w.cookie("new")); },
       [](const std::string& p) { return answer({path_rsp(p + "n", "ck-n")}); }, 0, 0, 0, 0, 1, {{"new", "ok:ck-n"}}},
      {"blocks the service holds leave at once with their data released",
       [](Fx& f, Batch& b, Waiters&, const std::string& p) {
         auto x = f.file(p + "f");
         b.add_chunk(f.chunk(x, 0, 65536));
         b.add_chunk(f.chunk(x, 65536, 65536));
       },
       [](const std::string& p) { return answer({path_rsp(p + "f", "ck", blocks({block(0, false), block(65536, false)}))}); },
       0, 1, 0, 0, 1, {},
       [](Fx& f, ProbeResult& r, std::vector<upload::UploadBatch>& ub, const std::string&) {
         EXPECT_EQ(f.free_bytes(), f.limit());
         ASSERT_EQ(r.hc_items.size(), 1u);
         EXPECT_EQ(r.hc_items[0].chunk_entries.size(), 2u);
         EXPECT_EQ(r.hc_items[0].backup_chunks.size(), 2u);
         EXPECT_FALSE(r.hc_items[0].op_kind);
         EXPECT_TRUE(ub[0].blocks.empty());
       }},
      {"missing blocks keep the level for the file's own algorithm, else take the answer's default",
       [](Fx& f, Batch& b, Waiters&, const std::string& p) {
         auto x = f.file(p + "m");
         b.add_chunk(f.chunk(x, 0));
         b.add_chunk(f.chunk(x, 65536));
       },
       [&other_algo, &fx](const std::string& p) {
         auto own = fx.file("/probe2")->comp_algo();
         return answer({path_rsp(p + "m", "ck", blocks({block(0, true, "u1", "h0", own), block(65536, true, "u1", "h1", other_algo)}))});
       },
       0, 0, 0, 0, 1, {},
       [&other_algo](Fx& f, ProbeResult&, std::vector<upload::UploadBatch>& ub, const std::string&) {
         auto file = f.file("/probe3");
         ASSERT_EQ(ub[0].blocks.size(), 2u);
         for (auto& c : ub[0].blocks) {
           EXPECT_EQ(c.chunk.handle_id, c.off == 0 ? "h0" : "h1");
           EXPECT_EQ(c.chunk.block_id, "B" + std::to_string(c.off));
           EXPECT_EQ(c.chunk.cookie, "pc" + std::to_string(c.off));
           EXPECT_EQ(c.chunk.compression_level,
                     c.off == 0 ? file->comp_level_value() : defs::qn::get_default_comp_level(other_algo));
           EXPECT_EQ(c.chunk.write_args.block.len(), 4096u);
         }
         EXPECT_TRUE(ub[0].put_info.put_url);
         EXPECT_TRUE(ub[0].put_info.chunk_list.empty());
       }},
      {"a blob without a block commits at once",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) { b.add_blob(f.file(p + "b"), std::nullopt, FileStat{}, w.reply("blob")); },
       [](const std::string& p) { return answer({path_rsp(p + "b", "ck-b")}); }, 0, 0, 1, 0, 1, {{"blob", "pending"}},
       [](Fx&, ProbeResult& r, std::vector<upload::UploadBatch>&, const std::string&) {
         EXPECT_EQ(r.commits[0].cookie, "ck-b");
         EXPECT_FALSE(r.commits[0].chunk);
       }},
      {"a blob whose block is missing travels with it to upload",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         auto x = f.file(p + "b");
         b.add_blob(x, f.chunk(x, 0), FileStat{}, w.reply("blob"));
       },
       [](const std::string& p) { return answer({path_rsp(p + "b", "ck-b", blocks({block(0, true)}))}); }, 0, 0, 0, 0, 1,
       {{"blob", "pending"}},
       [](Fx&, ProbeResult&, std::vector<upload::UploadBatch>& ub, const std::string&) {
         ASSERT_EQ(ub[0].blocks.size(), 1u);
         ASSERT_TRUE(ub[0].blocks[0].commit);
         EXPECT_EQ(ub[0].blocks[0].commit->cookie, "ck-b");
       }},
      {"a blob whose block is held commits with it",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         auto x = f.file(p + "b");
         b.add_blob(x, f.chunk(x, 0), FileStat{}, w.reply("blob"));
       },
       [](const std::string& p) { return answer({path_rsp(p + "b", "ck-b", blocks({block(0, false)}))}); }, 0, 0, 1, 0, 1,
       {{"blob", "pending"}},
       [](Fx& f, ProbeResult& r, std::vector<upload::UploadBatch>&, const std::string&) {
         ASSERT_TRUE(r.commits[0].chunk);
         EXPECT_EQ(f.free_bytes(), f.limit());
       }},
      {"components: no block answer and a held block commit, a missing one uploads",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         auto c = f.container(p + "c");
         b.add_component(f.comp(c, "x"), w.reply("x"));
         b.add_component(f.comp(c, "y"), w.reply("y"));
         b.add_component(f.comp(c, "z"), w.reply("z"));
       },
       [](const std::string& p) {
         auto sp = path_rsp(p + "c", "ck-c");
         sp.probe_components = std::vector<os::ProbeComponentRsp>{
             {"x", std::nullopt, std::nullopt}, {"y", std::nullopt, blocks({block(0, false)})}, {"z", std::nullopt, blocks({block(0, true)})}};
         return answer({sp});
       },
       0, 0, 0, 2, 1, {{"x", "pending"}, {"y", "pending"}, {"z", "pending"}},
       [](Fx&, ProbeResult& r, std::vector<upload::UploadBatch>& ub, const std::string&) {
         ASSERT_EQ(ub[0].components.size(), 1u);
         EXPECT_EQ(ub[0].components[0].component.component_id, "z");
         EXPECT_EQ(ub[0].components[0].component.cookie, "pc0");
         for (auto& c : r.components) EXPECT_FALSE(c.component.missing);
       }},
      {"large attributes: a missing one uploads, a held one is dropped",
       [](Fx& f, Batch& b, Waiters&, const std::string& p) {
         auto x = f.file(p + "a");
         b.add_large_attr(f.attr(x, "a1"));
         b.add_large_attr(f.attr(x, "a2"));
       },
       [](const std::string& p) {
         auto sp = path_rsp(p + "a", "ck");
         sp.probe_attrs = std::vector<os::ProbeAttrRsp>{attr_rsp("a1", true, "u2"), attr_rsp("a2", false)};
         return answer({sp}, {"u1", "u2"});
       },
       0, 0, 0, 0, 2, {},
       [](Fx&, ProbeResult&, std::vector<upload::UploadBatch>& ub, const std::string&) {
         size_t attrs = 0;
         for (auto& u : ub) {
           attrs += u.attrs.size();
           if (!u.attrs.empty()) {
             EXPECT_EQ(u.upload_id, "u2");
           }
         }
         EXPECT_EQ(attrs, 1u);
       }},
      // --- errors: the batch fails, every waiter hears it
      {"a path the batch does not hold",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) { b.add_newfile(f.file(p + "n"), w.cookie("new")); },
       [](const std::string& p) { return answer({path_rsp(p + "n", "ck"), path_rsp(p + "zz", "ck")}); }, 100009, 0, 0, 0, -1,
       {{"new", "ok:ck"}}},
      {"block count differs",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         auto x = f.file(p + "f");
         b.add_blob(x, f.chunk(x, 0), FileStat{}, w.reply("blob"));
       },
       [](const std::string& p) { return answer({path_rsp(p + "f", "ck")}); }, 100008, 0, 0, 0, -1, {{"blob", "err:100008"}}},
      {"attribute count differs",
       [](Fx& f, Batch& b, Waiters&, const std::string& p) { b.add_large_attr(f.attr(f.file(p + "a"), "a1")); },
       [](const std::string& p) { return answer({path_rsp(p + "a", "ck")}); }, 100065, 0, 0, 0, -1, {}},
      {"an attribute the path does not hold",
       [](Fx& f, Batch& b, Waiters&, const std::string& p) { b.add_large_attr(f.attr(f.file(p + "a"), "a1")); },
       [](const std::string& p) {
         auto sp = path_rsp(p + "a", "ck");
         sp.probe_attrs = std::vector<os::ProbeAttrRsp>{attr_rsp("a9", true)};
         return answer({sp});
       },
       100066, 0, 0, 0, -1, {}},
      {"a block offset the path does not hold",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         auto x = f.file(p + "b");
         b.add_blob(x, f.chunk(x, 0), FileStat{}, w.reply("blob"));
       },
       [](const std::string& p) { return answer({path_rsp(p + "b", "ck", blocks({block(512, true)}))}); }, 100010, 0, 0, 0, -1,
       {{"blob", "err:100010"}}},
      {"an upload id without a descriptor",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         auto x = f.file(p + "b");
         b.add_blob(x, f.chunk(x, 0), FileStat{}, w.reply("blob"));
       },
       [](const std::string& p) { return answer({path_rsp(p + "b", "ck", blocks({block(0, true, "u9")}))}); }, 100012, 0, 0, 0, -1,
       {{"blob", "err:100012"}}},
      {"a missing block without a handle id",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         auto x = f.file(p + "b");
         b.add_blob(x, f.chunk(x, 0), FileStat{}, w.reply("blob"));
       },
       [](const std::string& p) { return answer({path_rsp(p + "b", "ck", blocks({block(0, true, "u1", "")}))}); }, 100029, 0, 0, 0,
       -1, {{"blob", "err:100029"}}},
      {"a component answered with two blocks",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) { b.add_component(f.comp(f.container(p + "c"), "x"), w.reply("x")); },
       [](const std::string& p) {
         auto sp = path_rsp(p + "c", "ck");
         sp.probe_components = std::vector<os::ProbeComponentRsp>{{"x", std::nullopt, blocks({block(0, true), block(1, true)})}};
         return answer({sp});
       },
       100035, 0, 0, 0, -1, {{"x", "err:100035"}}},
      {"a component the container does not hold",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) { b.add_component(f.comp(f.container(p + "c"), "x"), w.reply("x")); },
       [](const std::string& p) {
         auto sp = path_rsp(p + "c", "ck");
         sp.probe_components = std::vector<os::ProbeComponentRsp>{{"q", std::nullopt, std::nullopt}};
         return answer({sp});
       },
       100001, 0, 0, 0, -1, {{"x", "err:100001"}}},
      {"a commit kind hears 100001 and the rest goes on",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         b.paths.emplace(std::make_shared<const std::string>(p + "k"), pathinfo::PathInfo(f.file(p + "k"), pathinfo::op::FileCommit{w.reply("commit")}));
         b.add_newfile(f.file(p + "n"), w.cookie("new"));
       },
       [](const std::string& p) { return answer({path_rsp(p + "k", "ck"), path_rsp(p + "n", "ck-n")}); }, 0, 0, 0, 0, -1,
       {{"commit", "err:100001"}, {"new", "ok:ck-n"}}},
      // --- mends
      {"paths the answer leaves out fail alone",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         b.add_newfile(f.file(p + "n"), w.cookie("listed"));
         b.add_newfile(f.file(p + "n2"), w.cookie("left out"));
         b.add_blob(f.file(p + "b"), std::nullopt, FileStat{}, w.reply("blob left out"));
         g_left_out = f.file(p + "f");
         b.add_chunk(f.chunk(g_left_out, 0));
       },
       [](const std::string& p) { return answer({path_rsp(p + "n", "ck")}); }, 0, 0, 0, 0, 1,
       {{"listed", "ok:ck"}, {"left out", "err:100029"}, {"blob left out", "err:100029"}},
       [](Fx&, ProbeResult&, std::vector<upload::UploadBatch>& ub, const std::string&) {
         auto e = g_left_out->inner_error();
         ASSERT_TRUE(e);
         EXPECT_EQ(e->to_string(), "QuennarResponseError Error object_start response has no entry for path \"" +
                                       g_left_out->path() + "\"");
         EXPECT_TRUE(ub[0].blocks.empty());
         g_left_out.reset();
       }},
      {"an item the service refused fails its path alone",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         b.add_newfile(f.file(p + "n"), w.cookie("new"));
         auto x = f.file(p + "b");
         b.add_blob(x, f.chunk(x, 0), FileStat{}, w.reply("refused blob"));
         auto y = f.file(p + "c");
         b.add_component(f.comp(f.container(p + "k"), "x"), w.reply("refused component"));
         b.add_large_attr(f.attr(y, "a1"));
       },
       [](const std::string& p) {
         auto bad = block(0, true);
         bad.success = false;
         bad.error = qnspec::obj::ObjectError{"E1", std::nullopt, "no space", false};
         auto k = path_rsp(p + "k", "ck");
         auto badc = block(0, false);
         badc.success = false;
         k.probe_components = std::vector<os::ProbeComponentRsp>{{"x", std::nullopt, blocks({badc})}};
         auto c = path_rsp(p + "c", "ck");
         auto a = attr_rsp("a1", true);
         a.success = false;
         c.probe_attrs = std::vector<os::ProbeAttrRsp>{a};
         return answer({path_rsp(p + "n", "ck-n"), path_rsp(p + "b", "ck", blocks({bad})), k, c});
       },
       0, 0, 0, 0, 1, {{"new", "ok:ck-n"}, {"refused blob", "err:100029"}, {"refused component", "err:100029"}}},
      {"a new-file waiter that has gone is skipped",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         { auto gone = w.cookie("gone"); b.add_newfile(f.file(p + "g"), std::move(gone)); }
         w.cookies.erase("gone");
         b.add_newfile(f.file(p + "n"), w.cookie("new"));
       },
       [](const std::string& p) { return answer({path_rsp(p + "g", "ck-g"), path_rsp(p + "n", "ck-n")}); }, 0, 0, 0, 0, -1,
       {{"new", "ok:ck-n"}}},
      {"a path answered twice fails the batch",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         b.add_newfile(f.file(p + "n"), w.cookie("new"));
         auto x = f.file(p + "b");
         b.add_blob(x, f.chunk(x, 0), FileStat{}, w.reply("blob"));
       },
       [](const std::string& p) { return answer({path_rsp(p + "n", "ck"), path_rsp(p + "n", "ck")}); }, 100029, 0, 0, 0, -1,
       {{"new", "err:100029"}, {"blob", "err:100029"}}},
      {"a blob answered with two blocks fails the batch",
       [](Fx& f, Batch& b, Waiters& w, const std::string& p) {
         auto x = f.file(p + "b");
         b.add_blob(x, f.chunk(x, 0), FileStat{}, w.reply("blob"));
         b.add_chunk(f.chunk(x, 65536));
       },
       [](const std::string& p) { return answer({path_rsp(p + "b", "ck", blocks({block(0, false), block(65536, false)}))}); },
       100029, 0, 0, 0, -1, {{"blob", "err:100029"}}},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = "/m" + std::to_string(row++) + "/";
    Waiters w;
    {
      auto b = Batch::new_(5);
      c.fill(fx, b, w, p);
      const uint64_t before = fx.s->ctx->stats().obj_start_match_count.load();
      std::vector<upload::UploadBatch> ub;  // outlives the waiter check: it carries replies
      auto r = b.map_probe_rsp(*fx.s->ctx, c.rsp(p));
      if (c.code) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().errcode(), c.code) << r.error().debug();
        Batch::set_error(std::move(b), r.error());
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        EXPECT_EQ(b.state, BatchState::StartDone);
        EXPECT_EQ(r->hc_items.size(), c.hc);
        EXPECT_EQ(r->commits.size(), c.commits);
        EXPECT_EQ(r->components.size(), c.components);
        uint64_t held = 0;
        for (auto& h : r->hc_items) held += h.backup_chunks.size();
        for (auto& cf : r->commits) held += cf.chunk ? 1 : 0;
        EXPECT_EQ(fx.s->ctx->stats().obj_start_match_count.load() - before, held);
        if (c.uploads >= 0) {
          auto s = b.split_by_upload_id();
          ASSERT_TRUE(s.has_value()) << s.error().debug();
          ub = std::move(*s);
          EXPECT_EQ(ub.size(), size_t(c.uploads));
          for (auto& u : ub) EXPECT_GT(u.bid, b.bid);
        }
        if (c.check) c.check(fx, *r, ub, p);
      }
      auto got = w.outcomes();
      for (auto& [n, o] : c.waiters) EXPECT_EQ(got[n], o) << n;
      for (auto& [n, o] : got)
        if (!c.waiters.contains(n)) ADD_FAILURE() << "unexpected waiter " << n;
    }
    infra::testing::eventually([&] { return fx.free_bytes() == fx.limit(); });
  }
}

TEST(ObjStartBatch, MappingRefusesABatchNotPending) {
  Fx fx;
  auto b = Batch::new_(0);
  auto r = b.map_probe_rsp(*fx.s->ctx, answer({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().errcode(), 100011);
  EXPECT_EQ(b.state, BatchState::Created);
  EXPECT_TRUE(b.put_infos.empty());
}

TEST(ObjStartBatch, SplitFailsOnABlockGoneMeanwhile) {
  Fx fx;
  Waiters w;
  {
    auto b = Batch::new_(0);
    auto x = fx.file("/s/b");
    b.add_blob(x, fx.chunk(x, 0), FileStat{}, w.reply("blob"));
    auto r = b.map_probe_rsp(*fx.s->ctx, answer({path_rsp("/s/b", "ck", blocks({block(0, true)}))}));
    ASSERT_TRUE(r.has_value());
    b.get_path_info_mut("/s/b").value()->chunk_map.clear();
    auto s = b.split_by_upload_id();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().errcode(), 100010);
    Batch::set_error(std::move(b), s.error());
  }
  EXPECT_EQ(w.outcomes()["blob"], "err:100010");
  infra::testing::eventually([&] { return fx.free_bytes() == fx.limit(); });
}

}  // namespace
}  // namespace syncer::bkp::batch
