// A backup's data commands through the header, answered by their handlers: data buffers,
// files, blobs, containers, folders, links and deletions. The session is a real one over
// the loopback stages (scripted per case) with real per-file SQLite caches in a
// temporary folder; the caller side runs 10 request and 10 response threads as the
// service does. Every case ends with the session's count of open work where it began
// and the memory limit whole.

// GCC 12 sees the scripted answers' optional errors as maybe-uninitialized in the tables.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <velmar.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "c_records.h"
#include "engtest/forwarding_hcm.h"
#include "engtest/header_driver.h"
#include "hc/nonehc/nonehc.h"
#include "infra/test_util.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/bkp/hcutils.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engtest::LoopbackAnswer;
using syncer::bkp::backup::BackupInner;
using syncer::error::Error;
using Tag = syncer::error::ErrorKind::Tag;
using infra::testing::eventually;

int64_t code(Tag t) { return Error(t).errcode(); }
constexpr int64_t kUnknown = 100001;

using Driver = engtest::HeaderDriver;
using engtest::Outcome;
using engtest::outcome;

FileStatInput* stat(uint64_t size) { return new_file_stat(size, 1700000000, size, 0, 0, 0, alloc_buf(0)); }
HashMap_String__AttrValue* no_attrs() { return new_attribute_map(); }
HashMap_String__AttrValue* attrs_of(size_t len) {
  auto* m = new_attribute_map();
  Buffer b = alloc_buf(len);
  add_attribute_in_map(m, "big", b, "");
  return m;
}

// A manager whose opens fail as scripted, then open real SQLite caches.
class FlakyOpen : public engtest::ForwardingHcm {
 public:
  FlakyOpen(hc::SharedManager real, int fails, bool rebuild_worthy)
      : ForwardingHcm(std::move(real)), fails_(fails), rebuild_worthy_(rebuild_worthy) {}
  hc::Async<std::unique_ptr<hc::HCache>> open(std::string path) override {
    if (opens.fetch_add(1) < fails_) {
      if (rebuild_worthy_)
        co_return infra::unexpected(hc::error::Error(
            hc::error::ErrorKind::sqlite(hc::error::SqliteErr::failure(11, "database disk image is malformed"))));
      co_return infra::unexpected(hc::error::Error(hc::error::ErrorKind::unknown("no room")));
    }
    co_return co_await inner_->open(std::move(path));
  }
  // The interface's own creation: through the scripted open.
  hc::Async<std::unique_ptr<hc::HCache>> create(std::string path) override { return HCManager::create(std::move(path)); }
  hc::Async<infra::Unit> remove_hcache(std::vector<std::string> paths) override {
    removes.fetch_add(1);
    return inner_->remove_hcache(std::move(paths));
  }

  std::atomic<int> opens{0}, removes{0};

 private:
  int fails_;
  bool rebuild_worthy_;
};

struct RigOptions {
  uint64_t mem_limit_mib = 0;
  uint64_t buffer_alignment = 1;
  bool hcm = true;  // set the session's manager (real SQLite caches)
  std::function<void(qnspec::cset::GetSyncConfigRsp&)> config;
};

RigOptions rig(uint64_t mem_limit_mib, uint64_t buffer_alignment = 1) {
  RigOptions o;
  o.mem_limit_mib = mem_limit_mib;
  o.buffer_alignment = buffer_alignment;
  return o;
}
RigOptions no_hcm() {
  RigOptions o;
  o.hcm = false;
  return o;
}
RigOptions with_config(std::function<void(qnspec::cset::GetSyncConfigRsp&)> f) {
  RigOptions o;
  o.config = std::move(f);
  return o;
}

class DataHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmar-data-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (s_) finish();
    fs::remove_all(dir_);
  }

  void open(RigOptions o = {}) {
    bkptest::Options bo;
    bo.mem_limit_mib = o.mem_limit_mib;
    bo.buffer_alignment = o.buffer_alignment;
    bo.config = o.config;
    s_ = bkptest::make_session(bo);
    s_->script = script_;
    s_->start_pipeline();
    s_->ctx->set_snapshot_id("snap-1");
    inner_ = std::make_shared<BackupInner>(s_->ctx, *s_->pipe, s_->backup_wg,
                                           std::make_shared<infra::sync::OnceCell<hc::SharedManager>>());
    // A corrupt per-file cache is rebuilt from an empty listing.
    inner_->set_file_rebuild_lister([](auto, auto, auto, auto) -> boost::asio::awaitable<void> { co_return; });
    if (o.hcm) {
      ASSERT_TRUE(inner_->set_hc_manager(sqlite_manager()).has_value());
    }
    bkp_ = new Backup{inner_};
    ASSERT_EQ(new_dispatcher(2, 2, 200, &d_, 1, "backup"), 0);
    drv_ = std::make_unique<Driver>(d_);
  }
  hc::SharedManager sqlite_manager() {
    auto m = syncer::bkp::hcutils::create_hc_manager(s_->ctx->runtime(), syncer::HCacheType::sqlite(dir_.string()), 2,
                                                     *s_->ctx);
    EXPECT_TRUE(m.has_value());
    return m ? *m : nullptr;
  }
  // Every case ends with no open work and the whole memory limit free.
  void finish() {
    EXPECT_EQ(inner_->outstanding_files().get_count(), 0);
    const uint64_t limit = s_->ctx->allocator().limit();
    eventually([&] { return s_->ctx->allocator().available_permits() == limit; });
    drv_.reset();
    close_dispatcher(d_);
    s_->shutdown();
    close_backup(bkp_);
    inner_.reset();
    s_.reset();
  }

  Value call(std::function<void(uint64_t)> f) { return drv_->call(std::move(f)); }
  Outcome run(std::function<void(uint64_t)> f) {
    Value v = call(std::move(f));
    return outcome(v);
  }
  BackupFile* start(const std::string& path, const char* method = "File64K") {
    Value v = call([&](uint64_t r) { start_file(r, d_, bkp_, path.c_str(), stat(0), method); });
    auto o = outcome(v);
    EXPECT_EQ(o.code, 0) << o.text;
    return v.file_ptr;
  }
  Outcome commit(BackupFile* f, uint64_t size = 0) {
    return run([&](uint64_t r) { commit_file(r, d_, f, stat(size)); });
  }
  Outcome close(BackupFile* f) {
    return run([&](uint64_t r) { close_backup_file(r, d_, f); });
  }
  Buffer alloc(uint32_t size) {
    Value v = call([&](uint64_t r) { alloc_mem(r, d_, bkp_, size); });
    auto o = outcome(v);
    EXPECT_EQ(o.code, 0) << o.text;
    return v.buf;
  }
  uint64_t folder_count() const { return s_->ctx->stats().folder_count.load(); }

  fs::path dir_;
  std::shared_ptr<engtest::LoopbackScript> script_ = std::make_shared<engtest::LoopbackScript>();
  std::unique_ptr<bkptest::Session> s_;
  std::shared_ptr<BackupInner> inner_;
  Backup* bkp_ = nullptr;
  ::Dispatcher* d_ = nullptr;
  std::unique_ptr<Driver> drv_;
};

// ---------------------------------------------------------------- buffers

// 64 MiB gives 42 MiB usable: two half-limit buffers at once, a third waits for a free,
// and a waiting one ends with the abort.
TEST_F(DataHandlers, BuffersWaitForTheLimitAndEndWithTheAbort) {
  infra::testing::LogCapture log("debug");
  open(rig(64));
  const uint64_t limit = s_->ctx->allocator().limit();
  ASSERT_EQ(limit, 42u << 20);
  const auto half = static_cast<uint32_t>(limit / 2);
  Buffer a = alloc(half);
  Buffer b = alloc(half);
  EXPECT_EQ(a.len, half);
  EXPECT_EQ(a.cap, half);
  EXPECT_EQ(a.ptr[0] | a.ptr[half - 1], 0);
  auto third = drv_->submit([&](uint64_t r) { alloc_mem(r, d_, bkp_, half); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  free_mem(bkp_, a);
  ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
  Value c = third.get();
  EXPECT_EQ(outcome(c).code, 0);
  // The third's elapsed time includes its wait. It counts from when its handler ran, which
  // a loaded machine can put well after the submit, so only part of the 300 ms is certain.
  bool waited = false;
  for (const auto& l : log.lines())
    if (l.find("Successful.") != std::string::npos && l.find("elapsed=") != std::string::npos) {
      auto ms = std::stoull(l.substr(l.find("elapsed=") + 8));
      waited = waited || ms >= 100;
    }
  EXPECT_TRUE(waited);

  auto fourth = drv_->submit([&](uint64_t r) { alloc_mem(r, d_, bkp_, half); });
  EXPECT_EQ(fourth.wait_for(200ms), std::future_status::timeout);
  s_->ctx->set_job_aborted();
  ASSERT_EQ(fourth.wait_for(30s), std::future_status::ready);
  Value w = fourth.get();
  EXPECT_EQ(outcome(w).code, code(Tag::JobAborted));
  EXPECT_EQ(s_->ctx->allocator().available_permits(), 0u);
  free_mem(bkp_, b);
  free_mem(bkp_, c.buf);
}

TEST_F(DataHandlers, BufferEdges) {
  struct Case {
    const char* what;
    RigOptions rig;
    std::vector<uint32_t> sizes;  // held at once
    int64_t code;
    std::string text;
  };
  const Case cases[] = {
      {"size 0: nothing charged", rig(64, 4096), {0}, 0, ""},
      {"limit 0: never waits", rig(0), {8 << 20, 8 << 20, 8 << 20}, 0, ""},
      {"aligned buffers", rig(64, 4096), {65536, 65536}, 0, ""},
      {"size and alignment that make no allocation",
       rig(64, 3),
       {4096},
       code(Tag::Infra),
       "Memory Allocation Failed. Error invalid parameters to Layout::from_size_align"},
      {"larger than the whole limit", rig(2), {(1 << 20) + 1}, code(Tag::BlockSizeOverMemoryLimit), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.rig);
    const uint64_t before = s_->ctx->allocator().available_permits();
    std::vector<Buffer> held;
    for (uint32_t n : c.sizes) {
      Value v = call([&](uint64_t r) { alloc_mem(r, d_, bkp_, n); });
      auto o = outcome(v);
      EXPECT_EQ(o.code, c.code) << o.text;
      if (!c.text.empty()) {
        EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
      }
      if (o.code != 0) continue;
      EXPECT_EQ(v.buf.len, n);
      if (n == 0) {
        EXPECT_EQ(v.buf.ptr, nullptr);
        EXPECT_EQ(v.buf.cap, 0u);
        EXPECT_EQ(v.buf.alignment, 1u);
      } else {
        EXPECT_EQ(v.buf.alignment, c.rig.buffer_alignment);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v.buf.ptr) % c.rig.buffer_alignment, 0u);
      }
      held.push_back(v.buf);
    }
    if (c.code != 0) {
      EXPECT_EQ(s_->ctx->allocator().available_permits(), before);
    }
    for (auto& b : held) free_mem(bkp_, b);
    finish();
  }
}

// ---------------------------------------------------------------- files

TEST_F(DataHandlers, StartFileBeforeTheHashCacheIsSetUp) {
  open(no_hcm());
  auto o = run([&](uint64_t r) { start_file(r, d_, bkp_, "a/b", stat(0), "File64K"); });
  EXPECT_EQ(o.code, code(Tag::HCacheNotInitialized));
  EXPECT_EQ(inner_->outstanding_files().get_count(), 0);
}

TEST_F(DataHandlers, CorruptCacheIsRebuiltOnce) {
  struct Case {
    const char* what;
    int fails;
    bool rebuild_worthy;
    int64_t code;
    int opens, removes;
  };
  const Case cases[] = {
      {"one rebuild", 1, true, 0, 2, 1},
      {"the second open fails too", 2, true, code(Tag::HCacheCorrupted), 2, 1},
      {"no rebuild for a plain error", 1, false, code(Tag::HashCache), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(no_hcm());
    auto flaky = std::make_shared<FlakyOpen>(sqlite_manager(), c.fails, c.rebuild_worthy);
    ASSERT_TRUE(inner_->set_hc_manager(flaky).has_value());
    Value v = call([&](uint64_t r) { start_file(r, d_, bkp_, "r/file", stat(0), "File64K"); });
    EXPECT_EQ(outcome(v).code, c.code);
    EXPECT_EQ(flaky->opens.load(), c.opens);
    EXPECT_EQ(flaky->removes.load(), c.removes);
    if (v.file_ptr) {
      EXPECT_EQ(inner_->outstanding_files().get_count(), 1);
      EXPECT_EQ(commit(v.file_ptr).code, 0);
      EXPECT_EQ(close(v.file_ptr).code, 0);
    }
    finish();
  }
}

TEST_F(DataHandlers, CommitAndCloseReleaseTheFileOnce) {
  const std::string kSetFailed = "Failed to set commit_done after file commit internally";
  struct Case {
    const char* what;
    LoopbackAnswer answer;
    bool close_first;
    int64_t code;
    std::string text;
  };
  const Case cases[] = {
      {"success, then close", LoopbackAnswer::ok(), false, 0, ""},
      {"error answer", LoopbackAnswer::fail(Error::unknown("service said no")), false, kUnknown, "service said no"},
      {"dropped reply", LoopbackAnswer::drop(), false, code(Tag::ReplyDropped), ""},
      {"commit after close", LoopbackAnswer::ok(), true, kUnknown, kSetFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script_->commit_answer = [a = c.answer](const std::string&) { return a; };
    open();
    BackupFile* f = start("c/file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(inner_->outstanding_files().get_count(), 1);
    Buffer data = alloc(65536);
    ErrInfo* w = file_write(d_, f, 0, data, false);
    EXPECT_EQ(w, nullptr);
    Outcome o;
    if (c.close_first) {
      auto keep = std::make_unique<BackupFile>(BackupFile{f->ref});  // the caller's copy closes
      EXPECT_EQ(close(f).code, 0);
      o = commit(keep.get(), 65536);
      keep.reset();
    } else {
      o = commit(f, 65536);
      EXPECT_EQ(close(f).code, 0);
    }
    EXPECT_EQ(o.code, c.code) << o.text;
    EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
    EXPECT_EQ(inner_->outstanding_files().get_count(), 0);
    finish();
  }
}

TEST_F(DataHandlers, CommitWithoutCookieStillReleasesTheFile) {
  open();
  auto made = syncer::bkp::file::FileInner::new_(std::make_shared<const std::string>("n/c"), s_->ctx, s_->backup_wg,
                                                 *s_->pipe, bkptest::args("File64K"), nullptr, s_->hcm);
  ASSERT_TRUE(made.has_value());
  s_->backup_wg.add();  // as a start does
  auto* f = new BackupFile{*made};
  auto o = commit(f);
  EXPECT_EQ(o.code, kUnknown);
  EXPECT_NE(o.text.find("Fatal error: could not get obj_cookie"), std::string::npos) << o.text;
  EXPECT_EQ(inner_->outstanding_files().get_count(), 0);
  EXPECT_EQ(close(f).code, 0);
  // The commit's failure stays on the file.
  EXPECT_TRUE((*made)->inner_error().has_value());
}

// A close that comes while the commit waits for the service leaves the file to the
// commit: the count drops once, after the commit's answer, and the commit succeeds.
TEST_F(DataHandlers, CloseDuringACommitWaitsForIt) {
  script_->commit_answer = [](const std::string&) { return LoopbackAnswer::delayed(400ms); };
  open();
  BackupFile* f = start("d/file");
  auto keep = std::make_unique<BackupFile>(BackupFile{f->ref});
  auto committing = drv_->submit([&](uint64_t r) { commit_file(r, d_, keep.get(), stat(0)); });
  eventually([&] { return script_->commits.load() == 1; });
  auto closing = drv_->submit([&](uint64_t r) { close_backup_file(r, d_, f); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(inner_->outstanding_files().get_count(), 1);
  Value cv = committing.get();
  EXPECT_EQ(outcome(cv).code, 0);
  Value kv = closing.get();
  EXPECT_EQ(outcome(kv).code, 0);
  EXPECT_EQ(inner_->outstanding_files().get_count(), 0);
  keep.reset();
}

TEST_F(DataHandlers, SpecialRunIsSplitByThePermits) {
  open(with_config([](auto& c) { c.concurrent_boundaries.special_chunk_count = 4; }));
  BackupFile* f = start("s/file");
  auto o = run([&](uint64_t r) { file_write_special(r, d_, f, new_special_block(0, 10 * 65536, "Zero")); });
  EXPECT_EQ(o.code, 0) << o.text;
  EXPECT_EQ(commit(f, 10 * 65536).code, 0);
  EXPECT_EQ(script_->specials(), (std::vector<uint64_t>(5, 2 * 65536)));
  auto bad = run([&](uint64_t r) { file_write_special(r, d_, f, new_special_block(0, 0, "Zero")); });
  EXPECT_EQ(bad.code, kUnknown);
  EXPECT_NE(bad.text.find("Size of special blocks must be multiple of blocksz"), std::string::npos);
  EXPECT_EQ(close(f).code, 0);
}

TEST_F(DataHandlers, BlobThresholdAndEmptyBlob) {
  open(no_hcm());
  // Over the threshold is refused before the missing manager is noticed.
  Buffer big = alloc(16'777'217);
  auto over = run(
      [&](uint64_t r) { backup_blob(r, d_, bkp_, "b/over", stat(16'777'217), big, no_attrs(), new_string_vec_map()); });
  EXPECT_EQ(over.code, kUnknown);
  EXPECT_NE(over.text.find("Blob size is greated than the threshold size."), std::string::npos) << over.text;
  ASSERT_TRUE(inner_->set_hc_manager(s_->hcm).has_value());
  Buffer at = alloc(16'777'216);
  auto ok = run(
      [&](uint64_t r) { backup_blob(r, d_, bkp_, "b/at", stat(16'777'216), at, no_attrs(), new_string_vec_map()); });
  EXPECT_EQ(ok.code, 0) << ok.text;
  EXPECT_EQ(script_->blob_bytes.load(), 16'777'216u);
  auto empty = run([&](uint64_t r) {
    backup_blob(r, d_, bkp_, "b/empty", stat(0), alloc_buf(0), no_attrs(), new_string_vec_map());
  });
  EXPECT_EQ(empty.code, 0) << empty.text;
  EXPECT_EQ(s_->hcm->removed(), std::vector<std::string>{"b/empty"});
  Buffer stray = alloc(10);
  auto zero_with_block =
      run([&](uint64_t r) { backup_blob(r, d_, bkp_, "b/zero", stat(0), stray, no_attrs(), new_string_vec_map()); });
  EXPECT_NE(zero_with_block.text.find("Blob size is 0 but block is not None"), std::string::npos);
  EXPECT_EQ(script_->blobs.load(), 2u);
}

// ---------------------------------------------------------------- containers

TEST_F(DataHandlers, ContainerKeepsOutOfTheSessionCacheAndCountsOnce) {
  infra::testing::LogCapture log("debug");
  open();
  BackupFile* other = start("k/other");
  Value v = call([&](uint64_t r) { start_container(r, d_, bkp_, "k/box"); });
  ASSERT_EQ(outcome(v).code, 0);
  ASSERT_NE(v.container_ptr, nullptr);
  auto box = std::dynamic_pointer_cast<syncer::bkp::container::ContainerInner>(v.container_ptr->ref);
  ASSERT_TRUE(box);
  EXPECT_NE(dynamic_cast<hc::nonehc::nomanager::NoHCManager*>(box->file()->hcm().get()), nullptr);
  EXPECT_EQ(inner_->outstanding_files().get_count(), 2);
  for (int i = 0; i < 2; ++i) {
    auto* st = new_container_stat();
    set_container_stat_filestat(st, stat(0));
    auto o = run([&](uint64_t r) { container_commit(r, d_, v.container_ptr, st); });
    EXPECT_EQ(o.code, 0) << o.text;
  }
  EXPECT_EQ(bkptest::count(log.lines(), "commit_done already set"), 1u);
  EXPECT_EQ(inner_->outstanding_files().get_count(), 1);
  EXPECT_EQ(run([&](uint64_t r) { close_container(r, d_, v.container_ptr); }).code, 0);
  EXPECT_EQ(inner_->outstanding_files().get_count(), 1);
  free_container(v.container_ptr);
  EXPECT_EQ(commit(other).code, 0);
  EXPECT_EQ(close(other).code, 0);
}

// ---------------------------------------------------------------- folders, links, deletions

struct Row {
  const char* what;
  LoopbackAnswer folder, link;
  int64_t code;
  std::string text;
};

TEST_F(DataHandlers, PlainFolderAnswers) {
  const Row rows[] = {
      {"committed", LoopbackAnswer::ok(), {}, 0, ""},
      {"slow answer", LoopbackAnswer::delayed(50ms), {}, 0, ""},
      {"commit error", LoopbackAnswer::fail(Error::unknown("no folder")), {}, kUnknown, "no folder"},
      {"reply dropped", LoopbackAnswer::drop(), {}, code(Tag::ReplyDropped), "channel closed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    script_->commit_answer = [a = r.folder](const std::string&) { return a; };
    open();
    auto o = run([&](uint64_t q) { create_folder(q, d_, bkp_, "f/dir", stat(0), no_attrs(), false); });
    EXPECT_EQ(o.code, r.code) << o.text;
    EXPECT_NE(o.text.find(r.text), std::string::npos) << o.text;
    EXPECT_EQ(folder_count(), r.code == 0 ? 1u : 0u);
    finish();
  }
}

TEST_F(DataHandlers, FolderWithLinkAnswers) {
  const Row rows[] = {
      {"both committed", LoopbackAnswer::ok(), LoopbackAnswer::ok(), 0, ""},
      {"folder fails", LoopbackAnswer::fail(Error::unknown("folder no")), LoopbackAnswer::ok(), kUnknown, "folder no"},
      {"folder dropped", LoopbackAnswer::drop(), LoopbackAnswer::ok(), code(Tag::ReplyDropped), ""},
      {"link fails", LoopbackAnswer::ok(), LoopbackAnswer::fail(Error::unknown("link no")), kUnknown, "link no"},
      {"link dropped", LoopbackAnswer::ok(), LoopbackAnswer::drop(), code(Tag::ReplyDropped), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    script_->commit_answer = [f = r.folder, l = r.link](const std::string& p) { return p == "p/dir" ? f : l; };
    open();
    auto o = run([&](uint64_t q) {
      create_folder_with_symlink(q, d_, bkp_, "p/dir", stat(0), no_attrs(), "p/link", "t", stat(0), no_attrs());
    });
    EXPECT_EQ(o.code, r.code) << o.text;
    EXPECT_NE(o.text.find(r.text), std::string::npos) << o.text;
    EXPECT_EQ(folder_count(), r.code == 0 ? 1u : 0u);
    finish();
  }
}

TEST_F(DataHandlers, SingleDeletionAnswers) {
  using Fn = std::function<void(uint64_t, ::Dispatcher*, Backup*)>;
  const std::pair<const char*, Fn> kinds[] = {
      {"file",
       [](uint64_t q, ::Dispatcher* d, Backup* b) { delete_file(q, d, b, "x/e", 1, 2, 3, "File64K", no_attrs()); }},
      {"folder", [](uint64_t q, ::Dispatcher* d, Backup* b) { delete_folder(q, d, b, "x/e", 1, 2, 3, no_attrs()); }},
      {"symlink", [](uint64_t q, ::Dispatcher* d, Backup* b) { delete_symlink(q, d, b, "x/e", 1, 2, 3, no_attrs()); }},
  };
  const std::map<std::string, std::string> refused_text = {{"file", "Delete file failed for path."},
                                                           {"folder", "Delete folder failed for path."},
                                                           {"symlink", "Delete symlink failed."}};
  const Row rows[] = {
      {"deleted", LoopbackAnswer::ok(), {}, 0, ""},
      {"refused", LoopbackAnswer::refused(), {}, code(Tag::QuennarResponseError), "QuennarResponseError Error "},
      {"commit error", LoopbackAnswer::fail(Error::unknown("gone wrong")), {}, kUnknown, "gone wrong"},
      {"reply dropped", LoopbackAnswer::drop(), {}, code(Tag::ReplyDropped), "channel closed"},
  };
  for (const auto& [kind, fn] : kinds) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(kind) + ": " + r.what);
      script_->commit_answer = [a = r.folder](const std::string&) { return a; };
      open();
      auto o = run([&](uint64_t q) { fn(q, d_, bkp_); });
      EXPECT_EQ(o.code, r.code) << o.text;
      EXPECT_NE(o.text.find(r.text), std::string::npos) << o.text;
      if (r.folder.kind == LoopbackAnswer::Refused) {
        EXPECT_NE(o.text.find(refused_text.at(kind)), std::string::npos) << o.text;
      }
      finish();
    }
  }
}

TEST_F(DataHandlers, PairDeletionAnswers) {
  const Row rows[] = {
      {"both deleted", LoopbackAnswer::ok(), LoopbackAnswer::ok(), 0, ""},
      {"both refused: the folder is reported", LoopbackAnswer::refused(), LoopbackAnswer::refused(),
       code(Tag::QuennarResponseError), "Delete folder failed."},
      {"link refused", LoopbackAnswer::ok(), LoopbackAnswer::refused(), code(Tag::QuennarResponseError),
       "Delete symlink failed."},
      {"folder error first", LoopbackAnswer::fail(Error::unknown("f err")),
       LoopbackAnswer::fail(Error::unknown("l err")), kUnknown, "f err"},
      {"link dropped", LoopbackAnswer::ok(), LoopbackAnswer::drop(), code(Tag::ReplyDropped), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    script_->commit_answer = [f = r.folder, l = r.link](const std::string& p) { return p == "q/dir" ? f : l; };
    open();
    auto o = run([&](uint64_t q) {
      delete_folder_with_symlink(q, d_, bkp_, "q/dir", 1, 2, 3, no_attrs(), "q/link", 4, 5, 6, no_attrs());
    });
    EXPECT_EQ(o.code, r.code) << o.text;
    EXPECT_NE(o.text.find(r.text), std::string::npos) << o.text;
    finish();
  }
}

// The link target travels as raw bytes; deletion stats carry zeros and the previous
// values; a file deletion takes the hash-cache delete queue whatever its sync method.
TEST_F(DataHandlers, WhatReachesTheCommitStage) {
  std::mutex mu;
  std::vector<std::pair<std::string, syncer::bkp::FileStat>> deletes, commits;
  std::optional<std::string> target;
  script_->on_commit = [&](const syncer::bkp::batch::commit::CommitFile& cf) {
    std::lock_guard lk(mu);
    commits.emplace_back(cf.file->path(), cf.stat.value_or(syncer::bkp::FileStat{}));
    if (cf.target_path) target = cf.target_path;
  };
  script_->on_hc_delete = [&](const syncer::bkp::batch::hc_delete::DeleteFeedStruct& d) {
    std::lock_guard lk(mu);
    deletes.emplace_back(d.file->path(), d.stat);
  };
  open();
  const std::string raw_target = "to/\xff\xfe";
  EXPECT_EQ(run([&](uint64_t q) {
              create_folder_with_symlink(q, d_, bkp_, "w/dir", stat(0), no_attrs(), "w/link", raw_target.c_str(),
                                         stat(0), no_attrs());
            }).code,
            0);
  EXPECT_EQ(target, raw_target);
  EXPECT_EQ(run([&](uint64_t q) { delete_file(q, d_, bkp_, "w/gone", 11, 12, 13, "Folder", no_attrs()); }).code, 0);
  EXPECT_EQ(run([&](uint64_t q) { delete_folder(q, d_, bkp_, "w/old", 21, 22, 23, no_attrs()); }).code, 0);
  std::lock_guard lk(mu);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].first, "w/gone");
  syncer::bkp::FileStat want;
  want.prev_size = 11;
  want.prev_dusize = 12;
  want.prev_mtime = 13;
  EXPECT_EQ(deletes[0].second, want);
  ASSERT_EQ(commits.size(), 3u);  // folder, link, deleted folder
  EXPECT_EQ(commits[2].first, "w/old");
  want.prev_size = 21;
  want.prev_dusize = 22;
  want.prev_mtime = 23;
  EXPECT_EQ(commits[2].second, want);
}

TEST_F(DataHandlers, LargeAttributeOnADeletionQueuesNothing) {
  open();
  const auto limit = inner_->max_small_attr_size();
  auto o = run([&](uint64_t q) { delete_folder(q, d_, bkp_, "l/dir", 1, 2, 3, attrs_of(limit + 1)); });
  EXPECT_EQ(o.code, kUnknown);
  EXPECT_NE(o.text.find("Large attributes not allowed"), std::string::npos) << o.text;
  auto f = run([&](uint64_t q) { delete_file(q, d_, bkp_, "l/file", 1, 2, 3, "File64K", attrs_of(limit + 1)); });
  EXPECT_EQ(f.code, kUnknown);
  EXPECT_EQ(script_->commits.load(), 0u);
  EXPECT_EQ(script_->deletes.load(), 0u);
}

// A folder's large attribute travels before the folder's item; a fatal error already
// recorded fails the next folder before anything is queued or counted.
TEST_F(DataHandlers, FolderAttributesAndARecordedFatalError) {
  std::atomic<uint64_t> attrs_seen{0};
  script_->on_commit = [&](const syncer::bkp::batch::commit::CommitFile&) { attrs_seen = script_->large_attrs.load(); };
  open();
  const auto limit = inner_->max_small_attr_size();
  auto o = run([&](uint64_t q) { create_folder(q, d_, bkp_, "h/dir", stat(0), attrs_of(limit + 1), false); });
  EXPECT_EQ(o.code, 0) << o.text;
  EXPECT_EQ(attrs_seen.load(), 1u);
  s_->ctx->set_job_aborted();
  auto late = run([&](uint64_t q) { create_folder(q, d_, bkp_, "h/late", stat(0), no_attrs(), false); });
  EXPECT_EQ(late.code, code(Tag::JobAborted));
  EXPECT_EQ(script_->commits.load(), 1u);
  EXPECT_EQ(folder_count(), 1u);
  auto sized = run([&](uint64_t q) { create_folder(q, d_, bkp_, "h/sized", stat(1), no_attrs(), false); });
  EXPECT_NE(sized.text.find("Folder size is not 0."), std::string::npos) << sized.text;
}

// A snapshot commit waiting on the session's count waits for a folder still with the
// commit stage.
TEST_F(DataHandlers, CountWaiterWaitsForADelayedFolder) {
  script_->commit_answer = [](const std::string&) { return LoopbackAnswer::delayed(300ms); };
  open();
  auto folder = drv_->submit([&](uint64_t q) { create_folder(q, d_, bkp_, "g/dir", stat(0), no_attrs(), true); });
  eventually([&] { return inner_->outstanding_files().get_count() == 1; });
  auto wg = inner_->outstanding_files();
  auto waited = std::async(std::launch::async, [&] { s_->run(wg.wait()); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(folder.wait_for(100ms), std::future_status::timeout);
  Value v = folder.get();
  EXPECT_EQ(outcome(v).code, 0);
  EXPECT_EQ(waited.wait_for(30s), std::future_status::ready);
}

// ---------------------------------------------------------------- concurrency

TEST_F(DataHandlers, EightThreadsOnOneSession) {
  open(rig(16));
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const std::string path = "t" + std::to_string(t) + "/f" + std::to_string(i);
        Value sv = drv_->call([&](uint64_t r) { start_file(r, d_, bkp_, path.c_str(), stat(0), "File64K"); });
        if (outcome(sv).code != 0) {
          ++failures;
          continue;
        }
        Value bv = drv_->call([&](uint64_t r) { alloc_mem(r, d_, bkp_, 65536); });
        if (outcome(bv).code == 0) {
          if (ErrInfo* e = file_write(d_, sv.file_ptr, 0, bv.buf, false)) {
            free_err_info(e);
            ++failures;
          }
        }
        Value cv = drv_->call([&](uint64_t r) { commit_file(r, d_, sv.file_ptr, stat(65536)); });
        failures += outcome(cv).code != 0;
        Value kv = drv_->call([&](uint64_t r) { close_backup_file(r, d_, sv.file_ptr); });
        failures += outcome(kv).code != 0;
        Value dv =
            drv_->call([&](uint64_t r) { delete_file(r, d_, bkp_, path.c_str(), 1, 1, 1, "File64K", no_attrs()); });
        failures += outcome(dv).code != 0;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(script_->deletes.load(), 48u);
}

}  // namespace
