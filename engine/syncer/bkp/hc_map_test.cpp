// The rebuild of hash caches from the listing: the ordered checkpoint, the map checkpoint
// file and its task, the map download with a scripted lister, the init-map task against the
// storage double, and the per-file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engtest/double_ctx.h"
#include "engtest/forwarding_hcm.h"
#include "infra/test_util.h"
#include "syncer/bkp/cset_attr.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/bkp/hcutils_map.h"
#include "syncer/bkp/map_ckpt.h"
#include "syncer/rst/checkpoint.h"

namespace fs = std::filesystem;
using namespace syncer;
using namespace syncer::bkp;
using map_ckpt::CheckpointContent;
using map_ckpt::CheckpointCookie;
using map_ckpt::CheckpointKey;
using map_ckpt::MapCheckpoint;
using qnspec::restore_spec::FileChunk;
using qnspec::restore_spec::ListResponseItem;
using syncer::rst::restore_lib::FetchObjectsArgs;
using syncer::rst::restore_lib::ListedMsg;
using syncer::rst::restore_lib::ListedObject;

namespace {

// ---- ordered checkpoint

using CP = syncer::rst::checkpoint::CheckPoint<int, std::string>;

template <class F>
bool soon(F cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t count_in(infra::testing::LogCapture& log, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

std::set<int> as_set(std::vector<int> v) { return {v.begin(), v.end()}; }

TEST(OrderedCheckpoint, ResumePointFollowsTheOldestUnfinishedPage) {
  infra::testing::LogCapture log{"debug"};
  CP cp;
  cp.new_item(1, "a");
  cp.new_item(2, "a");
  cp.new_item(3, "b");
  cp.new_item(4, "c");
  cp.new_item(1, "a");  // again: no change
  EXPECT_EQ(cp.entries(), 3u);

  cp.done_item(3, "b");  // a later page finishes first: it goes, the resume point stays
  EXPECT_EQ(cp.entries(), 2u);
  auto [c1, d1] = cp.get_checkpoint();
  EXPECT_EQ(c1, "a");
  EXPECT_TRUE(d1.empty());

  cp.done_item(2, "a");
  auto [c2, d2] = cp.get_checkpoint();
  EXPECT_EQ(c2, "a");
  EXPECT_EQ(as_set(d2), std::set<int>({2}));
  auto [ci, inflight] = cp.get_inflight_checkpoint();
  EXPECT_EQ(ci, "a");
  EXPECT_EQ(as_set(inflight), std::set<int>({1, 4}));

  cp.done_item(1, "a");
  auto [c3, d3] = cp.get_checkpoint();
  EXPECT_EQ(c3, "c");
  EXPECT_TRUE(d3.empty());

  cp.done_item(4, "c");  // the newest entry stays even when complete
  EXPECT_EQ(cp.entries(), 1u);
  EXPECT_EQ(cp.get_checkpoint().first, "c");
  EXPECT_EQ(as_set(cp.get_checkpoint().second), std::set<int>({4}));

  // New items under a removed cookie start a new entry at the end.
  cp.new_item(9, "a");
  EXPECT_EQ(cp.entries(), 2u);
  EXPECT_EQ(cp.get_checkpoint().first, "c");
  EXPECT_EQ(count_in(log, "Done received"), 0u);
}

TEST(OrderedCheckpoint, ErrorLines) {
  struct Row {
    const char* name;
    std::function<void(CP&)> run;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"done on empty list",
       [](CP& cp) { cp.done_item(1, "a"); },
       {"Done received for block without matching New call", "Done received while checkpoints list is empty"}},
      {"done under the wrong cookie",
       [](CP& cp) {
         cp.new_item(1, "a");
         cp.done_item(1, "b");
       },
       {"Done received for block without matching New call"}},
      {"batch done for an unknown cookie",
       [](CP& cp) {
         cp.new_item(1, "a");
         cp.done_items({{"z", {1}}});
       },
       {"Done items received for block without matching New call for cookie"}},
      {"batch done on empty list", [](CP& cp) { cp.done_items({}); }, {"Done items received while checkpoints list is empty"}},
  };
  for (const auto& r : rows) {
    infra::testing::LogCapture log{"debug"};
    CP cp;
    r.run(cp);
    for (const auto& l : r.lines) EXPECT_EQ(count_in(log, l), 1u) << r.name << ": " << l;
  }
}

TEST(OrderedCheckpoint, BatchesRegisterAndFinishPages) {
  CP cp;
  cp.new_items({{"a", {1, 2}}});
  cp.new_items({{"b", {}}});  // an empty page: goes at the next done call unless newest
  cp.new_items({{"c", {3}}});
  cp.done_items({{"a", {1, 2}}});
  EXPECT_EQ(cp.entries(), 1u);
  EXPECT_EQ(cp.get_checkpoint().first, "c");
  cp.done_items({{"c", {7}}});  // never registered: counted as done, the page never completes
  cp.new_item(8, "d");
  cp.done_item(8, "d");
  EXPECT_EQ(cp.get_checkpoint().first, "c");
}

// ---- the checkpoint file

struct TmpDir {
  fs::path p;
  TmpDir() {
    char t[] = "/tmp/velmar-hcmap-XXXXXX";
    p = ::mkdtemp(t);
  }
  ~TmpDir() { fs::remove_all(p); }
};

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void write_all(const fs::path& p, const std::string& b) { std::ofstream(p, std::ios::binary) << b; }

// The schema as the format describes it, written out independently of the writer.
std::string expected_schema() {
  std::string s;
  auto u8 = [&](int v) { s.push_back(static_cast<char>(v)); };
  auto u64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<int>((v >> (8 * i)) & 0xff));
  };
  auto text = [&](std::string_view t) { u64(t.size()), s.append(t); };
  auto opt = [&](uint64_t v) { u8(1), u64(v); };
  u8(1), text("CheckpointContent"), u64(4), opt(48), opt(8);
  text("ccookie"), u8(1), text("CheckpointCookie"), u64(1), opt(24), opt(8);
  text("cookie"), u8(3), u8(9), u8(3), opt(0), opt(0);
  text("resync_id"), u8(3), u8(8), opt(24);
  text("generation_id"), u8(3), u8(8), opt(32);
  text("hc_download"), u8(3), u8(12), opt(40);
  return s;
}

TEST(MapCkptFile, ByteExactFile) {
  TmpDir d;
  const std::string path = (d.p / "mapckpt").string();
  ASSERT_TRUE(MapCheckpoint::save(path, CheckpointContent{{"abc"}, 5, 10, true}));
  const std::string b = read_all(path);
  ASSERT_EQ(b.size(), 287u);
  EXPECT_EQ(b[8], '\0');
  EXPECT_EQ(b.substr(9, 7), std::string("\x02\x00\x01\x00\x00\x00\x00", 7));
  const std::string schema = expected_schema();
  ASSERT_EQ(schema.size(), 243u);
  EXPECT_EQ(b.substr(16, 243), schema);
  EXPECT_EQ(b.substr(259), std::string("\x03\0\0\0\0\0\0\0abc\x05\0\0\0\0\0\0\0\x0a\0\0\0\0\0\0\0\x01", 28));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(MapCheckpoint::tmp_path(path)));

  auto r = MapCheckpoint::retrieve(path, 5, 10, true);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->ccookie.cookie, "abc");
}

TEST(MapCkptFile, LoaderRefusesAndMovesAside) {
  const std::string good = MapCheckpoint::encode(CheckpointContent{{"abc"}, 5, 10, true});
  struct Row {
    const char* name;
    std::function<std::string(std::string)> mutate;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"bad magic", [](std::string b) { return b[0] = 'X', b; }, "new file format"},
      {"format version 3", [](std::string b) { return b[9] = 3, b; }, "newer"},
      {"record version 2", [](std::string b) { return b[11] = 2, b; }, "File has later version (2) than structs in memory (1)."},
      {"compression 1", [](std::string b) { return b[15] = 1, b; }, "compression"},
      {"cut inside the record", [](std::string b) { return b.substr(0, 270); }, "UnexpectedEof"},
      {"invalid UTF-8 cookie", [](std::string b) { return b[267] = '\xff', b; }, "UTF-8"},
      {"field of another type", [](std::string b) { return b[187] = 12, b; }, "Saved schema differs from in-memory schema for version 1"},
  };
  for (const auto& r : rows) {
    TmpDir d;
    const fs::path path = d.p / "mapckpt";
    write_all(path, r.mutate(good));
    auto got = MapCheckpoint::retrieve(path.string(), 5, 10, true);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().errcode(), 100026) << r.name;
    EXPECT_NE(got.error().to_string().find("Failed to read map checkpoint: "), std::string::npos) << r.name;
    EXPECT_NE(got.error().to_string().find(r.text), std::string::npos) << r.name << ": " << got.error().to_string();
    EXPECT_FALSE(fs::exists(path)) << r.name;
    EXPECT_TRUE(fs::exists(d.p / "mapckpt.debug")) << r.name;
  }
}

TEST(MapCkptFile, IntentMismatchMissingAndDelete) {
  TmpDir d;
  const std::string path = (d.p / "mapckpt").string();
  const CheckpointContent c{{"abc"}, 5, 10, true};

  ASSERT_TRUE(MapCheckpoint::save(path, c));
  auto mism = MapCheckpoint::retrieve(path, 5, 11, true);
  ASSERT_FALSE(mism);
  EXPECT_EQ(mism.error().to_string(), "Unable to load restore checkpoint. Error pathlist mismatch");
  EXPECT_TRUE(fs::exists(d.p / "mapckpt.debug"));
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(MapCheckpoint::save(path, c));
  write_all(MapCheckpoint::invalidation_intent_path(path), "");
  auto inv = MapCheckpoint::retrieve(path, 5, 10, true);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().to_string(), "Unable to load restore checkpoint. Error Checkpoint invalidated due to HC corruption");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(MapCheckpoint::invalidation_intent_path(path)));

  for (const std::string& p : {std::string(), path}) {
    auto none = MapCheckpoint::retrieve(p, 5, 10, true);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Unable to load restore checkpoint. Error File not found");
  }

  write_all(MapCheckpoint::tmp_path(path), "x");
  auto del = MapCheckpoint::do_delete_checkpoint(path);
  EXPECT_FALSE(del);
  EXPECT_FALSE(fs::exists(MapCheckpoint::tmp_path(path)));
}

// ---- tracking, download and init-map on a live context

ListResponseItem item(std::string path, std::string method, bool last, std::vector<FileChunk> chunks = {}) {
  ListResponseItem i;
  i.path = std::move(path);
  i.stat.sync_method = std::move(method);
  i.last = last;
  i.success = true;
  if (!chunks.empty()) i.chunks = std::move(chunks);
  return i;
}
FileChunk chunk(uint64_t off, std::string bid, bool success = true) {
  FileChunk c;
  c.offset = off;
  c.block_id = std::move(bid);
  c.checksum = {uint8_t(off), uint8_t(off >> 8), uint8_t(off >> 16), 7};
  c.success = success;
  return c;
}

ListedMsg listed(const ListResponseItem& it, const std::string& cookie) {
  ListedObject o;
  o.item = it;
  o.cookie = cookie;
  return ListedMsg(std::move(o));
}
ListedMsg failed_page() { return ListedMsg(infra::unexpected(error::Error::unknown("listing failed"))); }

struct Page {
  std::string cookie;  // the cookie that asks for this page
  std::vector<ListResponseItem> items;
};

// A lister that serves the pages from the one the start cookie names; fail_at: the page
// index whose call fails.
hcutils::Lister scripted(std::vector<Page> pages, std::shared_ptr<std::vector<FetchObjectsArgs>> calls,
                         std::optional<size_t> fail_at = std::nullopt) {
  return [pages = std::move(pages), calls, fail_at](std::shared_ptr<context::Context>, FetchObjectsArgs args,
                                                    infra::sync::mpsc::Sender<ListedMsg> tx,
                                                    std::shared_ptr<infra::sync::Semaphore>) -> boost::asio::awaitable<void> {
    if (calls) calls->push_back(args);
    size_t i = 0;
    while (i < pages.size() && pages[i].cookie != args.cookie) ++i;
    for (; i < pages.size(); ++i) {
      if (fail_at && *fail_at == i) {
        ListedMsg m = failed_page();
        (void)co_await tx.send(std::move(m));
        co_return;
      }
      for (const auto& it : pages[i].items) {
        ListedMsg m = listed(it, pages[i].cookie);
        if (!co_await tx.send(std::move(m))) co_return;
      }
    }
  };
}

constexpr int kFiles = 300;

// Files over three pages: multi-item files, blobs, folders, one chunk with "success" clear.
std::vector<Page> three_pages() {
  std::vector<Page> pages{{"", {}}, {"c1", {}}, {"c2", {}}};
  for (int f = 0; f < kFiles; ++f) {
    auto& page = pages[f * 3 / kFiles].items;
    const std::string p = "/d" + std::to_string(f % 7) + "/f" + std::to_string(f);
    if (f % 10 == 0) {
      page.push_back(item("/d" + std::to_string(f), "Folder", true));
    } else if (f % 10 == 1) {
      page.push_back(item(p, "FileBlob", true, {chunk(0, "blob" + std::to_string(f))}));
    } else if (f % 10 == 2) {  // a file in two items
      page.push_back(item(p, "File64K", false, {chunk(0, "b" + std::to_string(f)), chunk(65536, "b1")}));
      page.push_back(item(p, "File64K", true, {chunk(131072, "b2")}));
    } else {
      page.push_back(item(p, "File64K", true, {chunk(0, "b" + std::to_string(f), f != 153)}));
    }
  }
  return pages;
}

class HcMap : public engtest::DoubleCtx {
 protected:
  void TearDown() override {
    engtest::DoubleCtx::TearDown();
    // A cache the runtime still closes may drop its side files while the folder goes.
    std::error_code ec;
    for (int i = 0; !tmp_.empty() && i < 100; ++i) {
      fs::remove_all(tmp_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  fs::path tmp() {
    if (tmp_.empty()) {
      char t[] = "/tmp/velmar-hcmap-XXXXXX";
      tmp_ = ::mkdtemp(t);
    }
    return tmp_;
  }
  HCacheType hctype() { return HCacheType::sqlite(tmp().string()); }
  hc::SharedManager manager(const std::shared_ptr<context::Context>& ctx) {
    auto m = hcutils::create_hc_manager(rt_, hctype(), cset_, *ctx);
    if (!m) throw std::runtime_error(m.error().to_string());
    return *m;
  }
  std::shared_ptr<context::Context> snap_ctx() {
    auto ctx = backup_ctx();
    ctx->set_snapshot_id("snap-1");
    return ctx;
  }
  hcutils::InitMapCkpt init_ckpt(const std::shared_ptr<context::Context>& ctx, uint64_t every, uint64_t gen = 3,
                                 bool hc = true) {
    return drive(hcutils::init_map_ckpt(ctx, hctype(), every, gen, hc));
  }
  // Every block of the listing (with "success" set) is in the cache with its id.
  void expect_cached(hc::SharedManager hcm, const std::vector<Page>& pages) {
    size_t blocks = 0, blobs = 0;
    for (const auto& pg : pages)
      for (const auto& it : pg.items) {
        if (!it.chunks) continue;
        if (it.is_blob()) {
          auto ans = drive(hcm->check({hc::FileEntry{it.path, std::string(it.chunks->at(0).checksum.begin(),
                                                                            it.chunks->at(0).checksum.end()), "", false}}));
          ASSERT_TRUE(ans);
          EXPECT_TRUE(ans->at(it.path).first) << it.path;
          ++blobs;
          continue;
        }
        auto cache = drive(hcm->open(it.path));
        ASSERT_TRUE(cache) << it.path << ": " << cache.error().debug();
        hc::BlockCheckRequest req;
        for (const auto& c : *it.chunks)
          if (c.success) req[c.offset] = std::string(c.checksum.begin(), c.checksum.end());
        auto ans = drive((*cache)->check(req));
        ASSERT_TRUE(ans);
        for (const auto& c : *it.chunks) {
          if (!c.success) continue;
          EXPECT_TRUE(ans->at(c.offset).hit) << it.path << "@" << c.offset;
          EXPECT_EQ(ans->at(c.offset).block_id, c.block_id);
          ++blocks;
        }
      }
    EXPECT_GT(blocks, 0u);
    EXPECT_GT(blobs, 0u);
  }
  // Outside the coroutine: GCC 12 mishandles a by-value argument temporary inside one.
  static void free_item(hcutils::MapResponseItem& m) {
    auto info = std::move(*m.ckpt_info);
    m.ckpt_info.reset();
    hcutils::MapCheckpointInfo::free(std::move(info));
  }
  // Takes every entry of the channel, freeing each; the error entry when there is one.
  static boost::asio::awaitable<std::pair<std::vector<std::string>, std::optional<error::Error>>> consume(
      infra::sync::mpsc::Receiver<hcutils::SmapMsg> rx) {
    std::vector<std::string> got;
    std::optional<error::Error> err;
    while (auto m = co_await rx.recv()) {
      if (!*m) {
        err = m->error();
        continue;
      }
      got.push_back((*m)->item.path);
      free_item(**m);
    }
    co_return std::make_pair(std::move(got), std::move(err));
  }
  fs::path tmp_;
};

TEST_F(HcMap, SavesEvery8192DoneMarksAndResumesAtTheFirstUnfinishedPage) {
  auto ctx = snap_ctx();
  const fs::path file = tmp() / "mapckpt";
  for (uint64_t marks : {8191u, 16384u}) {
    const size_t base_msgs = count("updated object done to") + count("checkpoint being serialized");
    const size_t base_saves = count("checkpoint being serialized at objects");
    auto init = init_ckpt(ctx, map_ckpt::kSaveEvery);
    EXPECT_FALSE(init.valid);
    auto& cp = init.ckpt->checkpoint();
    // Page "p0" keeps one key open; every mark goes to page "p1".
    cp.new_items({{CheckpointCookie{"p0"}, {CheckpointKey::new_block_key("/open", 0)}}});
    map_ckpt::KeyBatch reg, done;
    for (uint64_t i = 0; i < marks; ++i) {
      reg[CheckpointCookie{"p1"}].push_back(CheckpointKey::new_block_key("/f", i));
    }
    cp.new_items(reg);
    for (uint64_t i = 0; i < marks; i += 4096) {
      map_ckpt::KeyBatch b;
      for (uint64_t j = i; j < std::min(marks, i + 4096); ++j)
        b[CheckpointCookie{"p1"}].push_back(CheckpointKey::new_block_key("/f", j));
      ASSERT_FALSE(drive(init.ckpt->done_blocks(std::move(b))));
    }
    const size_t saves = marks / map_ckpt::kSaveEvery;
    const size_t msgs = marks / 4096 + (marks % 4096 != 0);
    ASSERT_TRUE(soon([&] {
      return count("updated object done to") + count("checkpoint being serialized") >= base_msgs + msgs;
    }));
    EXPECT_EQ(count("checkpoint being serialized at objects"), base_saves + saves) << marks;
    EXPECT_EQ(fs::exists(file), saves > 0);
    if (saves > 0) {
      auto again = init_ckpt(ctx, map_ckpt::kSaveEvery);
      EXPECT_TRUE(again.valid);
      EXPECT_EQ(again.cookie, "p0");
    }
  }
}

TEST_F(HcMap, EndAfterSetErrorKeepsTheFileAndAnAbortEndsTheWait) {
  auto ctx = snap_ctx();
  const fs::path file = tmp() / "mapckpt";
  auto init = init_ckpt(ctx, 1);
  init.ckpt->checkpoint().new_items({{CheckpointCookie{"p"}, {CheckpointKey::new_block_key("/a", 0), CheckpointKey::new_block_key("/a", 1)}}});
  ASSERT_FALSE(drive(init.ckpt->done_blocks({{CheckpointCookie{"p"}, {CheckpointKey::new_block_key("/a", 0)}}})));
  ASSERT_TRUE(soon([&] { return fs::exists(file); }));
  init.ckpt->set_error();
  init.ckpt->set_error();
  auto e = drive(init.ckpt->end());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->errcode(), 100099);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(init.ckpt->done_object("p", "/a", true).has_value());

  // A consumer that holds an item: an abort of the operation ends the wait.
  auto ctx2 = snap_ctx();
  auto second = init_ckpt(ctx2, 8192);
  auto held = second.ckpt->add_work();
  auto f = spawn(second.ckpt->end());
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ctx2->set_job_aborted();
  for (int i = 0; i < 200 && f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i)
    clock_.clk->advance(std::chrono::milliseconds(50));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get().has_value());
}

TEST_F(HcMap, EmptyPathCountsAndWritesNothing) {
  auto ctx = snap_ctx();
  auto init = drive(hcutils::init_map_ckpt(ctx, HCacheType::none(), 2, 3, true));
  EXPECT_FALSE(init.valid);
  init.ckpt->checkpoint().new_items({{CheckpointCookie{"p"}, {CheckpointKey::new_block_key("/a", 0), CheckpointKey::new_block_key("/a", 1)}}});
  ASSERT_FALSE(drive(init.ckpt->done_blocks({{CheckpointCookie{"p"}, {CheckpointKey::new_block_key("/a", 0), CheckpointKey::new_block_key("/a", 1)}}})));
  ASSERT_TRUE(soon([&] { return count("checkpoint being serialized at objects 2") == 1; }));
  EXPECT_FALSE(drive(init.ckpt->end()));
  ASSERT_TRUE(soon([&] { return count("Map rebuild finished") == 1; }));
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(HcMap, DownloadFillsTheCacheAndForwardsClosingItemsInOrder) {
  auto ctx = snap_ctx();
  auto hcm = manager(ctx);
  const auto pages = three_pages();
  auto calls = std::make_shared<std::vector<FetchObjectsArgs>>();
  auto init = init_ckpt(ctx, 50);
  auto [tx, rx] = infra::sync::mpsc::channel<hcutils::SmapMsg>(hcutils::kSmapQueue);
  auto consumer = spawn(consume(std::move(rx)));
  auto r = drive(hcutils::download_hc(ctx, hcm, init.ckpt, tx, std::nullopt, "", scripted(pages, calls)));
  ASSERT_TRUE(r) << r.error().debug();
  { auto drop = std::move(tx); }
  auto [got, err] = consumer.get();
  EXPECT_FALSE(err);
  std::vector<std::string> want;
  for (const auto& pg : pages)
    for (const auto& it : pg.items)
      if (it.last) want.push_back(it.path);
  // Folders go at once; files and blobs after their writes: order holds per kind.
  auto only = [](const std::vector<std::string>& v, const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> o;
    std::copy_if(v.begin(), v.end(), std::back_inserter(o), keep);
    return o;
  };
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(want.begin(), want.end()));
  auto is_folder = [](const std::string& p) { return p.find("/f") == std::string::npos; };
  EXPECT_EQ(only(got, is_folder), only(want, is_folder));
  EXPECT_FALSE(drive(init.ckpt->end()));
  expect_cached(hcm, pages);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_TRUE(calls->at(0).fetch_bmap && calls->at(0).resync && calls->at(0).fetch_uncommitted);
  EXPECT_EQ(calls->at(0).path, "/");
  ASSERT_TRUE(soon([&] { return count("Map rebuild finished") == 1; }));
  EXPECT_FALSE(fs::exists(tmp() / "mapckpt"));
}

TEST_F(HcMap, FailedListingResumesFromTheSavedCookie) {
  auto ctx = snap_ctx();
  auto hcm = manager(ctx);
  const auto pages = three_pages();
  auto calls = std::make_shared<std::vector<FetchObjectsArgs>>();
  {
    auto init = init_ckpt(ctx, 50);
    auto r = drive(hcutils::download_hc(ctx, hcm, init.ckpt, std::nullopt, std::nullopt, "", scripted(pages, calls, 2)));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("listing failed"), std::string::npos);
  }
  ASSERT_TRUE(soon([&] { return count("sender dropped, exiting checkpoint loop") == 1; }));
  ASSERT_TRUE(fs::exists(tmp() / "mapckpt"));
  auto init = init_ckpt(ctx, 50);
  ASSERT_TRUE(init.valid);
  // Page "" still holds blobs that were waiting for their batch when the listing failed.
  EXPECT_EQ(init.cookie, "");
  auto r = drive(hcutils::download_hc(ctx, hcm, init.ckpt, std::nullopt, std::nullopt, init.cookie, scripted(pages, calls)));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(calls->back().cookie, init.cookie);
  EXPECT_FALSE(drive(init.ckpt->end()));
  expect_cached(hcm, pages);
}

TEST_F(HcMap, FileWithoutClosingItemKeepsItsEntries) {
  auto ctx = snap_ctx();
  auto hcm = manager(ctx);
  std::vector<Page> pages{{"", {item("/x", "File64K", false, {chunk(0, "bx0"), chunk(65536, "bx1")}),
                                item("/y", "FileBlob", true, {chunk(0, "by"), chunk(65536, "by1")})}}};
  auto init = init_ckpt(ctx, 1);
  auto r = drive(hcutils::download_hc(ctx, hcm, init.ckpt, std::nullopt, std::nullopt, "", scripted(pages, nullptr)));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(count("Unexpected: path_entry_map is not empty"), 1u);
  expect_cached(hcm, pages);
  // Every key was done: the blob's second chunk no longer pins the page.
  EXPECT_EQ(init.ckpt->checkpoint().get_inflight_checkpoint().second.size(), 0u);
}

// Real SQLite caches; the open of one path fails. Counts the caches still open.
class FailingCreate : public engtest::ForwardingHcm {
 public:
  FailingCreate(hc::SharedManager real, std::string bad) : ForwardingHcm(std::move(real)), bad_(std::move(bad)) {}
  hc::Async<std::unique_ptr<hc::HCache>> create(std::string path) override {
    if (path == bad_) {
      // Fails once a file listed after it has been opened, so that one is still running.
      failed_ = true;
      auto ex = co_await boost::asio::this_coro::executor;
      for (int i = 0; i < 100000 && slow_opened_ == 0; ++i) {
        auto hop = boost::asio::post(ex, boost::asio::use_awaitable);
        co_await std::move(hop);
      }
      co_return infra::unexpected(hc::error::Error(hc::error::ErrorKind::unknown("no room")));
    }
    const bool slow = failed_;
    auto c = co_await inner_->create(std::move(path));
    if (!c) co_return c;
    if (slow) ++slow_opened_;
    co_return std::unique_ptr<hc::HCache>(new Counted(std::move(*c), live, slow));
  }

  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

 private:
  class Counted : public hc::HCache {
   public:
    Counted(std::unique_ptr<hc::HCache> real, std::shared_ptr<std::atomic<int>> live, bool slow)
        : real_(std::move(real)), live_(std::move(live)), slow_(slow) {
      live_->fetch_add(1);
    }
    ~Counted() override {
      real_.reset();
      live_->fetch_sub(1);
    }
    hc::Async<hc::BlockCheckAnswer> check(hc::BlockCheckRequest r) override { return real_->check(std::move(r)); }
    hc::Async<infra::Unit> add(std::vector<hc::OffsetEntry> e, bool r) override { return real_->add(std::move(e), r); }
    // A file opened after the failure lingers in its commit, still running when the
    // failure comes back unless the run waits for it.
    hc::Async<infra::Unit> commit() override {
      if (slow_) {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 2000; ++i) {
          auto hop = boost::asio::post(ex, boost::asio::use_awaitable);
          co_await std::move(hop);
        }
      }
      auto done = real_->commit();
      co_return co_await std::move(done);
    }
    hc::Async<infra::Unit> truncate_from(uint64_t o) override { return real_->truncate_from(o); }
    hc::Async<infra::Unit> truncate_range(uint64_t s, uint64_t l) override { return real_->truncate_range(s, l); }

   private:
    std::unique_ptr<hc::HCache> real_;
    std::shared_ptr<std::atomic<int>> live_;
    bool slow_;
  };
  std::string bad_;
  std::atomic<bool> failed_{false};
  std::atomic<int> slow_opened_{0};
};

// Several files are written at once: a failed one ends the run with every cache closed, and
// the saved resume point stays at or before its page, so the rerun writes it.
TEST_F(HcMap, FailedWriteAmongFilesInFlightKeepsItsPageForTheResume) {
  auto ctx = snap_ctx();
  auto real = manager(ctx);
  const auto pages = three_pages();
  const std::string bad = "/d1/f155";  // a one-item file on page "c1"
  ASSERT_TRUE(std::any_of(pages[1].items.begin(), pages[1].items.end(), [&](const auto& i) { return i.path == bad; }));
  {
    auto failing = std::make_shared<FailingCreate>(real, bad);
    auto init = init_ckpt(ctx, 50);
    auto r = drive(hcutils::download_hc(ctx, failing, init.ckpt, std::nullopt, std::nullopt, "",
                                        scripted(pages, nullptr)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100024);
    EXPECT_NE(r.error().to_string().find("no room"), std::string::npos);
    EXPECT_EQ(failing->live->load(), 0);
    const auto inflight = init.ckpt->checkpoint().get_inflight_checkpoint();
    EXPECT_NE(inflight.first.cookie, "c2");
    EXPECT_TRUE(std::count(inflight.second.begin(), inflight.second.end(), CheckpointKey::new_file_key(bad)));
  }
  ASSERT_TRUE(soon([&] { return count("sender dropped, exiting checkpoint loop") == 1; }));
  auto init = init_ckpt(ctx, 50);
  ASSERT_TRUE(init.valid);
  EXPECT_NE(init.cookie, "c2");
  auto r = drive(hcutils::download_hc(ctx, real, init.ckpt, std::nullopt, std::nullopt, init.cookie,
                                      scripted(pages, nullptr)));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(drive(init.ckpt->end()));
  expect_cached(real, pages);
}

TEST_F(HcMap, DownloadErrors) {
  auto ctx = backup_ctx();
  auto hcm = manager(ctx);
  auto r = drive(hcutils::download_hc(ctx, hcm, nullptr, std::nullopt, std::nullopt, "", scripted({}, nullptr)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Unknown error snapshot_id not set");
  auto f = drive(hcutils::rebuild_hcache_for_file(ctx, hcm, "/a", scripted({}, nullptr)));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "Unknown error failed: rebuild_hcache for file snapshot_id not set");

  ctx->set_snapshot_id("snap-1");
  std::vector<Page> bad{{"", {item("/z", "File64K", true, {chunk(0, "")})}}};
  auto e = drive(hcutils::download_hc(ctx, hcm, nullptr, std::nullopt, std::nullopt, "", scripted(bad, nullptr)));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().errcode(), 100029);

  // The consumer dropped its end.
  auto init = init_ckpt(ctx, 8192);
  auto [tx, rx] = infra::sync::mpsc::channel<hcutils::SmapMsg>(4);
  { auto drop = std::move(rx); }
  std::vector<Page> one{{"", {item("/d", "Folder", true)}}};
  auto c = drive(hcutils::download_hc(ctx, hcm, init.ckpt, tx, std::nullopt, "", scripted(one, nullptr)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().errcode(), 100028);
  EXPECT_EQ(init.ckpt->work_count(), 0);
}

TEST_F(HcMap, PerFileRebuildAndNames) {
  auto ctx = snap_ctx();
  auto hcm = manager(ctx);
  std::vector<Page> pages{{"", {item("/a b", "File64K", true, {chunk(0, "k0"), chunk(65536, "k1")}),
                                item("/blob", "FileBlob", true, {chunk(0, "kb")})}}};
  auto calls = std::make_shared<std::vector<FetchObjectsArgs>>();
  auto r = drive(hcutils::rebuild_hcache_for_file(ctx, hcm, "/a b", scripted(pages, calls)));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(calls->at(0).path, "/a b");
  expect_cached(hcm, pages);

  const std::string n = drive(hcutils::get_hcache_file_name(ctx, "/a b"));
  EXPECT_EQ(n.size(), 67u);
  EXPECT_EQ(n, drive(hcutils::get_hcache_file_name(ctx, "/a b")));
  EXPECT_EQ(drive(hcutils::get_hcache_file_name(ctx, "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.db");
}

// ---- rebuild over the double's own listing

// A committed set on the double: files of 1..7 blocks with distinct checksums, a blob and a
// folder. The items the listing holds for it, one per object, and the seed for the double.
struct SeededSet {
  std::vector<ListResponseItem> items;
  nlohmann::json files = nlohmann::json::array();
};
SeededSet committed_set(int files) {
  SeededSet s;
  auto hex = [](const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (uint8_t x : b) o += {d[x >> 4], d[x & 15]};
    return o;
  };
  s.files.push_back({{"path", "/set"}, {"syncMethod", "Folder"}});
  for (int f = 0; f < files; ++f) {
    // The blob lists last (a folder's own entries list before its subfolders'): blobs wait for
    // a batch, so it would pin the first page.
    const bool blob = f == files - 1;
    const std::string path = blob ? "/set/d2/zblob" : "/set/d" + std::to_string(f % 3) + "/f" + std::to_string(f);
    std::vector<FileChunk> chunks;
    nlohmann::json jc = nlohmann::json::array();
    for (int j = 0; j < (blob ? 1 : 1 + f % 7); ++j) {
      FileChunk c = chunk(65536ull * j, "b" + std::to_string(f) + "-" + std::to_string(j));
      c.checksum = {uint8_t(f), uint8_t(f >> 8), uint8_t(j), 0xa5, uint8_t(f * 31 + j)};
      jc.push_back({{"offset", c.offset}, {"size", 65536}, {"blockId", c.block_id}, {"checksum", hex(c.checksum)}});
      chunks.push_back(std::move(c));
    }
    s.items.push_back(item(path, blob ? "FileBlob" : "File64K", true, std::move(chunks)));
    s.files.push_back({{"path", path}, {"syncMethod", blob ? "FileBlob" : "File64K"},
                       {"stat", {{"size", 65536 * jc.size()}}}, {"chunks", std::move(jc)}});
  }
  return s;
}

class HcRealListing : public HcMap {
 protected:
  // Seeds the set as a committed snapshot of this test's change set; a context on it.
  std::shared_ptr<context::Context> seeded(const SeededSet& set) {
    profile({{"pageSize", 7}, {"chunkBudget", 3}});  // several pages, files split over items
    const std::string snap = ctl("POST", "/snapshots/7/" + std::to_string(cset_), {{"files", set.files}})["id"];
    auto ctx = backup_ctx();
    ctx->set_snapshot_id(snap);
    return ctx;
  }
  // A fresh cache in a folder with nothing left of the set's cache.
  hc::SharedManager deleted_cache(const std::shared_ptr<context::Context>& ctx, const SeededSet& set) {
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    auto hcm = manager(ctx);
    const auto& first = set.items.at(0);
    auto cache = drive(hcm->open(first.path));
    EXPECT_TRUE(cache);
    if (cache) {
      auto ans = drive((*cache)->check({{0, std::string(first.chunks->at(0).checksum.begin(),
                                                        first.chunks->at(0).checksum.end())}}));
      EXPECT_TRUE(ans && !ans->at(0).hit);
    }
    return hcm;
  }
};

TEST_F(HcRealListing, DeletedCacheIsRebuiltAndEveryBlockHits) {
  const auto set = committed_set(40);
  auto ctx = seeded(set);
  auto hcm = deleted_cache(ctx, set);
  auto init = init_ckpt(ctx, 5);
  auto r = drive(hcutils::download_hc(ctx, hcm, init.ckpt, std::nullopt, std::nullopt, "", hcutils::default_lister()));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(drive(init.ckpt->end()));
  expect_cached(hcm, {Page{"", set.items}});
  // 1 + 40 objects, files of 4..7 blocks in two or three items: well over one page of 7.
  EXPECT_GE(calls(21).size(), 8u);
  ASSERT_TRUE(soon([&] { return count("Map rebuild finished") == 1; }));
  EXPECT_FALSE(fs::exists(tmp() / "mapckpt"));
}

TEST_F(HcRealListing, ListingThatFailsMidwayResumesFromTheSavedCookie) {
  const auto set = committed_set(40);
  auto ctx = seeded(set);
  auto hcm = deleted_cache(ctx, set);
  fault(21, {{"status", 400}, {"contentType", "application/json"},
             {"body", R"({"code":"QuennarData-1001","message":"no","retryable":false})"}},
        1, 4);
  {
    auto first = init_ckpt(ctx, 5);
    auto r = drive(hcutils::download_hc(ctx, hcm, first.ckpt, std::nullopt, std::nullopt, "", hcutils::default_lister()));
    ASSERT_FALSE(r);
  }
  ASSERT_TRUE(soon([&] { return count("sender dropped, exiting checkpoint loop") == 1; }));
  ASSERT_TRUE(fs::exists(tmp() / "mapckpt"));
  const size_t before = calls(21).size();
  EXPECT_EQ(before, 4u);

  auto again = init_ckpt(ctx, 5);
  ASSERT_TRUE(again.valid);
  EXPECT_FALSE(again.cookie.empty());
  auto r = drive(hcutils::download_hc(ctx, hcm, again.ckpt, std::nullopt, std::nullopt, again.cookie,
                                 hcutils::default_lister()));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(drive(again.ckpt->end()));
  expect_cached(hcm, {Page{"", set.items}});
  // The rerun asked from the saved page on, not from the start.
  const auto log = calls(21);
  ASSERT_GT(log.size(), before);
  EXPECT_EQ(log[before]["body"]["cookie"], again.cookie);
  EXPECT_EQ(count("UNIQUE constraint"), 0u);
}

// ---- init-map against the double

class HcInitMap : public HcMap {
 protected:
  std::optional<std::string> attr(const std::shared_ptr<context::Context>& ctx, std::string name) {
    auto r = drive(cset_attr::get_cset_attr(ctx, {std::move(name)}, std::string()));
    if (!r) throw std::runtime_error(r.error().debug());
    if (r->attributes.empty() || !r->attributes[0].value) return std::nullopt;
    const auto& v = *r->attributes[0].value;
    return std::string(v.begin(), v.end());
  }
  struct Run {
    std::vector<std::string> got;
    std::optional<error::Error> err;
    bool installed = false;
  };
  Run run(const std::shared_ptr<context::Context>& ctx, hc::SharedManager hcm, bool hc_dl, bool smap_dl,
          hcutils::Lister lister) {
    auto init = init_ckpt(ctx, 2, 0, hc_dl);
    auto [tx, rx] = infra::sync::mpsc::channel<hcutils::SmapMsg>(hcutils::kSmapQueue);
    auto installed = std::make_shared<bool>(false);
    hcutils::InitMapSession session;
    session.set_hc_manager = [installed](hc::SharedManager) -> infra::Expected<infra::Unit, error::Error> {
      *installed = true;
      return infra::Unit{};
    };
    hcutils::InitMapArgs a{.ctx = ctx, .session = std::move(session), .hcm = hcm, .ckpt = init.ckpt,
                           .tx = std::move(tx), .cookie = {}, .include_attrs = {}};
    a.hc_download_needed = hc_dl;
    a.smap_download_needed = smap_dl;
    a.generation_id = 0;
    a.lister = std::move(lister);
    (void)rt_.spawn(hcutils::init_map_inner(std::move(a)));
    // The checkpoint's end looks again every 50 ms of the test clock while items are out.
    auto f = spawn(consume(std::move(rx)));
    while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      clock_.clk->advance(std::chrono::milliseconds(50));
    auto c = f.get();
    return Run{std::move(c.first), std::move(c.second), *installed};
  }
};

TEST_F(HcInitMap, NothingListedStillRaisesAndInstalls) {
  auto ctx = snap_ctx();
  auto hcm = manager(ctx);
  auto r = run(ctx, hcm, false, false, scripted({}, nullptr));
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.got.empty());
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(attr(ctx, "hc-generation"), "1");
  EXPECT_EQ(hcm->generation().value(), 1u);
}

TEST_F(HcInitMap, StateMapOnlySetsThenClearsTheFlag) {
  auto ctx = snap_ctx();
  auto hcm = manager(ctx);
  std::vector<Page> pages{{"", {item("/d", "Folder", true), item("/f", "File64K", false), item("/f", "File64K", true)}}};
  auto calls = std::make_shared<std::vector<FetchObjectsArgs>>();
  auto r = run(ctx, hcm, false, true, scripted(pages, calls));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.got, (std::vector<std::string>{"/d", "/f"}));
  EXPECT_FALSE(calls->at(0).fetch_bmap);
  EXPECT_EQ(attr(ctx, "smap-rebuild-inprogress"), "false");
  EXPECT_TRUE(r.installed);
}

TEST_F(HcInitMap, FailureSendsTheObjectsThenOneErrorAndKeepsTheFile) {
  auto ctx = snap_ctx();
  auto hcm = manager(ctx);
  std::vector<Page> pages{{"", {item("/d1", "Folder", true), item("/d2", "Folder", true), item("/d3", "Folder", true)}},
                          {"c1", {item("/d4", "Folder", true)}}};
  auto r = run(ctx, hcm, false, true, scripted(pages, nullptr, 1));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->to_string().find("listing failed"), std::string::npos);
  EXPECT_EQ(r.got, (std::vector<std::string>{"/d1", "/d2", "/d3"}));
  EXPECT_FALSE(r.installed);
  EXPECT_EQ(attr(ctx, "smap-rebuild-inprogress"), "true");
  // The checkpoint loop saves on its own task, which may finish after the error is answered.
  infra::testing::eventually([&] { return fs::exists(tmp() / "mapckpt"); });
  EXPECT_EQ(count("Error in init_map: "), 1u);
}

}  // namespace
