// File, folder, container and checksum exports and the session status calls,
// against fake engine objects: what each command carries, what each call consumes,
// what the records returned hold and how they are released.

#include <velmar.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "arg_objects.h"
#include "c_records.h"
#include "dispatcher.h"
#include "engtest/recording_handler.h"
#include "handler_seam.h"
#include "syncer/bkp/backup.h"
#include "syncer/bkp/container.h"
#include "syncer/bkp/file.h"
#include "syncer/checksum.h"

namespace {

using namespace syncer_ipc;
using ::testing::HasSubstr;
using Kind = syncer::observe::SyncerStat::Kind;
using syncer::error::Error;
using Unit = infra::Expected<infra::Unit, Error>;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

Buffer bytes(std::string_view s) { return csyncer::buffer_from_bytes(s); }

FileStatInput* stat(uint64_t size, std::string_view attr = "") {
  return new_file_stat(size + 1, -7, size, 3, -9, 2, attr.empty() ? alloc_buf(0) : bytes(attr));
}

HashMap_String__AttrValue* attrs(const char* id) {
  auto* m = new_attribute_map();
  add_attribute_in_map(m, id, bytes("v"), "");
  return m;
}

HashMap_String__Vec_u8* cksums() {
  auto* m = new_string_vec_map();
  uint8_t b[] = {9};
  add_vec_in_string_vec_map(m, "SHA-1", Buffer{b, 1, 0, 1});
  return m;
}

Error failure(std::string t) { return Error::unknown(t); }

class FakeSession : public syncer::bkp::backup::Backup {
 public:
  std::string get_sync_method(const std::string& path, syncer::bkp::FileStat st,
                              const std::optional<std::string>& prev, bool no_blob) override {
    std::lock_guard lk(mu);
    last_path = path;
    last_stat = std::move(st);
    last_prev = prev;
    return no_blob ? "File1M" : "FileBlob";
  }
  syncer::bkp::backup::Stats stats() const override { return stats_v; }
  syncer::bkp::backup::State state() const override { return {true, paused}; }
  infra::stats::CacheStatus cache_status() const override { return cache; }
  std::map<std::string, uint64_t> get_probe_deduped_sync_method_map() const override { return probe; }
  std::vector<std::string> get_inuse_nwinterfaces() const override { return ifs; }
  std::optional<qnconnector::NWInterface> get_data_network_interface() const override { return data_if; }
  std::optional<qnconnector::NWInterface> get_meta_network_interface() const override { return std::nullopt; }
  uint64_t max_small_attr_size() const override { return 4096; }
  void pause() override { paused = true; }
  void resume() override { paused = false; }
  void refresh_bwlimit(uint64_t b) override { bwlimit = b; }
  void free_mem(infra::mem::Buffer b) override {
    ++freed;
    infra::mem::Buffer::free(b);
  }
  void update_stat(syncer::observe::SyncerStat s) override {
    std::lock_guard lk(mu);
    counted[s.kind()] += s.amount();
  }
  Error report_error(Error e) override { return e; }

  uint64_t count(Kind k) {
    std::lock_guard lk(mu);
    return counted[k];
  }

  std::mutex mu;
  std::map<Kind, uint64_t> counted;
  std::string last_path;
  syncer::bkp::FileStat last_stat;
  std::optional<std::string> last_prev;
  syncer::bkp::backup::Stats stats_v;
  infra::stats::CacheStatus cache;
  std::map<std::string, uint64_t> probe;
  std::vector<std::string> ifs;
  std::optional<qnconnector::NWInterface> data_if;
  std::atomic<bool> paused{false};
  std::atomic<uint64_t> bwlimit{0};
  std::atomic<int> freed{0};
};

// Takes every buffer over and frees it; fails on request.
class FakeFile : public syncer::bkp::file::BackupFile {
 public:
  Unit write(uint64_t offset, infra::mem::Buffer buf, bool cloud_only) override {
    {
      std::lock_guard lk(mu);
      writes.push_back(std::to_string(offset) + ":" + std::string(reinterpret_cast<char*>(buf.ptr), buf.len) +
                       (cloud_only ? ":cloud" : ""));
    }
    infra::mem::Buffer::free(buf);
    if (fail) return infra::unexpected(failure("disk on fire"));
    return infra::Unit{};
  }
  Unit write_attributes(std::map<std::string, syncer::AttrValue> a) override {
    std::lock_guard lk(mu);
    for (auto& [k, _] : a) attr_ids.push_back(k);
    return infra::Unit{};
  }
  void update_stat(syncer::observe::SyncerStat s) override {
    std::lock_guard lk(mu);
    counted[s.kind()] += s.amount();
  }
  uint64_t file_id() const override { return 42; }
  std::string comp_algo() const override { return "zstd"; }
  int64_t comp_level() const override { return 3; }
  std::string sync_method() const override { return "File1M"; }
  std::string path() const override { return "/f/a.txt"; }

  std::mutex mu;
  bool fail = false;
  std::vector<std::string> writes;
  std::vector<std::string> attr_ids;
  std::map<Kind, std::atomic<uint64_t>> counted;
};

class FakeContainer : public syncer::bkp::container::BackupContainer {
 public:
  std::string path() const override { return "/c.vhd"; }
  Unit write_component_blob(std::string id, syncer::bkp::FileStat st, std::map<std::string, syncer::AttrValue> a,
                            infra::mem::Buffer buf, std::map<std::string, std::vector<uint8_t>> ck,
                            std::string method) override {
    seen = id + "|" + std::to_string(st.size) + "|" + std::to_string(a.size()) + "|" +
           std::string(reinterpret_cast<char*>(buf.ptr), buf.len) + "|" + std::to_string(ck.size()) + "|" + method;
    infra::mem::Buffer::free(buf);
    return infra::Unit{};
  }
  Unit write_attributes(std::map<std::string, syncer::AttrValue> a) override {
    seen = "attrs:" + std::to_string(a.size());
    return infra::unexpected(failure("container closed"));
  }
  Error report_error(Error e) override { return e; }
  std::string seen;
};

class BackupDataExports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(new_dispatcher(2, 2, 16, &d_, 1, "backup"), 0); }
  void TearDown() override {
    delete bkp_;
    delete file_;
    delete container_;
    shutdown_dispatcher(d_);
    Value v{};
    while (get_response(d_, &v) == 0 && !v.dispatcher_shutdown) v = Value{};
    close_dispatcher(d_);
  }
  Value next() {
    Value v{};
    EXPECT_EQ(get_response(d_, &v), 0);
    return v;
  }
  void expect_error(uint64_t reqid, int64_t code, const std::string& text) {
    Value v = next();
    EXPECT_EQ(v.reqid, reqid);
    ASSERT_NE(v.err_ptr, nullptr);
    EXPECT_EQ(v.err_ptr->code, code);
    EXPECT_THAT(text_of(v.err_ptr->msg), HasSubstr(text));
    free_err_info(v.err_ptr);
  }
  void expect_digest(uint64_t reqid, uint64_t len) {
    Value v = next();
    EXPECT_EQ(v.reqid, reqid);
    EXPECT_EQ(v.err_ptr, nullptr);
    EXPECT_EQ(v.buf.len, len);
    free_buffer(v.buf);
  }
  Dispatcher* d_ = nullptr;
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  std::shared_ptr<FakeFile> fake_file_ = std::make_shared<FakeFile>();
  std::shared_ptr<FakeContainer> fake_container_ = std::make_shared<FakeContainer>();
  Backup* bkp_ = new Backup{session_};
  BackupFile* file_ = new BackupFile{fake_file_};
  BackupContainer* container_ = new BackupContainer{fake_container_};
};

struct Row {
  const char* cmd;
  std::function<void(uint64_t, Dispatcher*, Backup*, BackupFile*, BackupContainer*)> call;
  std::function<void(IpcCmd&)> check;
  const char* text;
};

const syncer::bkp::FileArgs& args(const FileArgsRef& a) {
  EXPECT_TRUE(a);
  return *a;
}

ChecksumObj* checksum = nullptr;

TEST_F(BackupDataExports, EachQueuedExportSubmitsItsCommandWithTheCallersFields) {
  const Row rows[] = {
      {"StartFile",
       [](uint64_t r, Dispatcher* d, Backup* b, BackupFile*, BackupContainer*) {
         start_file(r, d, b, "/p\xff", stat(10, "ab"), "File4M");
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::StartFile>(c);
         EXPECT_EQ(x.path.bytes, "/p\xff");
         const auto& a = args(x.file_args);
         // new_file_stat takes the on-disk size, the time, then the size.
         EXPECT_EQ(a.stat, (syncer::bkp::FileStat{10, 11, -7, std::vector<uint8_t>{'a', 'b'}, 2, 3, -9}));
         EXPECT_EQ(a.sync_method, "File4M");
         EXPECT_TRUE(x.bkp);
       },
       "file_args=FileArgs { size: 10, dusize: 11, mtime: -7, prev_size: 2, prev_dusize: 3, prev_mtime: -9, "
       "stat_attr_len: 2, sync_method: \"File4M\" }"},
      {"CommitFile",
       [](uint64_t r, Dispatcher* d, Backup*, BackupFile* f, BackupContainer*) { commit_file(r, d, f, stat(77)); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::CommitFile>(c).stat->size, 77u); },
       "file_id=42, comp_algo=\"zstd\", comp_level=3, sync_method=\"File1M\", path=\"/f/a.txt\", size=77"},
      {"WriteSpecial",
       [](uint64_t r, Dispatcher* d, Backup*, BackupFile* f, BackupContainer*) {
         file_write_special(r, d, f, new_special_block(4096, 8192, "Sparse"));
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::WriteSpecial>(c);
         EXPECT_EQ(x.chunk->v.start_offset, 4096u);
         EXPECT_EQ(x.chunk->v.size, 8192u);
         EXPECT_EQ(x.chunk->v.chunk_type, "Sparse");
       },
       ""},
      {"BackupBlob",
       [](uint64_t r, Dispatcher* d, Backup* b, BackupFile*, BackupContainer*) {
         backup_blob(r, d, b, "/small", stat(5), bytes("hello"), attrs("a1"), cksums());
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::BackupBlob>(c);
         EXPECT_EQ(args(x.file_args).sync_method, "FileBlob");
         EXPECT_FALSE(args(x.file_args).stat.stat_attr);  // an empty attribute buffer is none
         EXPECT_EQ(text_of(*x.data), "hello");
         EXPECT_EQ(x.attrs->v.count("a1"), 1u);
         EXPECT_EQ(x.cksum_map->v.count("SHA-1"), 1u);
       },
       "path=\"/small\""},
      {"CreateFolder",
       [](uint64_t r, Dispatcher* d, Backup* b, BackupFile*, BackupContainer*) {
         create_folder(r, d, b, "/dir", stat(0), attrs("f"), true);
       },
       [](IpcCmd& c) { EXPECT_EQ(args(std::get<cmd::CreateFolder>(c).file_args).sync_method, "Folder"); },
       "skip_batch_wait=true"},
      {"CreateFolderWithSymlink",
       [](uint64_t r, Dispatcher* d, Backup* b, BackupFile*, BackupContainer*) {
         create_folder_with_symlink(r, d, b, "/d", stat(1), attrs("fa"), "/d/l", "../t\xfe", stat(2), attrs("la"));
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::CreateFolderWithSymlink>(c);
         EXPECT_EQ(x.target.bytes, "../t\xfe");  // a target that is not UTF-8 is kept as bytes
         EXPECT_EQ(args(x.folder_file_args).sync_method, "Folder");
         EXPECT_EQ(args(x.symlink_file_args).sync_method, "Symlink");
         EXPECT_EQ(args(x.symlink_file_args).stat.size, 2u);
         EXPECT_EQ(x.symlink_attrs->v.count("la"), 1u);
       },
       "folder_path=\"/d\", symlink_path=\"/d/l\""},
      {"ContainerCommit",
       [](uint64_t r, Dispatcher* d, Backup*, BackupFile*, BackupContainer* k) {
         auto* s = new_container_stat();
         set_container_stat_filestat(s, stat(100));
         set_container_stat_filestat(s, stat(200, "xy"));  // replaces the first
         add_container_stat_component(s, "c1", stat(3), "FileBlob");
         add_container_stat_component(s, "c2", stat(4, "z"), "File1M");
         container_commit(r, d, k, s);
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::ContainerCommit>(c);
         EXPECT_EQ(x.stat->v.stat.size, 200u);
         ASSERT_EQ(x.stat->v.components.size(), 2u);
         EXPECT_EQ(x.stat->v.components[1].component_id, "c2");
         EXPECT_EQ(x.stat->v.components[1].sync_method, "File1M");
       },
       "container_path=\"/c.vhd\", components_count=2"},
      {"CloseContainer",
       [](uint64_t r, Dispatcher* d, Backup*, BackupFile*, BackupContainer* k) { close_container(r, d, k); },
       nullptr, "container_path=\"/c.vhd\""},
      {"UpdateCheksum",
       [](uint64_t r, Dispatcher* d, Backup* b, BackupFile*, BackupContainer*) {
         static const uint8_t data[] = {1, 2, 3};
         checksum = get_new_checksum_obj("SHA-256");
         update_checksum_buf(r, d, b, checksum, 3, data);
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::UpdateCheksum>(c);
         EXPECT_EQ(x.size, 3u);
         EXPECT_EQ(x.buf_ptr[2], 3);  // the caller's bytes, not a copy
         EXPECT_EQ(x.chkobj->algorithm(), syncer::checksum::Algorithm::Sha256);
       },
       ""},
  };
  engtest::RecordingHandler h;
  uint64_t reqid = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cmd);
    bool ran = false;
    h.answer(row.cmd, [&](IpcCmd& c) -> HandlerResult {
      ran = true;
      if (row.check) row.check(c);
      return infra::unexpected(failure("answered by the test"));
    });
    row.call(++reqid, d_, bkp_, file_, container_);
    expect_error(reqid, 100001, "answered by the test");
    EXPECT_TRUE(ran);
    auto seen = h.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_THAT(seen.back(), HasSubstr(std::string("Cmd=IpcCmd::") + row.cmd));
    EXPECT_THAT(seen.back(), HasSubstr(row.text));
  }
  // The finish takes the checksum cell over and answers the digest of nothing fed.
  finish_checksum_obj(++reqid, d_, checksum);
  expect_digest(reqid, 32);  // the fixture's object is SHA-256
  // Counted exports: one each on the session or the file.
  EXPECT_EQ(session_->count(Kind::c_start_file), 1u);
  EXPECT_EQ(session_->count(Kind::c_backup_blob), 1u);
  EXPECT_EQ(session_->count(Kind::c_create_folder), 1u);
  EXPECT_EQ(fake_file_->counted[Kind::c_commit_file], 1u);
  EXPECT_EQ(fake_file_->counted[Kind::c_file_write_special], 1u);
}

TEST_F(BackupDataExports, CloseBackupFileHandsTheCallersShareToItsCommand) {
  engtest::RecordingHandler h;
  long seen_uses = 0;
  h.answer("CloseFile", [&](IpcCmd& c) -> HandlerResult {
    seen_uses = std::get<cmd::CloseFile>(c).file.use_count();
    return IpcCmdRsp{rsp::CloseFile{}};
  });
  close_backup_file(7, d_, file_);
  file_ = nullptr;
  Value v = next();
  EXPECT_EQ(v.reqid, 7u);
  EXPECT_EQ(v.err_ptr, nullptr);
  EXPECT_EQ(seen_uses, 2);  // the command's share and the fixture's, no third
  EXPECT_THAT(h.seen().back(), HasSubstr("file_id=42, path=\"/f/a.txt\""));
}

TEST_F(BackupDataExports, RefusedTextIsAnsweredWithUnexpectedInputAfterEverythingIsReleased) {
  struct Case {
    const char* arg;
    std::function<void(uint64_t, Dispatcher*, Backup*, BackupFile*, BackupContainer*)> call;
  };
  const Case cases[] = {
      {"sync_method",
       [](uint64_t r, Dispatcher* d, Backup* b, BackupFile*, BackupContainer*) { start_file(r, d, b, "/p", stat(1, "q"), "\xC3\x28"); }},
      {"special_chunk_type",
       [](uint64_t r, Dispatcher* d, Backup*, BackupFile* f, BackupContainer*) {
         file_write_special(r, d, f, new_special_block(0, 1, "\xFF"));
       }},
      {"attr_id",
       [](uint64_t r, Dispatcher* d, Backup* b, BackupFile*, BackupContainer*) {
         backup_blob(r, d, b, "/p", stat(1, "s"), bytes("data"), attrs("\xFE"), cksums());
       }},
      {"component_id",
       [](uint64_t r, Dispatcher* d, Backup*, BackupFile*, BackupContainer* k) {
         auto* s = new_container_stat();
         add_container_stat_component(s, "\x80", stat(1, "w"), "FileBlob");
         container_commit(r, d, k, s);
       }},
  };
  engtest::RecordingHandler h;
  uint64_t reqid = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    c.call(++reqid, d_, bkp_, file_, container_);
    expect_error(reqid, 100035, std::string(c.arg) + " is not valid UTF-8");
  }
  EXPECT_TRUE(h.seen().empty());
}

TEST_F(BackupDataExports, UnknownChecksumNamesGiveAnObjectWhoseCommandsAreRefused) {
  struct Case {
    const char* name;
    bool known;
  };
  const Case cases[] = {{"SHA-1", true}, {"SHA-256", true}, {"sha-1", false}, {"", false}, {"SHA-256 ", false}};
  uint64_t reqid = 400;
  static const uint8_t data[] = {0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChecksumObj* ck = get_new_checksum_obj(c.name);
    ASSERT_NE(ck, nullptr);
    update_checksum_buf(++reqid, d_, bkp_, ck, 1, data);
    if (c.known)  // the session handle of this fixture is not a backup session
      expect_error(reqid, 100001, "IpcCmd::UpdateCheksum is not available in this build");
    else
      expect_error(reqid, 100035, "Invalid Checksum Algorithm");
    finish_checksum_obj(++reqid, d_, ck);
    if (c.known)
      expect_digest(reqid, std::string_view(c.name) == "SHA-256" ? 32 : 20);
    else
      expect_error(reqid, 100035, "Invalid Checksum Algorithm");
  }
}

TEST_F(BackupDataExports, SynchronousWritesConsumeTheirBufferOrMapWhateverTheResult) {
  EXPECT_EQ(file_write(d_, file_, 8, bytes("abc"), true), nullptr);
  fake_file_->fail = true;
  ErrInfo* e = file_write(d_, file_, 16, bytes("def"), false);
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(text_of(e->msg), HasSubstr("disk on fire"));
  free_err_info(e);
  EXPECT_THAT(fake_file_->writes, ::testing::ElementsAre("8:abc:cloud", "16:def"));
  EXPECT_EQ(fake_file_->counted[Kind::c_file_write], 2u);

  EXPECT_EQ(file_write_attributes(d_, file_, attrs("x1")), nullptr);
  EXPECT_THAT(fake_file_->attr_ids, ::testing::ElementsAre("x1"));
  e = file_write_attributes(d_, file_, attrs("\xFF"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 100035);
  free_err_info(e);

  // The container writes ignore their first argument.
  EXPECT_EQ(container_write_component_blob(12345, d_, container_, "comp", stat(6), attrs("a"), bytes("blob"), cksums(),
                                           "FileBlob"),
            nullptr);
  EXPECT_EQ(fake_container_->seen, "comp|6|1|blob|1|FileBlob");
  e = container_write_component_blob(0, d_, container_, "comp", stat(6), attrs("a"), bytes("blob"), cksums(), "\xFF");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 100035);
  free_err_info(e);
  e = container_write_attributes(999, d_, container_, attrs("a"));
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(text_of(e->msg), HasSubstr("container closed"));
  free_err_info(e);
  EXPECT_EQ(fake_container_->seen, "attrs:1");
}

TEST_F(BackupDataExports, CommandsQueuedBeforeTheHandlesAreReleasedStillComplete) {
  engtest::RecordingHandler h;
  std::promise<void> release;
  auto released = release.get_future().share();
  uint64_t seen_attr_size = 0;
  std::string seen_path;
  h.answer("StartFile", [&](IpcCmd& c) -> HandlerResult {
    released.wait();
    seen_attr_size = std::get<cmd::StartFile>(c).bkp->max_small_attr_size();
    return IpcCmdRsp{rsp::StartFile{}};
  });
  h.answer("CloseContainer", [&](IpcCmd& c) -> HandlerResult {
    released.wait();
    seen_path = std::get<cmd::CloseContainer>(c).container->path();
    return IpcCmdRsp{rsp::CloseContainer{}};
  });
  start_file(1, d_, bkp_, "/a", stat(1, "kept"), "File1M");
  close_container(2, d_, container_);
  close_backup(bkp_);
  bkp_ = nullptr;
  free_container(container_);
  container_ = nullptr;
  session_.reset();
  fake_container_.reset();
  release.set_value();
  BackupFile* started = nullptr;
  for (int i = 0; i < 2; ++i) {
    Value v = next();
    EXPECT_EQ(v.err_ptr, nullptr);
    if (v.file_ptr) started = v.file_ptr;
  }
  ASSERT_NE(started, nullptr);
  close_backup_file(10, d_, started);
  free_err_info(next().err_ptr);
  // Only the commands' shares are left, and the objects are alive (ASan checks).
  EXPECT_EQ(seen_attr_size, 4096u);
  EXPECT_EQ(seen_path, "/c.vhd");
}

TEST_F(BackupDataExports, FreeMemGivesTheBufferBackToTheSession) {
  free_mem(bkp_, alloc_buf(64));
  EXPECT_EQ(session_->freed, 1);
  free_container_stat(nullptr);
  auto* s = new_container_stat();
  add_container_stat_component(s, "c", stat(1, "attr"), "FileBlob");
  free_container_stat(s);  // releases the component's stat bytes too
}

// Eight callers share one session and one file handle while a ninth thread
// drains and releases the answers; TSan watches the shares and the records.
TEST_F(BackupDataExports, ManyCallersOnOneHandleWhileAnswersAreReleased) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  constexpr int kQueuedPerRound = 3;
  seam::install([](IpcCmd& c) -> std::optional<HandlerResult> {
    if (auto* a = std::get_if<cmd::AllocMem>(&c))
      return IpcCmdRsp{rsp::AllocMem{Owned<Buffer>(alloc_buf(a->mem_size), free_buffer)}};
    if (std::holds_alternative<cmd::CommitFile>(c)) return IpcCmdRsp{rsp::CommitFile{}};
    if (std::holds_alternative<cmd::CreateFolder>(c)) return infra::unexpected(failure("folder refused"));
    return std::nullopt;
  });
  std::atomic<int> bufs{0}, errs{0}, empties{0};
  std::thread releaser([&] {
    for (int n = 0; n < kThreads * kRounds * kQueuedPerRound; ++n) {
      Value v = next();
      if (v.buf.ptr) {
        free_mem(bkp_, v.buf);
        ++bufs;
      } else if (v.err_ptr) {
        free_err_info(v.err_ptr);
        ++errs;
      } else {
        ++empties;
      }
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        uint64_t base = (uint64_t(t) * kRounds + i) * kQueuedPerRound;
        alloc_mem(base, d_, bkp_, 32);
        create_folder(base + 1, d_, bkp_, "/dir", stat(0), attrs("f"), false);
        commit_file(base + 2, d_, file_, stat(uint64_t(i)));
        EXPECT_EQ(file_write(d_, file_, uint64_t(i), bytes("x"), false), nullptr);
        BackupStats* s = get_backup_stats(bkp_);
        free_backup_stats(s);
        CacheStatus* cs = bkp_get_cache_status(bkp_);
        free_kwstatus(cs);
        EXPECT_EQ(get_max_small_attr_size(bkp_), 4096u);
      }
    });
  }
  for (auto& t : callers) t.join();
  releaser.join();
  seam::install(nullptr);
  constexpr int kEach = kThreads * kRounds;
  EXPECT_EQ(bufs, kEach);
  EXPECT_EQ(errs, kEach);
  EXPECT_EQ(empties, kEach);
  EXPECT_EQ(session_->freed, kEach);
  EXPECT_EQ(session_->count(Kind::c_alloc_mem), uint64_t{kEach});
  EXPECT_EQ(session_->count(Kind::c_create_folder), uint64_t{kEach});
  EXPECT_EQ(fake_file_->counted[Kind::c_commit_file], uint64_t{kEach});
  EXPECT_EQ(fake_file_->writes.size(), size_t{kEach});
}

// ---------------------------------------------------------------------------
// Session status
// ---------------------------------------------------------------------------

#define BACKUP_STATS_FIELDS(X)                                                                                      \
  X(num_qnapi_nw_retry) X(qnapi_nw_retry_duration) X(num_s3api_nw_retry) X(s3api_nw_retry_duration)               \
  X(data_transferred_to_cloud) X(data_transferred_to_cache) X(src_data_transferred_to_cloud)                      \
  X(src_data_transferred_to_cache) X(hc_deduped_size) X(probe_deduped_size) X(upload_deduped_size)                \
  X(failed_blocks_on_cloud) X(failed_blocks_on_cache) X(failed_blocks_on_quennar) X(bag_count)                    \
  X(blocks_bagged_count) X(src_bytes_bagged) X(comp_bytes_bagged) X(qn_bytes_inbound) X(s3_bytes_inbound)         \
  X(kw_bytes_inbound) X(qn_bytes_outbound) X(s3_bytes_outbound) X(kw_bytes_outbound)                              \
  X(hc_rebuild_block_bmaps_write_elapsed) X(hc_rebuild_blob_bmaps_write_elapsed) X(hc_rebuild_block_bmaps_written) \
  X(hc_rebuild_blob_bmaps_written) X(hc_rebuild_fetch_elapsed) X(hc_rebuild_fetch_count)                          \
  X(hc_rebuild_objects_received) X(hc_rebuild_bmaps_received) X(smap_rebuild_objects_written)                     \
  X(smap_rebuild_objects_sent) X(checkpoint_disk_write_elapsed)

TEST_F(BackupDataExports, BackupStatsCarriesEveryFieldInItsPlace) {
  uint64_t n = 0;
#define SET(f) session_->stats_v.f = static_cast<decltype(session_->stats_v.f)>(1000 + (n++) * 7);
  BACKUP_STATS_FIELDS(SET)
#undef SET
  EXPECT_EQ(n, 35u);
  BackupStats* s = get_backup_stats(bkp_);
  close_backup(bkp_);  // the record outlives the session handle
  bkp_ = nullptr;
  n = 0;
#define CHECK(f) EXPECT_EQ(uint64_t{s->f}, 1000 + (n++) * 7) << #f;
  BACKUP_STATS_FIELDS(CHECK)
#undef CHECK
  free_backup_stats(s);
}

TEST_F(BackupDataExports, StateAndSwitchesReachTheSession) {
  backup_pause(bkp_);
  BackupState* st = get_backup_state(bkp_);
  EXPECT_TRUE(st->window_expired);
  EXPECT_TRUE(st->is_paused);
  free_backup_state(st);
  backup_resume(bkp_);
  EXPECT_FALSE(session_->paused);
  refresh_bwlimit(bkp_, 12345);
  EXPECT_EQ(session_->bwlimit, 12345u);
  EXPECT_EQ(get_max_small_attr_size(bkp_), 4096u);
}

TEST_F(BackupDataExports, CacheStatusRows) {
  struct Case {
    const char* name;
    infra::stats::CacheStatus in;
  };
  const Case cases[] = {
      {"no cache server", {}},
      {"connected", {true, true, 0, true, false}},
      {"disconnected with fallback", {true, false, 100070, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_->cache = c.in;
    CacheStatus* s = bkp_get_cache_status(bkp_);
    EXPECT_EQ(s->kw_configured, c.in.kw_configured);
    EXPECT_EQ(s->kw_connected, c.in.kw_connected);
    EXPECT_EQ(s->kw_disconnect_error_code, c.in.kw_disconnect_error_code);
    EXPECT_EQ(s->kw_fall_back_enabled, c.in.kw_fall_back_enabled);
    EXPECT_EQ(s->fall_back_to_cloud_occurred, c.in.fall_back_to_cloud_occurred);
    free_kwstatus(s);
  }
}

TEST_F(BackupDataExports, NetworkInterfaceRows) {
  qnconnector::NWInterface v4;
  v4.name = "en0";
  v4.connected_wifi_name = "home";
  v4.if_type = "Wireless";
  v4.friendly_name = "Wi-Fi";
  v4.addr = *infra::net::SocketAddr::parse("192.168.1.7:0");
  qnconnector::NWInterface v6;
  v6.name = "en1";
  v6.description = "Thunderbolt";
  v6.addr = *infra::net::SocketAddr::parse("[fe80::1]:443");
  struct Case {
    const char* name;
    std::optional<qnconnector::NWInterface> in;
    std::vector<std::string> texts;  // ip, name, friendly_name, description, connected_wifi_name
    bool wireless, ipv6;
  };
  const Case cases[] = {
      {"ipv4 port 0", v4, {"192.168.1.7:0", "en0", "Wi-Fi", "", "home"}, true, false},
      {"ipv6", v6, {"[fe80::1]:443", "en1", "", "Thunderbolt", ""}, false, true},
      {"none", std::nullopt, {"", "", "", "", ""}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_->data_if = c.in;
    NWInterfaceInfo* i = get_data_network_interface(bkp_);
    EXPECT_EQ((std::vector<std::string>{text_of(i->ip), text_of(i->name), text_of(i->friendly_name),
                                        text_of(i->description), text_of(i->connected_wifi_name)}),
              c.texts);
    EXPECT_EQ(i->is_wireless, c.wireless);
    EXPECT_EQ(i->is_ipv6, c.ipv6);
    if (!c.in) {
      EXPECT_EQ(i->ip.ptr, nullptr);
    }
    free_nw_interface_info(i);
  }
  NWInterfaceInfo* meta = get_meta_network_interface(bkp_);
  EXPECT_EQ(meta->name.len, 0u);
  free_nw_interface_info(meta);
}

TEST_F(BackupDataExports, ProbeMapAndInterfaceListAreEmptyAsNullOrCopied) {
  auto* m = backup_get_probe_deduped_sync_method_map(bkp_);
  EXPECT_EQ(m->ptr, nullptr);
  EXPECT_EQ(m->len, 0u);
  EXPECT_EQ(m->cap, 0u);
  free_probe_deduped_sync_method_map(m);
  auto* l = get_inuse_interfaces_stats(bkp_);
  EXPECT_EQ(l->ptr, nullptr);
  EXPECT_EQ(l->len, 0u);
  free_inuse_interfaces_stats(l);

  session_->probe = {{"File1M", 10}, {"FileBlob", 20}};
  session_->ifs = {"en0", "utun3"};
  m = backup_get_probe_deduped_sync_method_map(bkp_);
  ASSERT_EQ(m->len, 2u);
  std::map<std::string, uint64_t> got;
  for (uint64_t i = 0; i < m->len; ++i) got[text_of(m->ptr[i].sync_method)] = m->ptr[i].size;
  EXPECT_EQ(got, session_->probe);
  free_probe_deduped_sync_method_map(m);
  l = get_inuse_interfaces_stats(bkp_);
  ASSERT_EQ(l->len, 2u);
  EXPECT_EQ(text_of(l->ptr[1]), "utun3");
  free_inuse_interfaces_stats(l);
}

TEST_F(BackupDataExports, GetSyncMethodConsumesItsStat) {
  Buffer b = get_sync_method(bkp_, "/x\xff", stat(9, "attr"), "File1M", true);
  EXPECT_EQ(text_of(b), "File1M");
  EXPECT_EQ(b.alignment, 1u);
  free_buffer(b);
  EXPECT_EQ(session_->last_path, "/x\xff");
  EXPECT_EQ(session_->last_stat.size, 9u);
  EXPECT_EQ(session_->last_stat.stat_attr, (std::vector<uint8_t>{'a', 't', 't', 'r'}));
  EXPECT_EQ(session_->last_prev, "File1M");
  free_buffer(get_sync_method(bkp_, "/y", stat(1), "\xFF\xFE", false));
  EXPECT_EQ(session_->last_prev, std::nullopt);  // undecodable counts as unknown
}

// One row per checked pointer, in the order the export checks them.
TEST(BackupDataExportsDeath, NullPointersStopTheProcessInCheckOrder) {
  Dispatcher* d = reinterpret_cast<Dispatcher*>(0x10);
  Backup* b = reinterpret_cast<Backup*>(0x20);
  BackupFile* f = reinterpret_cast<BackupFile*>(0x30);
  BackupContainer* k = reinterpret_cast<BackupContainer*>(0x40);
  FileStatInput* s = reinterpret_cast<FileStatInput*>(0x50);
  auto* am = reinterpret_cast<HashMap_String__AttrValue*>(0x60);
  auto* cm = reinterpret_cast<HashMap_String__Vec_u8*>(0x70);
  ChecksumObj* ck = reinterpret_cast<ChecksumObj*>(0x80);
  ContainerStat* cs = reinterpret_cast<ContainerStat*>(0x90);
  Buffer e{nullptr, 0, 0, 1};
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"disp_ptr", [&] { start_file(1, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"bkp_ptr", [&] { start_file(1, d, nullptr, nullptr, nullptr, nullptr); }},
      {"path", [&] { start_file(1, d, b, nullptr, nullptr, nullptr); }},
      {"stat_ptr", [&] { start_file(1, d, b, "/p", nullptr, nullptr); }},
      {"disp_ptr", [&] { commit_file(1, nullptr, nullptr, nullptr); }},
      {"file_ptr", [&] { commit_file(1, d, nullptr, nullptr); }},
      {"stat_ptr", [&] { commit_file(1, d, f, nullptr); }},
      {"ptr", [&] { close_backup_file(1, nullptr, nullptr); }},
      {"disp_ptr", [&] { close_backup_file(1, nullptr, f); }},
      {"file_ptr", [&] { file_write_special(1, d, nullptr, nullptr); }},
      {"chunk_ptr", [&] { file_write_special(1, d, f, nullptr); }},
      {"bkp_ptr", [&] { backup_blob(1, d, nullptr, nullptr, nullptr, e, nullptr, nullptr); }},
      {"stat_ptr", [&] { backup_blob(1, d, b, "/p", nullptr, e, nullptr, nullptr); }},
      {"attr_map_ptr", [&] { backup_blob(1, d, b, "/p", s, e, nullptr, nullptr); }},
      {"cksum_map_ptr", [&] { backup_blob(1, d, b, "/p", s, e, am, nullptr); }},
      {"bkp_ptr", [&] { create_folder(1, d, nullptr, nullptr, nullptr, nullptr, false); }},
      {"folder_path", [&] { create_folder_with_symlink(1, d, b, nullptr, s, am, "/l", "t", s, am); }},
      {"folder_stat_ptr", [&] { create_folder_with_symlink(1, d, b, "/f", nullptr, am, "/l", "t", s, am); }},
      {"folder_attr_map_ptr", [&] { create_folder_with_symlink(1, d, b, "/f", s, nullptr, "/l", "t", s, am); }},
      {"symlink_path", [&] { create_folder_with_symlink(1, d, b, "/f", s, am, nullptr, "t", s, am); }},
      {"target_path", [&] { create_folder_with_symlink(1, d, b, "/f", s, am, "/l", nullptr, s, am); }},
      {"symlink_stat_ptr", [&] { create_folder_with_symlink(1, d, b, "/f", s, am, "/l", "t", nullptr, am); }},
      {"symlink_attr_map_ptr", [&] { create_folder_with_symlink(1, d, b, "/f", s, am, "/l", "t", s, nullptr); }},
      {"disp_ptr", [&] { file_write(nullptr, nullptr, 0, e, false); }},
      {"file_ptr", [&] { file_write(d, nullptr, 0, e, false); }},
      {"file_ptr", [&] { file_write_attributes(d, nullptr, nullptr); }},
      {"container_ptr", [&] { container_write_component_blob(1, d, nullptr, "c", s, am, e, cm, "m"); }},
      {"stat_ptr", [&] { container_write_component_blob(1, d, k, "c", nullptr, am, e, cm, "m"); }},
      {"cksum_map_ptr", [&] { container_write_component_blob(1, d, k, "c", s, am, e, nullptr, "m"); }},
      {"sync_method", [&] { container_write_component_blob(1, d, k, "c", s, am, e, cm, nullptr); }},
      {"attr_map_ptr", [&] { container_write_attributes(1, d, k, nullptr); }},
      {"container_ptr", [&] { container_commit(1, d, nullptr, nullptr); }},
      {"stat_ptr", [&] { container_commit(1, d, k, nullptr); }},
      {"container_ptr", [&] { close_container(1, d, nullptr); }},
      {"stat_ptr", [&] { set_container_stat_filestat(nullptr, nullptr); }},
      {"file_stat_ptr", [&] { set_container_stat_filestat(cs, nullptr); }},
      {"sync_method", [&] { add_container_stat_component(cs, "c", s, nullptr); }},
      {"bkp_ptr", [&] { free_mem(nullptr, e); }},
      {"bkp_ptr", [&] { update_checksum_buf(1, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"disp_ptr", [&] { update_checksum_buf(1, nullptr, b, nullptr, 0, nullptr); }},
      {"chkobj", [&] { update_checksum_buf(1, d, b, nullptr, 0, nullptr); }},
      {"buf_ptr", [&] { update_checksum_buf(1, d, b, ck, 0, nullptr); }},
      {"chkobj", [&] { finish_checksum_obj(1, nullptr, nullptr); }},
      {"disp_ptr", [&] { finish_checksum_obj(1, nullptr, ck); }},
      {"bkp_ptr", [&] { get_sync_method(nullptr, nullptr, nullptr, nullptr, false); }},
      {"path", [&] { get_sync_method(b, nullptr, nullptr, nullptr, false); }},
      {"stat_ptr", [&] { get_sync_method(b, "/p", nullptr, nullptr, false); }},
      {"prev_sync_method", [&] { get_sync_method(b, "/p", s, nullptr, false); }},
      {"bkp_ptr", [&] { get_backup_stats(nullptr); }},
      {"bkp_ptr", [&] { get_backup_state(nullptr); }},
      {"bkp_ptr", [&] { bkp_get_cache_status(nullptr); }},
      {"bkp_ptr", [&] { backup_get_probe_deduped_sync_method_map(nullptr); }},
      {"bkp_ptr", [&] { get_inuse_interfaces_stats(nullptr); }},
      {"bkp_ptr", [&] { get_data_network_interface(nullptr); }},
      {"bkp_ptr", [&] { get_meta_network_interface(nullptr); }},
      {"bkp_ptr", [&] { get_max_small_attr_size(nullptr); }},
      {"bkp_ptr", [&] { backup_pause(nullptr); }},
      {"bkp_ptr", [&] { backup_resume(nullptr); }},
      {"bkp_ptr", [&] { refresh_bwlimit(nullptr, 0); }},
      {"bstats", [&] { free_backup_stats(nullptr); }},
      {"bstate", [&] { free_backup_state(nullptr); }},
      {"map_ptr", [&] { free_probe_deduped_sync_method_map(nullptr); }},
      {"nwstats", [&] { free_inuse_interfaces_stats(nullptr); }},
      {"nw_info", [&] { free_nw_interface_info(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.call(), std::string("assertion failed: !") + c.name + "\\.is_null\\(\\)");
  }
}

}  // namespace
