// The restore object, block, attribute and component commands through the exported calls,
// on real object handles and checkpoints whose queues the test fills: a tree walked by
// eight threads, what the checkpoint records in each mode, and the block memory.

#include <velmar.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "c_records.h"
#include "infra/test_util.h"
#include "syncer/context/context.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/rst_test_util.h"
#include "syncer/stats.h"

namespace {

using infra::testing::block_on;
using syncer::error::Error;
using syncer::rst::CheckpointMode;
using syncer::rst::restore_object::AttrItem;
using syncer::rst::restore_object::BlockItem;
using syncer::rst::restore_object::ComponentData;
using syncer::rst::restore_object::ObjContext;
using syncer::rst::restore_object::ObjItem;
using syncer::rst::restore_object::RstObj;
using syncer::rst::restore_object::Tx;
namespace rc = syncer::rst::restore_ckpt;
namespace rt = syncer::rst::testing;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

// Answers by request id, for callers on many threads.
class Responses {
 public:
  explicit Responses(Dispatcher* d) : d_(d), reader_([this] { run(); }) {}
  ~Responses() { reader_.join(); }
  Value wait(uint64_t reqid) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return got_.contains(reqid); });
    Value v = got_[reqid];
    got_.erase(reqid);
    return v;
  }
  uint64_t id() { return next_id_.fetch_add(1); }
  bool has(uint64_t reqid) {
    std::lock_guard lk(mu_);
    return got_.contains(reqid);
  }

 private:
  void run() {
    for (;;) {
      Value v{};
      if (get_response(d_, &v) != 0 || v.dispatcher_shutdown) return;
      std::lock_guard lk(mu_);
      got_[v.reqid] = v;
      cv_.notify_all();
    }
  }
  Dispatcher* d_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Value> got_;
  std::atomic<uint64_t> next_id_{1};
  std::thread reader_;
};

Error err(const char* text) { return Error::unknown(text); }

class RestoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(new_dispatcher(4, 2, 64, &d_, 1, "restore"), 0);
    rsp_ = std::make_unique<Responses>(d_);
    start_reserved_ = rt::reserved(*ctx_);
  }
  void TearDown() override {
    shutdown_dispatcher(d_);
    rsp_.reset();
    close_dispatcher(d_);
  }

  rc::RestoreCheckpoint ckpt(CheckpointMode mode) {
    return rc::RestoreCheckpoint("", rc::kDefaultBytesBetweenSaves, rc::kDefaultContainersBetweenSaves, mode);
  }
  // A listed object, registered in the checkpoint under one page.
  RstObj listed(const std::string& path, const std::string& method, rc::RestoreCheckpoint& c) {
    auto h = RstObj::new_(ctx_, std::nullopt, rt::obj_info(path, method), c);
    h.obj_ctx->info().add_ckpt_page_info("c1", "/lead");
    h.obj_ctx->checkpoint_object_new_object("c1", "/lead");
    return h;
  }
  // A block of `size` bytes filled with `fill`, charged to the allocator.
  syncer::rst::pipedefs::DataBlock data_block(const std::string& path, uint64_t offset, uint64_t size, uint8_t fill,
                                                const char* type = "Block") {
    auto b = rt::block(*ctx_, path, offset, size);
    b.block_type = type;
    std::vector<uint8_t> bytes(size, fill);
    b.data.push_back(infra::mem::BufVec::get_non_aligned_bufvec_from_bytes(bytes));
    return b;
  }
  syncer::rst::pipedefs::DataBlock special(const std::string& path, uint64_t offset, uint64_t size, const char* type) {
    auto b = rt::block(*ctx_, path, offset, 0);
    std::get<qnspec::restore_spec::FileChunk>(b.chunk.kind).size = size;
    b.block_type = type;
    return b;
  }
  template <class T>
  void put(Tx<T>& tx, T item) {
    ASSERT_TRUE(block_on(ctx_->runtime(), tx.send(std::move(item))));
  }
  template <class T>
  static void close(Tx<T>& tx) {
    tx = infra::sync::mpsc::channel<T>(1).first;
  }
  static void close_all(RstObj& h) {
    close(h.obj_tx);
    close(h.blk_tx);
    close(h.attr_tx);
  }

  // ---- the service's calls
  Value next_obj(::ObjCtx* o) {
    auto id = rsp_->id();
    get_next_obj(id, d_, o);
    return rsp_->wait(id);
  }
  Value next_blk(::ObjCtx* o) {
    auto id = rsp_->id();
    get_next_block(id, d_, o);
    return rsp_->wait(id);
  }
  Value next_attr(::ObjCtx* o) {
    auto id = rsp_->id();
    get_next_attr(id, d_, o);
    return rsp_->wait(id);
  }
  Value next_comp(::ObjCtx* o) {
    auto id = rsp_->id();
    get_next_component(id, d_, o);
    return rsp_->wait(id);
  }
  Value comp_blk(::ComponentCtx* c) {
    auto id = rsp_->id();
    get_next_component_block(id, d_, c);
    return rsp_->wait(id);
  }
  Value comp_attr(::ComponentCtx* c) {
    auto id = rsp_->id();
    get_next_component_attr(id, d_, c);
    return rsp_->wait(id);
  }
  void confirm(::ObjCtx* o, BlockInfo* b, bool write_error) {
    auto id = rsp_->id();
    checkpoint_block(id, d_, b, o, write_error);
    (void)rsp_->wait(id);
  }
  void give_back(::ObjCtx* o, Buffer buf, uint64_t len, uint64_t offset, const char* type) {
    auto id = rsp_->id();
    free_block_mem(id, d_, buf, len, offset, type, o);
    (void)rsp_->wait(id);
  }
  // Consumes the handle.
  void done(::ObjCtx* o, bool write_error) {
    auto id = rsp_->id();
    done_object(id, d_, o, new ObjectInfo{}, write_error);
    (void)rsp_->wait(id);
  }
  // Writes a block as the service would: checkpoint it, then give its memory back.
  void write_block(::ObjCtx* o, Value v, bool write_error = false) {
    ASSERT_NE(v.binfo_ptr, nullptr);
    const uint64_t len = v.binfo_ptr->len, off = v.binfo_ptr->offset;
    const std::string type = text_of(v.binfo_ptr->block_type);
    confirm(o, v.binfo_ptr, write_error);
    give_back(o, v.buf, len, off, type.c_str());
  }
  static void release(Value& v) {
    if (v.err_ptr) free_err_info(v.err_ptr);
    v.err_ptr = nullptr;
  }

  std::shared_ptr<syncer::context::Context> ctx_ = rt::read_ctx();
  Dispatcher* d_ = nullptr;
  std::unique_ptr<Responses> rsp_;
  uint64_t start_reserved_ = 0;
};

std::set<std::string> done_keys(rc::RestoreCheckpoint& c) {
  std::set<std::string> out;
  for (auto& k : c.key_checkpoint().get_checkpoint().second) out.insert(k.key_type + ":" + k.path + "@" + std::to_string(k.offset));
  for (auto& k : c.folder_checkpoint().get_checkpoint().second) out.insert("Folder:" + k.path);
  for (auto& k : c.container_checkpoint().get_checkpoint().second) out.insert("Container:" + k.path);
  return out;
}

// What CheckpointBlock and DoneObject leave in the checkpoint, per mode and per way a file,
// folder or container ends.
TEST_F(RestoreCommands, CheckpointTable) {
  enum Script { Written, WriteError, DoneWithFlagAfterTwoBlocks, BlockErrorAnswered, RepeatedDone, Root, Dummy,
                FolderListingError, Folder, Container, OffsetNotInFlight };
  struct Row {
    const char* name;
    Script script;
    std::set<std::string> block_level;  // the same for file and container level, but containers
    uint64_t failed_files = 0;
  };
  const std::string f = "/r/f";
  const Row rows[] = {
      {"written", Written, {"Block:/r/f@0", "Block:/r/f@65536", "File:/r/f@0"}},
      {"block write error", WriteError, {}, 1},
      {"done with the flag after two confirmed blocks", DoneWithFlagAfterTwoBlocks, {}, 1},
      {"error answered on NextBlock", BlockErrorAnswered, {}, 1},
      {"repeated done after a failure", RepeatedDone, {}, 1},
      {"root", Root, {}},
      {"dummy ancestor", Dummy, {}},
      {"folder whose listing failed", FolderListingError, {}},
      {"folder", Folder, {"Folder:/r/d"}},
      {"container", Container, {}},
      {"checkpoint of an offset not in flight", OffsetNotInFlight, {"Block:/r/f@0"}},
  };
  for (auto mode : {CheckpointMode::BlockLevel, CheckpointMode::FileLevel, CheckpointMode::ContainerLevel,
                    CheckpointMode::None}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " mode " + std::to_string(static_cast<int>(mode)));
      auto c = ckpt(mode);
      const auto failed_before = ctx_->stats().restore_done_file_as_error.load();
      std::set<std::string> expect = mode == CheckpointMode::None ? std::set<std::string>{} : row.block_level;
      switch (row.script) {
        case Written:
        case WriteError:
        case DoneWithFlagAfterTwoBlocks:
        case BlockErrorAnswered:
        case RepeatedDone:
        case OffsetNotInFlight: {
          auto h = listed(f, "VMDK", c);
          h.obj_ctx->pre_block(0, "c1", "/lead");
          h.obj_ctx->pre_block(65536, "c1", "/lead");
          put(h.blk_tx, BlockItem(data_block(f, 0, 65536, 1)));
          if (row.script == BlockErrorAnswered) put(h.blk_tx, BlockItem(infra::unexpected(err("block failed"))));
          else put(h.blk_tx, BlockItem(data_block(f, 65536, 65536, 2)));
          close_all(h);
          auto* o = new ::ObjCtx{h.obj_ctx};
          write_block(o, next_blk(o));
          auto second = next_blk(o);
          if (row.script == BlockErrorAnswered) {
            ASSERT_NE(second.err_ptr, nullptr);
            release(second);
          } else if (row.script == OffsetNotInFlight) {
            second.binfo_ptr->offset = 4096;  // the service names an offset never handed out
            const uint64_t len = second.binfo_ptr->len;
            confirm(o, second.binfo_ptr, false);
            give_back(o, second.buf, len, 65536, "Block");
          } else {
            write_block(o, second, row.script == WriteError);
          }
          if (row.script == RepeatedDone) {
            auto* again = new ::ObjCtx{h.obj_ctx};
            done(o, true);
            done(again, false);
          } else {
            done(o, row.script == DoneWithFlagAfterTwoBlocks);
          }
          if (row.script == OffsetNotInFlight) {
            // The file is confirmed although one block mark is missing: a resume writes that
            // block again.
            if (mode != CheckpointMode::None) expect.insert("File:/r/f@0");
          }
          EXPECT_EQ(h.obj_ctx->lent_blocks(), 0u);
          break;
        }
        case Root: {
          auto h = RstObj::dummy_folder(ctx_, "", c);
          done(new ::ObjCtx{h.obj_ctx}, false);
          break;
        }
        case Dummy: {
          auto h = RstObj::dummy_folder(ctx_, "/r", c);
          done(new ::ObjCtx{h.obj_ctx}, false);
          break;
        }
        case FolderListingError:
        case Folder: {
          auto h = listed("/r/d", "Folder", c);
          if (row.script == FolderListingError) put(h.obj_tx, ObjItem(infra::unexpected(err("listing failed"))));
          close_all(h);
          auto* o = new ::ObjCtx{h.obj_ctx};
          auto v = next_obj(o);
          EXPECT_EQ(v.err_ptr != nullptr, row.script == FolderListingError);
          release(v);
          done(o, false);
          break;
        }
        case Container: {
          auto h = RstObj::new_(ctx_, std::nullopt, rt::obj_info("/r/c", "Container"), c);
          h.obj_ctx->info().add_ckpt_page_info("c1", "/lead");
          c.new_container(rc::CheckpointCookie{"/r", "/lead", "c1"}, "/r/c");
          close_all(h);
          done(new ::ObjCtx{h.obj_ctx}, false);
          if (mode == CheckpointMode::ContainerLevel) expect = {"Container:/r/c"};
          break;
        }
      }
      EXPECT_EQ(done_keys(c), expect);
      EXPECT_EQ(ctx_->stats().restore_done_file_as_error.load() - failed_before, row.failed_files);
      EXPECT_EQ(rt::reserved(*ctx_), start_reserved_);
    }
  }
}

// A checkpoint saved while a restore runs, read back: the resume starts at the first page with
// an unconfirmed item, and skips exactly what was confirmed on it.
TEST_F(RestoreCommands, SavedMidwayResumesAtTheFirstUnconfirmedItem) {
  char tmpl[] = "/tmp/velmar-rst-ckpt-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string file = dir + "/ckpt";
  rc::RestoreCheckpoint c(file, 1, rc::kDefaultContainersBetweenSaves, CheckpointMode::BlockLevel);
  rc::RestoreIdentity id{{"/r"}, "snap-1", std::nullopt, false};
  c.start_checkpoint(ctx_, id);
  std::vector<RstObj> files;
  std::vector<::ObjCtx*> handles;
  for (int i = 0; i < 4; ++i) {
    const std::string p = "/r/f" + std::to_string(i);
    const std::string page = i < 2 ? "c1" : "c2";
    auto h = RstObj::new_(ctx_, std::nullopt, rt::obj_info(p, "VMDK"), c);
    h.obj_ctx->info().add_ckpt_page_info(page, "/r");
    h.obj_ctx->checkpoint_object_new_object(page, "/r");
    h.obj_ctx->pre_block(0, page, "/r");
    put(h.blk_tx, BlockItem(data_block(p, 0, 4096, 1)));
    close_all(h);
    handles.push_back(new ::ObjCtx{h.obj_ctx});
    files.push_back(std::move(h));
  }
  // f0 and f2 finished, f1 and f3 written but not finished.
  for (int i : {0, 2, 1}) write_block(handles[i], next_blk(handles[i]));
  done(handles[0], false);
  done(handles[2], false);
  write_block(handles[3], next_blk(handles[3]));
  // Saves run behind the marks: wait for one that holds f0's end and f1's block.
  infra::testing::eventually([&] {
    auto got = rc::RestoreCheckpoint::retrieve(file, id);
    if (!got) return false;
    auto old = rc::OldCheckpoint::new_(got->ccookie, got->resume_path, got->done_items, got->inflight_folders);
    return old.contains("/r", "c1", "/r/f0", rc::kKeyFile, 0) && old.contains("/r", "c1", "/r/f1", rc::kKeyBlock, 0);
  });
  auto got = rc::RestoreCheckpoint::retrieve(file, id);
  ASSERT_TRUE(got) << got.error().debug();
  auto old = rc::OldCheckpoint::new_(got->ccookie, got->resume_path, got->done_items, got->inflight_folders);
  EXPECT_EQ(old.get_checkpoint().cookie, "c1");
  EXPECT_TRUE(old.contains("/r", "c1", "/r/f0", rc::kKeyFile, 0));   // not written again
  EXPECT_TRUE(old.contains("/r", "c1", "/r/f1", rc::kKeyBlock, 0));  // its block is kept
  EXPECT_FALSE(old.contains("/r", "c1", "/r/f1", rc::kKeyFile, 0));  // but the file is resumed
  EXPECT_TRUE(old.is_file_inflight("/r/f1"));
  EXPECT_FALSE(old.contains("/r", "c2", "/r/f2", rc::kKeyFile, 0));  // a later page is listed again
  for (auto* h : {handles[1], handles[3]}) done(h, false);
  files.clear();
  block_on(ctx_->runtime(), c.end());  // the task deletes the file and stops
  infra::testing::eventually([&] { return !std::filesystem::exists(file); });
  EXPECT_FALSE(std::filesystem::exists(file));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// FreeBlockMem gives back what the engine charged for the block it lent, whatever length the
// service names; a buffer it never lent gives back nothing.
TEST_F(RestoreCommands, FreeBlockMemReturnsTheCharge) {
  auto c = ckpt(CheckpointMode::BlockLevel);
  const std::string f = "/r/f";
  std::optional<RstObj> held(listed(f, "VMDK", c));
  auto& h = *held;
  for (uint64_t off : {0u, 4096u, 8192u}) {
    h.obj_ctx->pre_block(off, "c1", "/lead");
    put(h.blk_tx, BlockItem(data_block(f, off, 4096, 7)));
  }
  close_all(h);
  auto* o = new ::ObjCtx{h.obj_ctx};
  auto a = next_blk(o), b = next_blk(o), z = next_blk(o);
  EXPECT_EQ(rt::reserved(*ctx_), start_reserved_ + 3 * 4096);
  // A wrong length releases the charge, no more.
  const uint64_t a_off = a.binfo_ptr->offset;
  confirm(o, a.binfo_ptr, false);
  give_back(o, a.buf, 1, a_off, "Block");
  EXPECT_EQ(rt::reserved(*ctx_), start_reserved_ + 2 * 4096);
  // An empty buffer at a lent offset releases nothing; the real buffer still does.
  const uint64_t b_off = b.binfo_ptr->offset;
  confirm(o, b.binfo_ptr, false);
  give_back(o, Buffer{nullptr, 0, 0, 1}, 4096, b_off, "Block");
  EXPECT_EQ(rt::reserved(*ctx_), start_reserved_ + 2 * 4096);
  give_back(o, b.buf, 4096, b_off, "Block");
  EXPECT_EQ(rt::reserved(*ctx_), start_reserved_ + 4096);
  // The handle going away gives back a block the service never returned.
  confirm(o, z.binfo_ptr, false);
  csyncer::buffer_free(z.buf);
  done(o, false);
  held.reset();
  EXPECT_EQ(rt::reserved(*ctx_), start_reserved_);
}

// The engine's own buffer given back is kept for the next decoded block; one whose shape is
// not the one lent is freed with the command, as any other.
TEST_F(RestoreCommands, FreeBlockMemKeepsTheEnginesOwnBufferForReuse) {
  auto c = ckpt(CheckpointMode::BlockLevel);
  const std::string f = "/r/g";
  const uint64_t n = 12288;
  std::optional<RstObj> held(listed(f, "VMDK", c));
  auto& h = *held;
  for (uint64_t off : {uint64_t{0}, n}) {
    h.obj_ctx->pre_block(off, "c1", "/lead");
    put(h.blk_tx, BlockItem(data_block(f, off, n, 5)));
  }
  close_all(h);
  auto* o = new ::ObjCtx{h.obj_ctx};
  auto a = next_blk(o), b = next_blk(o);
  while (ctx_->allocator().take_spare(n, 1)) {
  }
  confirm(o, a.binfo_ptr, false);
  const uint8_t* a_ptr = a.buf.ptr;
  give_back(o, a.buf, n, 0, "Block");
  auto kept = ctx_->allocator().take_spare(n, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data(), a_ptr);
  Buffer odd = b.buf;
  odd.cap += 1;
  confirm(o, b.binfo_ptr, false);
  give_back(o, odd, n, n, "Block");
  EXPECT_FALSE(ctx_->allocator().take_spare(n, 1));
  EXPECT_EQ(rt::reserved(*ctx_), start_reserved_);
  done(o, false);
  held.reset();
}

// A tree walked by eight threads: everything is handed out once, every error answered once,
// and the allocator ends where it started.
TEST_F(RestoreCommands, ScriptedTreeFromEightThreads) {
  auto c = ckpt(CheckpointMode::BlockLevel);
  std::optional<RstObj> held_root(RstObj::dummy_folder(ctx_, "", c));
  auto& root = *held_root;
  std::vector<RstObj> keep;
  auto child = [&](RstObj& parent, RstObj h) {
    put(parent.obj_tx, ObjItem(h.obj_ctx));
    keep.push_back(std::move(h));
    return keep.size() - 1;
  };
  std::set<std::string> expect_items;
  // /r with 40 files of three blocks ("Bag", "Zero", "Sparse") and two attributes each, an
  // empty folder, a file without blocks, a file whose attribute listing failed, and a container.
  auto r = child(root, listed("/r", "Folder", c));
  expect_items.insert("obj:/r");
  for (int i = 0; i < 40; ++i) {
    const std::string p = "/r/f" + std::to_string(i);
    auto fi = child(keep[r], listed(p, "VMDK", c));
    auto& fh = keep[fi];
    for (uint64_t off : {0u, 65536u, 131072u}) fh.obj_ctx->pre_block(off, "c1", "/lead");
    put(fh.blk_tx, BlockItem(data_block(p, 0, 65536, uint8_t(i), "Bag")));
    put(fh.blk_tx, BlockItem(special(p, 65536, 65536, "Zero")));
    put(fh.blk_tx, BlockItem(special(p, 131072, 65536, "Sparse")));
    fh.obj_ctx->new_attribute(fh.attr_tx, AttrItem(qnspec::restore_spec::AttrBlock{{1, 2}, "a1"}));
    fh.obj_ctx->new_attribute(fh.attr_tx, AttrItem(qnspec::restore_spec::AttrBlock{{3}, "a2"}));
    close_all(fh);
    expect_items.insert("obj:" + p);
    for (auto t : {"Block@0", "Zero@65536", "Sparse@131072"}) expect_items.insert("blk:" + p + ":" + t);
    expect_items.insert("attr:" + p + ":a1");
    expect_items.insert("attr:" + p + ":a2");
  }
  auto e = child(keep[r], listed("/r/empty", "Folder", c));
  close_all(keep[e]);
  expect_items.insert("obj:/r/empty");
  auto n = child(keep[r], listed("/r/noblocks", "VMDK", c));
  close_all(keep[n]);
  expect_items.insert("obj:/r/noblocks");
  auto ae = child(keep[r], listed("/r/attrerr", "VMDK", c));
  keep[ae].obj_ctx->new_attribute(keep[ae].attr_tx, AttrItem(infra::unexpected(err("attr listing failed"))));
  close_all(keep[ae]);
  expect_items.insert("obj:/r/attrerr");
  // The container: one good component with two blocks and an attribute, one with a listing
  // error, one with a runtime error, one without blocks.
  auto ci = child(keep[r], listed("/r/c", "Container", c));
  auto& ch = keep[ci];
  std::vector<ComponentData> comps(4);
  comps[0].name = "good";
  comps[0].chunks.emplace(2);
  comps[0].attrs.emplace(1);
  (*comps[0].attrs)[0].attr_id = "ca";
  comps[1].name = "listerr";
  comps[1].error = err("component listing failed");
  comps[2].name = "rterr";
  comps[2].chunks.emplace(1);
  comps[3].name = "noblocks";
  ch.obj_ctx->init_component_blocks(comps);
  ch.obj_ctx->set_components(comps);
  ch.obj_ctx->close_component_with_error("rterr", err("component download failed"));
  for (uint64_t off : {0u, 4096u})
    ASSERT_TRUE(block_on(ctx_->runtime(), ch.obj_ctx->component_store("good")->send_block(
                                               rt::component_block(*ctx_, "/r/c", "good", off))));
  close_all(ch);
  expect_items.insert("obj:/r/c");
  for (auto t : {"comp:good", "comp:listerr", "comp:rterr", "comp:noblocks", "cblk:good@0", "cblk:good@4096",
                 "cattr:good:ca"})
    expect_items.insert(t);
  close_all(keep[r]);
  close_all(root);

  std::mutex mu;
  std::multiset<std::string> seen;
  std::multiset<std::string> errors;
  std::deque<::ObjCtx*> work{new ::ObjCtx{root.obj_ctx}};
  int busy = 0;
  std::condition_variable cv;
  auto record = [&](std::multiset<std::string>& into, std::string s) {
    std::lock_guard lk(mu);
    into.insert(std::move(s));
  };
  auto walk = [&](::ObjCtx* o) {
    auto* oc = static_cast<ObjContext*>(o->ref.get());
    const std::string path = oc->path();
    for (;;) {
      auto v = next_obj(o);
      if (v.err_ptr) {
        record(errors, "obj:" + path);
        release(v);
        continue;
      }
      if (!v.obj_ptr) break;
      record(seen, "obj:" + text_of(v.oinfo_ptr->path));
      csyncer::buffer_free(v.oinfo_ptr->path);
      csyncer::qn_obj_stat_free(v.oinfo_ptr->qn_obj_stat);
      csyncer::err_obj_free(v.oinfo_ptr->err_obj);
      delete v.oinfo_ptr;
      std::lock_guard lk(mu);
      work.push_back(v.obj_ptr);
      cv.notify_one();
    }
    for (;;) {
      auto v = next_blk(o);
      if (v.err_ptr) {
        record(errors, "blk:" + path);
        release(v);
        continue;
      }
      if (!v.binfo_ptr) break;
      record(seen, "blk:" + path + ":" + text_of(v.binfo_ptr->block_type) + "@" + std::to_string(v.binfo_ptr->offset));
      write_block(o, v);
    }
    for (;;) {
      auto v = next_attr(o);
      if (v.err_ptr) {
        record(errors, "attr:" + path);
        release(v);
        continue;
      }
      if (!v.attrinfo_ptr) break;
      record(seen, "attr:" + path + ":" + text_of(v.attrinfo_ptr->attr_id));
      EXPECT_EQ(text_of(v.attrinfo_ptr->path), path);
      done_attribute(v.attrinfo_ptr);
    }
    for (;;) {
      auto v = next_comp(o);
      if (v.err_ptr) {
        record(errors, "comp:" + path);
        release(v);
        continue;
      }
      if (!v.component_ptr) break;
      const std::string name = text_of(v.cinfo_ptr->component_id);
      record(seen, "comp:" + name);
      free_component_info(v.cinfo_ptr);
      auto* k = v.component_ptr;
      for (;;) {
        auto b = comp_blk(k);
        if (b.err_ptr) {
          record(errors, "cblk:" + name);
          release(b);
          continue;
        }
        if (!b.binfo_ptr) break;
        record(seen, "cblk:" + name + "@" + std::to_string(b.binfo_ptr->offset));
        const uint64_t len = b.binfo_ptr->len, off = b.binfo_ptr->offset;
        auto id = rsp_->id();
        checkpoint_component_block(id, d_, b.binfo_ptr, k, false);
        (void)rsp_->wait(id);
        id = rsp_->id();
        free_component_block_mem(id, d_, b.buf, len, off, "Block", k);
        (void)rsp_->wait(id);
      }
      for (;;) {
        auto a = comp_attr(k);
        if (a.err_ptr) {
          record(errors, "cattr:" + name);
          release(a);
          continue;
        }
        if (!a.attrinfo_ptr) break;
        record(seen, "cattr:" + name + ":" + text_of(a.attrinfo_ptr->attr_id));
        EXPECT_EQ(text_of(a.attrinfo_ptr->path), "");
        done_attribute(a.attrinfo_ptr);
      }
      free_component_handle(k);
    }
    auto id = rsp_->id();
    folder_init_done(id, d_, o);
    (void)rsp_->wait(id);
    done(o, false);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (;;) {
        ::ObjCtx* o = nullptr;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return !work.empty() || busy == 0; });
          if (work.empty()) {
            cv.notify_all();
            return;
          }
          o = work.front();
          work.pop_front();
          ++busy;
        }
        walk(o);
        std::lock_guard lk(mu);
        --busy;
        cv.notify_all();
      }
    });
  for (auto& t : threads) t.join();

  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expect_items);
  EXPECT_EQ(seen.size(), expect_items.size()) << "something was handed out twice";
  EXPECT_EQ(errors, (std::multiset<std::string>{"attr:/r/attrerr", "cblk:listerr", "cattr:listerr", "cblk:rterr",
                                                 "cattr:rterr"}));
  // Confirmed: every file with its blocks, the folders; not the file whose attribute failed,
  // nor the container whose components failed.
  auto keys = done_keys(c);
  EXPECT_TRUE(keys.contains("File:/r/f7@0"));
  EXPECT_TRUE(keys.contains("Block:/r/f7@131072"));
  EXPECT_TRUE(keys.contains("Folder:/r/empty"));
  EXPECT_FALSE(keys.contains("File:/r/attrerr@0"));
  EXPECT_EQ(ctx_->stats().restore_done_file_as_error.load(), 2u);  // /r/attrerr and /r/c
  keep.clear();
  held_root.reset();
  EXPECT_EQ(rt::reserved(*ctx_), start_reserved_);
}

}  // namespace

// A command that finds nothing ready leaves the submitting thread and is answered when its
// item comes; a shutdown meanwhile waits for that answer before the queue closes.
TEST_F(RestoreCommands, WaitingCommandIsAnsweredWhenItsItemComes) {
  auto c = ckpt(CheckpointMode::BlockLevel);
  auto root = RstObj::dummy_folder(ctx_, "", c);
  auto* folder = new ObjCtx{root.obj_ctx};
  auto child = listed("/lead/a", "File64K", c);

  const uint64_t first = rsp_->id();
  get_next_obj(first, d_, folder);
  EXPECT_FALSE(rsp_->has(first)) << "nothing was listed yet";
  put(root.obj_tx, ObjItem(child.obj_ctx));
  Value v = rsp_->wait(first);
  ASSERT_NE(v.obj_ptr, nullptr);
  EXPECT_EQ(text_of(v.oinfo_ptr->path), "/lead/a");
  csyncer::buffer_free(v.oinfo_ptr->path);
  csyncer::qn_obj_stat_free(v.oinfo_ptr->qn_obj_stat);
  csyncer::err_obj_free(v.oinfo_ptr->err_obj);
  delete v.oinfo_ptr;
  close_all(child);
  done(v.obj_ptr, false);

  const uint64_t second = rsp_->id();
  get_next_obj(second, d_, folder);
  shutdown_dispatcher(d_);
  EXPECT_FALSE(rsp_->has(second));
  close(root.obj_tx);  // the listing ends: the waiting command answers "no more"
  Value end = rsp_->wait(second);
  EXPECT_EQ(end.obj_ptr, nullptr);
  EXPECT_EQ(end.err_ptr, nullptr);
  delete folder;
}
