// The backup session exports through the header: each queued export submits its
// one command with the caller's fields, takes over the lists and maps it is given,
// refuses text that is not UTF-8 with 100035, and checks its pointers in order.

#include <velmar.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "arg_objects.h"
#include "c_records.h"
#include "dispatcher.h"
#include "engtest/recording_handler.h"

namespace {

using namespace syncer_ipc;
using ::testing::HasSubstr;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

Vec_String* texts(std::initializer_list<const char*> items) {
  auto* v = new_str_vec();
  for (const char* t : items) add_str_to_vec(v, t);
  return v;
}

HashMap_String__Vec_u8* one_entry_map() {
  auto* m = new_string_vec_map();
  uint8_t bytes[] = {1, 2};
  add_vec_in_string_vec_map(m, "k", Buffer{bytes, 2, 0, 1});  // cap 0: the caller keeps its bytes
  return m;
}

class BackupExports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(new_dispatcher(2, 2, 16, &d_, 1, "backup"), 0); }
  void TearDown() override {
    delete bkp_;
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
  Dispatcher* d_ = nullptr;
  Backup* bkp_ = new Backup{};
};

struct Row {
  const char* cmd;
  std::function<void(uint64_t, Dispatcher*, Backup*)> call;
  std::function<void(IpcCmd&)> check;
  const char* text;  // part of the command's text form; empty when it shows no fields
};

TEST_F(BackupExports, EachQueuedExportSubmitsItsCommandWithTheCallersFields) {
  const Row rows[] = {
      {"StartBackup", [](uint64_t r, Dispatcher* d, Backup* b) { start_backup(r, d, b); }, nullptr, ""},
      {"CommitBackup",
       [](uint64_t r, Dispatcher* d, Backup* b) { commit_backup(-5, 3600, texts({"t1", "t2"}), one_entry_map(), r, d, b); },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::CommitBackup>(c);
         EXPECT_EQ(x.custom_ts, -5);
         EXPECT_EQ(x.utc_off, 3600);
         EXPECT_EQ(x.tags, (Texts{"t1", "t2"}));
         ASSERT_TRUE(x.event_attr_map);
         EXPECT_EQ(x.event_attr_map->v.count("k"), 1u);
       },
       "custom_ts=-5"},
      {"EndSession", [](uint64_t r, Dispatcher* d, Backup* b) { end_session(r, d, b, -1); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::EndSession>(c).state, -1); }, "state=-1"},
      {"BackupAbort", [](uint64_t r, Dispatcher* d, Backup* b) { abort_backup(r, d, b); }, nullptr, ""},
      {"UpdateResync", [](uint64_t r, Dispatcher* d, Backup* b) { update_resync(r, d, b, "stage-2"); }, nullptr,
       "stage=\"stage-2\""},
      {"GetAccessToken", [](uint64_t r, Dispatcher* d, Backup* b) { get_access_token(r, d, b); }, nullptr, ""},
      {"SetCloudRetryDuration", [](uint64_t r, Dispatcher* d, Backup* b) { set_cloud_retry_duration(r, d, b, 90000); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::SetCloudRetryDuration>(c).duration, 90000u); }, ""},
      {"SetQNRetryDuration", [](uint64_t r, Dispatcher* d, Backup* b) { set_qn_retry_duration(r, d, b, 45000); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::SetQNRetryDuration>(c).duration, 45000u); }, ""},
      {"BackupFetchQnObjects",
       [](uint64_t r, Dispatcher* d, Backup* b) {
         backup_fetch_qn_objects(r, d, b, "snap", "/p\xff", "ck", true, 1ull << 40, texts({"a"}), true, false, true);
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::BackupFetchQnObjects>(c);
         EXPECT_EQ(x.path.bytes, "/p\xff");  // raw path bytes are kept
         EXPECT_EQ(x.limit, 1ull << 40);
         EXPECT_TRUE(x.exclude_quarantined);
         EXPECT_EQ(x.include_attrs, Texts{"a"});
       },
       ""},
      {"BackupFetchQnObjectsV2",
       [](uint64_t r, Dispatcher* d, Backup* b) {
         backup_fetch_qn_objects_v2(r, d, b, "snap", "/p", "ck", false, 7, texts({}), false, true, true, false);
       },
       nullptr,
       "snap_id=\"snap\", path=\"/p\", cookie=\"ck\", resync=false, limit=7, recurse=false, fetch_uncommitted=true, "
       "fetch_bmap=true, include_components=false"},
      {"BackupFetchQnObjectsWithAttrs",
       [](uint64_t r, Dispatcher* d, Backup* b) {
         backup_fetch_qn_objects_with_attrs(r, d, b, "s", "/q", "", false, 3, texts({"x", "y"}), true, true);
       },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::BackupFetchQnObjectsWithAttrs>(c).include_attrs, (Texts{"x", "y"})); },
       "limit=3, recurse=true, fetch_uncommitted=true"},
      {"BackupMultiSnapshotsLookup",
       [](uint64_t r, Dispatcher* d, Backup* b) { backup_multi_snapshots_lookup(r, d, b, "s9", "/m", texts({"z"})); },
       nullptr, "snap_id=\"s9\", path=\"/m\""},
      {"GetCSetAttr", [](uint64_t r, Dispatcher* d, Backup* b) { get_cset_attr(r, d, b, texts({"n1"}), "tok"); },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::GetCSetAttr>(c);
         EXPECT_EQ(x.attr_names, Texts{"n1"});
         EXPECT_EQ(x.next_page_token, "tok");
       },
       ""},
      {"GetSnapshotAttr", [](uint64_t r, Dispatcher* d, Backup* b) { get_snapshot_attr(r, d, b, texts({}), ""); },
       [](IpcCmd& c) { EXPECT_TRUE(std::get<cmd::GetSnapshotAttr>(c).attr_names.empty()); }, ""},
      {"SetCSetAttr", [](uint64_t r, Dispatcher* d, Backup* b) { set_cset_attr(r, d, b, one_entry_map()); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::SetCSetAttr>(c).attrs->v.size(), 1u); }, ""},
      {"SetSnapshotAttr", [](uint64_t r, Dispatcher* d, Backup* b) { set_snapshot_attr(r, d, b, one_entry_map()); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::SetSnapshotAttr>(c).attrs->v.size(), 1u); }, ""},
      {"InitHCache", [](uint64_t r, Dispatcher* d, Backup* b) { init_hcache(r, d, b, get_nohcache()); },
       [](IpcCmd& c) { EXPECT_TRUE(std::get<cmd::InitHCache>(c).hctype); }, "hctype="},
      {"InitMap", [](uint64_t r, Dispatcher* d, Backup* b) { init_map(r, d, b, get_sqlitehcache("/hc"), texts({"a"}), true); },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::InitMap>(c);
         EXPECT_TRUE(x.force_smap_download);
         EXPECT_EQ(x.include_attrs, Texts{"a"});
       },
       "hctype="},
      {"GetHCacheFileName", [](uint64_t r, Dispatcher* d, Backup* b) { get_hcache_file_name(r, d, b, "/f"); }, nullptr,
       "path=\"/f\""},
      {"RebuildFileHC", [](uint64_t r, Dispatcher* d, Backup* b) { rebuild_file_hc(r, d, b, "/g"); }, nullptr,
       "path=\"/g\""},
      {"AllocMem", [](uint64_t r, Dispatcher* d, Backup* b) { alloc_mem(r, d, b, 4096); }, nullptr, "mem_size=4096"},
      {"Delete",
       [](uint64_t r, Dispatcher* d, Backup* b) { delete_file(r, d, b, "/gone", 10, 12, -3, "File1M", new_attribute_map()); },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::Delete>(c);
         EXPECT_EQ(x.prev_size, 10u);
         EXPECT_EQ(x.prev_dusize, 12u);
         EXPECT_EQ(x.prev_mtime, -3);
         EXPECT_EQ(x.sync_method, "File1M");
         EXPECT_TRUE(x.attrs);
       },
       "path=\"/gone\""},
      {"DeleteFolder",
       [](uint64_t r, Dispatcher* d, Backup* b) { delete_folder(r, d, b, "/dir", 1, 2, 3, new_attribute_map()); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::DeleteFolder>(c).prev_mtime, 3); }, "path=\"/dir\""},
      {"DeleteSymLink",
       [](uint64_t r, Dispatcher* d, Backup* b) { delete_symlink(r, d, b, "/ln", 4, 5, 6, new_attribute_map()); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::DeleteSymLink>(c).prev_dusize, 5u); }, "symlink_path=\"/ln\""},
      {"DeleteFolderWithSymlink",
       [](uint64_t r, Dispatcher* d, Backup* b) {
         delete_folder_with_symlink(r, d, b, "/f", 1, 2, 3, new_attribute_map(), "/f/l", 4, 5, 6, new_attribute_map());
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::DeleteFolderWithSymlink>(c);
         EXPECT_EQ(x.folder_prev_size, 1u);
         EXPECT_EQ(x.symlink_prev_mtime, 6);
         EXPECT_TRUE(x.folder_attrs && x.symlink_attrs);
       },
       "folder_path=\"/f\", symlink_path=\"/f/l\""},
      {"StartContainer", [](uint64_t r, Dispatcher* d, Backup* b) { start_container(r, d, b, "/c.vhd"); }, nullptr,
       "path=\"/c.vhd\""},
  };
  engtest::RecordingHandler h;
  uint64_t reqid = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cmd);
    bool ran = false;
    h.answer(row.cmd, [&](IpcCmd& c) -> HandlerResult {
      ran = true;
      EXPECT_EQ(cmd_name(c), row.cmd);
      if (row.check) row.check(c);
      return infra::unexpected(syncer::error::Error::unknown("answered by the test"));
    });
    row.call(++reqid, d_, bkp_);
    Value v = next();
    EXPECT_EQ(v.reqid, reqid);
    EXPECT_TRUE(ran);
    ASSERT_NE(v.err_ptr, nullptr);
    free_err_info(v.err_ptr);
    auto seen = h.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_THAT(seen.back(), HasSubstr(std::string("Cmd=IpcCmd::") + row.cmd));
    EXPECT_THAT(seen.back(), HasSubstr(row.text));
  }
}

TEST_F(BackupExports, TextThatIsNotUtf8IsRefusedAfterTheListsAreReleased) {
  struct Case {
    const char* arg;
    std::function<void(uint64_t, Dispatcher*, Backup*)> call;
  };
  const Case cases[] = {
      {"stage", [](uint64_t r, Dispatcher* d, Backup* b) { update_resync(r, d, b, "\xC3\x28"); }},
      {"cookie",
       [](uint64_t r, Dispatcher* d, Backup* b) {
         backup_fetch_qn_objects(r, d, b, "s", "/p", "\xFF", false, 1, texts({"a"}), false, false, false);
       }},
      {"text",
       [](uint64_t r, Dispatcher* d, Backup* b) { commit_backup(0, 0, texts({"ok", "\xFE"}), one_entry_map(), r, d, b); }},
      {"next_page_token", [](uint64_t r, Dispatcher* d, Backup* b) { get_cset_attr(r, d, b, texts({}), "\x80"); }},
      {"sync_method",
       [](uint64_t r, Dispatcher* d, Backup* b) { delete_file(r, d, b, "/p", 0, 0, 0, "\xFF", new_attribute_map()); }},
  };
  engtest::RecordingHandler h;  // answers nothing: a refused export submits nothing
  uint64_t reqid = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    c.call(++reqid, d_, bkp_);
    Value v = next();
    EXPECT_EQ(v.reqid, reqid);
    ASSERT_NE(v.err_ptr, nullptr);
    EXPECT_EQ(v.err_ptr->code, 100035);
    EXPECT_THAT(text_of(v.err_ptr->msg), HasSubstr(std::string(c.arg) + " is not valid UTF-8"));
    free_err_info(v.err_ptr);
  }
  EXPECT_TRUE(h.seen().empty());
}

TEST_F(BackupExports, NewBackupWorksOnItsOwnCopyOfTheRecord) {
  engtest::RecordingHandler h;
  auto* params = new_backup_params("https://127.0.0.1:1", 1, 2, new_session("sid", "tok"), "t", 3, "fs");
  std::mutex mu;
  std::vector<uint64_t> seen_limits;
  for (int i = 0; i < 2; ++i)
    h.answer("NewBackup", [&](IpcCmd& c) -> HandlerResult {
      std::lock_guard lk(mu);
      seen_limits.push_back(std::get<cmd::NewBackup>(c).backup_params->v.mem_limit);
      return IpcCmdRsp{rsp::NewBackup{}};
    });
  set_mem_limit(params, 1000);
  EXPECT_EQ(new_backup(1, d_, params), 0);
  set_mem_limit(params, 2000);  // reaches only the second session
  EXPECT_EQ(new_backup(2, d_, params), 0);
  for (int i = 0; i < 2; ++i) {
    Value v = next();
    ASSERT_NE(v.backup_ptr, nullptr);
    close_backup(v.backup_ptr);
  }
  free_backup_params(params);
  // The two commands run concurrently: each saw the record as it was when it was queued.
  EXPECT_THAT(seen_limits, ::testing::UnorderedElementsAre(1000u, 2000u));
}

TEST(BackupData, AllocatedBuffersComeBackThroughFreeBuffer) {
  Buffer b = alloc_buf(4096);
  ASSERT_NE(b.ptr, nullptr);
  EXPECT_EQ(b.len, 4096u);
  EXPECT_GE(b.cap, 4096u);
  b.ptr[4095] = 1;
  free_buffer(b);
  free_buffer(alloc_buf(0));
  free_container(nullptr);  // ignored
}

TEST_F(BackupExports, RefusedNewBackupAnswersOnceAndKeepsTheRecord) {
  auto* params = new_backup_params("https://127.0.0.1:1", 1, 2, new_session("sid", "tok"), "t", 3, "fs");
  set_buffer_alignment(params, 3);  // refused before anything is built or contacted
  EXPECT_EQ(new_backup(5, d_, params), 0);
  Value v = next();
  EXPECT_EQ(v.reqid, 5u);
  EXPECT_EQ(v.backup_ptr, nullptr);
  ASSERT_NE(v.err_ptr, nullptr);
  EXPECT_EQ(v.err_ptr->code, 100059);
  free_err_info(v.err_ptr);
  uint64_t len = 9;
  ASSERT_EQ(ipc_channel_len(d_, &len), 0);
  EXPECT_EQ(len, 0u);
  set_io_threads(params, 4);  // the record stays usable
  free_backup_params(params);
}

// One row per checked pointer, in the order the export checks them.
TEST(BackupExportsDeath, NullPointersStopTheProcessInCheckOrder) {
  Dispatcher* d = reinterpret_cast<Dispatcher*>(0x10);
  Backup* b = reinterpret_cast<Backup*>(0x20);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"disp_ptr", [&] { start_backup(1, nullptr, nullptr); }},
      {"bkp_ptr", [&] { start_backup(1, d, nullptr); }},
      {"disp_ptr", [&] { commit_backup(0, 0, nullptr, nullptr, 1, nullptr, nullptr); }},
      {"tags_ptr", [&] { commit_backup(0, 0, nullptr, nullptr, 1, d, b); }},
      {"bkp_ptr", [&] { init_hcache(1, nullptr, nullptr, nullptr); }},
      {"disp_ptr", [&] { init_hcache(1, nullptr, b, nullptr); }},
      {"hc_ptr", [&] { init_hcache(1, d, b, nullptr); }},
      {"bkp_ptr", [&] { init_map(1, nullptr, nullptr, nullptr, nullptr, false); }},
      {"include_attrs_ptr", [&] { init_map(1, d, b, reinterpret_cast<HCacheType*>(0x30), nullptr, false); }},
      {"stage", [&] { update_resync(1, d, b, nullptr); }},
      {"snapshot_id", [&] { backup_fetch_qn_objects(1, d, b, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, 0); }},
      {"cookie", [&] { backup_fetch_qn_objects(1, d, b, "s", "/p", nullptr, 0, 0, nullptr, 0, 0, 0); }},
      {"attrlist_ptr", [&] { get_cset_attr(1, d, b, nullptr, nullptr); }},
      {"attr_map_ptr", [&] { set_snapshot_attr(1, d, b, nullptr); }},
      {"receiver_ptr", [&] { get_next_list_obj(1, d, nullptr); }},
      {"sync_method", [&] { delete_file(1, d, b, "/p", 0, 0, 0, nullptr, nullptr); }},
      {"symlink_attr_map_ptr",
       [&] {
         delete_folder_with_symlink(1, d, b, "/f", 0, 0, 0, reinterpret_cast<HashMap_String__AttrValue*>(0x40), "/l", 0,
                                    0, 0, nullptr);
       }},
      {"params_ptr", [&] { new_backup(1, d, nullptr); }},
      {"bkp_ptr", [&] { close_backup(nullptr); }},
      {"sinfo_ptr", [&] { free_start_snapshot_info(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.call(), std::string("assertion failed: !") + c.name + "\\.is_null\\(\\)");
  }
}

}  // namespace
