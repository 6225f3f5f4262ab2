// The binding against the fake libvelmar: the journal shows each export with
// its arguments in order, the ledger shows every engine object given back.

#include "lumarc-sys/lumarc_sys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "control.h"
#include "lumarc-sys/params.h"

namespace lumarc_sys {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const LumarcErr* asErr(const kit::Error& e) { return kit::As<LumarcErr>(e); }

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    auto d = NewDispatcher(1, 2, 16, 7, "test");
    ASSERT_TRUE(d.ok());
    d_ = std::move(*d);
  }
  void TearDown() override {
    if (d_) {
      d_.Shutdown();
      while (true) {
        auto [v, err] = d_.Response();
        if (err || v.IsDispatcherShutdown()) break;
      }
      d_.Close();
    }
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
  }
  Value next() {
    auto [v, err] = d_.Response();
    EXPECT_FALSE(err) << err.Text();
    return v;
  }
  Backup backup() {
    auto* bp = new_backup_params("https://127.0.0.1:1", 1, 2, new_session("s", "t"), "tenant", 3, "Dedup");
    new_backup(1, d_.get(), bp);
    free_backup_params(bp);
    return Backup(next().Backup());
  }
  static std::string lastArgs(const std::string& name) {
    auto j = fakevelmar::journal_of(name);
    return j.empty() ? std::string("<not called>") : j.back().args;
  }
  Dispatcher d_;
};

TEST_F(Binding, WrappersPassTheirArgumentsInTheExportsOrder) {
  Backup b = backup();
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* exportName;
    const char* args;  // the journal's text from the first argument after the session
  };
  FileStat st{.DuSize = 4096, .Mtime = -5, .Size = 10, .PrevDusize = 0, .PrevMtime = 0, .PrevSize = 0,
              .StatAttr = "sa"};
  const Row rows[] = {
      {"start", [&] { b.Start(11, d_); }, "start_backup", "reqid=11"},
      {"end", [&] { b.End(12, d_, -1); }, "end_session", "state=-1"},
      {"alloc", [&] { b.AllocMem(13, d_, 65536); }, "alloc_mem", "mem_size=65536"},
      {"start file",
       [&] { ASSERT_FALSE(b.StartFile(14, d_, "/a/b", st, "Dedup")); },
       "start_file", "path=\"/a/b\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.call();
    EXPECT_THAT(lastArgs(r.exportName), HasSubstr(r.args));
    Value v = next();
    if (v.Raw().start_snap_ptr) b.FreeStartSnapShotInfo(v.Raw().start_snap_ptr);
    if (v.Raw().file_ptr) BackupFile(v.Raw().file_ptr).Close(100, d_), next();
    if (std::string(r.exportName) == "alloc_mem") b.FreeMem(v.Raw().buf);
  }
  EXPECT_THAT(lastArgs("start_file"), HasSubstr("sync_method=\"Dedup\""));
  EXPECT_THAT(lastArgs("new_file_stat"), HasSubstr("dusize=4096, mtime=-5, size=10"));
  b.Close();
  EXPECT_FALSE(b);
  auto live = fakevelmar::leaks();
  ASSERT_EQ(live.size(), 1u) << ::testing::PrintToString(live);  // the fixture's dispatcher
  EXPECT_THAT(live[0], HasSubstr("Dispatcher"));
}

TEST_F(Binding, BackupWrappersTable) {
  Backup b = backup();
  // The engine answers get_max_small_attr_size only once the snapshot started.
  b.Start(2, d_);
  b.FreeStartSnapShotInfo(next().StartSnapInfo());
  auto f = [&] {
    EXPECT_FALSE(b.StartFile(1, d_, "/file", FileStat{}, "Dedup"));
    return BackupFile(next().BackupFile());
  }();
  size_t base = fakevelmar::leaks().size();
  FileStat st{.DuSize = 8, .Mtime = 9, .Size = 7, .PrevDusize = 1, .PrevMtime = 2, .PrevSize = 3, .StatAttr = "sa"};
  const AttrMap attrs{{"acl", {"bytes", "aes"}}};
  std::optional<ChecksumObjSys> ck;
  const std::string data = "to hash";
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* exportName;
    const char* args;
    bool answers;  // queued: one answer to take and give back
  };
  const Row rows[] = {
      {"commit", [&] { ASSERT_FALSE(b.CommitV3(-3, 60, {"t1", "t2"}, {{"ev", "1"}}, 20, d_)); }, "commit_backup",
       "custom_ts=-3, utc_off=60, tags_ptr=Vec_String", true},
      {"abort", [&] { b.AbortBackup(21, d_); }, "abort_backup", "reqid=21", true},
      {"blob", [&] { ASSERT_FALSE(b.BackupBlob(22, d_, "/blob", st, "whole", attrs, {{"sha", "c"}})); },
       "backup_blob", "path=\"/blob\", stat_ptr=FileStatInput", true},
      {"create folder", [&] { ASSERT_FALSE(b.CreateFolder(23, d_, "/dir", st, attrs, true)); }, "create_folder",
       "skip_batch_wait=true", true},
      {"delete", [&] { ASSERT_FALSE(b.Delete(24, d_, "/gone", 1, 2, -3, "Blob", attrs)); }, "delete_file",
       "prev_size=1, prev_dusize=2, prev_mtime=-3, sync_method=\"Blob\"", true},
      {"delete folder", [&] { ASSERT_FALSE(b.DeleteFolder(25, d_, "/d", 4, 5, 6, {})); }, "delete_folder",
       "path=\"/d\", prev_size=4, prev_dusize=5, prev_mtime=6", true},
      {"get cset attr", [&] { ASSERT_FALSE(b.GetCSetAttr(26, d_, {"a", "b"}, "page2")); }, "get_cset_attr",
       "next_page_token=\"page2\"", true},
      {"set cset attr", [&] { ASSERT_FALSE(b.SetCSetAttr(27, d_, {{"k", "v"}})); }, "set_cset_attr", "reqid=27", true},
      {"set snapshot attr", [&] { ASSERT_FALSE(b.SetSnapshotAttr(28, d_, {})); }, "set_snapshot_attr", "reqid=28",
       true},
      {"meta retry", [&] { b.SetMetaRetryDuration(29, d_, 30); }, "set_qn_retry_duration", "duration=30", true},
      {"data retry", [&] { b.SetDataRetryDuration(30, d_, 40); }, "set_cloud_retry_duration", "duration=40", true},
      {"init map", [&] { ASSERT_FALSE(b.InitMap(31, d_, GetNoHCache(), {"x"}, true)); }, "init_map",
       "force_smap_download=true", true},
      {"hc file name", [&] { ASSERT_FALSE(b.GetHCFileName(32, d_, "/h")); }, "get_hcache_file_name", "path=\"/h\"",
       true},
      {"rebuild hc", [&] { ASSERT_FALSE(b.RebuildFileHC(33, d_, "/r")); }, "rebuild_file_hc", "path=\"/r\"", true},
      {"listing passes fetch-uncommitted",
       [&] { ASSERT_FALSE(b.ListObjectsWithAttr(34, d_, "snap", "/p", "ck", true, 50, {"a"}, false, true)); },
       "backup_fetch_qn_objects_with_attrs", "recurse=false, fetch_uncommitted=true", true},
      {"file commit", [&] { ASSERT_FALSE(f.Commit(35, d_, st)); }, "commit_file", "reqid=35", true},
      {"file attributes", [&] { ASSERT_FALSE(f.WriteAttributes(d_, attrs)); }, "file_write_attributes",
       "attr_map_ptr=HashMap_String__AttrValue", false},
      {"pause", [&] { b.Pause(); }, "backup_pause", "bkp_ptr=Backup", false},
      {"resume", [&] { b.Resume(); }, "backup_resume", "bkp_ptr=Backup", false},
      {"bandwidth", [&] { b.RefreshBwlimit(1000); }, "refresh_bwlimit", "bwlimit=1000", false},
      {"stats", [&] { b.FreeBkpStatsPtr(b.GetStats()); }, "free_backup_stats", "bstats=BackupStats", false},
      {"state", [&] { FreeBackupStatePtr(b.GetState()); }, "free_backup_state", "bstate=BackupState", false},
      {"adapters",
       [&] {
         auto* m = b.GetMetaAdapterInfo();
         auto nw = ReadNWInterface(m);  // no interface in use: empty texts, flags false
         EXPECT_EQ(nw.Name, "");
         EXPECT_FALSE(nw.IsWireless);
         b.FreeNetworkAdapterInfo(m);
         b.FreeNetworkAdapterInfo(b.GetDataAdapterInfo());
       },
       "free_nw_interface_info", "nw_info=NWInterfaceInfo", false},
      {"interfaces in use",
       [&] {
         auto l = b.GetInUseNWInterfaceStats();
         ASSERT_TRUE(l.ok());
         EXPECT_THAT(*l, IsEmpty());
       },
       "free_inuse_interfaces_stats", "nwstats=ObjVec_Buffer", false},
      {"probe dedup map, empty",
       [&] {
         auto m = b.GetProbeDedupedSyncMethodMap();
         ASSERT_TRUE(m.ok());
         EXPECT_THAT(*m, IsEmpty());
       },
       "free_probe_deduped_sync_method_map", "map_ptr=ObjVec_CProbeDedupedSyncMethodEntry", false},
      {"max small attr", [&] { (void)b.GetMaxSmallAttrSize(); }, "get_max_small_attr_size", "bkp_ptr=Backup", false},
      {"checksum object",
       [&] {
         auto c = b.GetNewChecksumObjSys("sha256");
         ASSERT_TRUE(c.ok());
         ck.emplace(std::move(*c));
       },
       "get_new_checksum_obj", "hashalgo=\"sha256\"", false},
      {"checksum update",
       [&] {
         auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
         ASSERT_FALSE(ck->UpdateChecksumBufferSys(36, d_, b.get(), bytes));
       },
       "update_checksum_buf", "size=7", true},
      {"checksum finish", [&] { ck->FinishCheckSumSys(37, d_); }, "finish_checksum_obj", "reqid=37", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.call();
    EXPECT_THAT(lastArgs(r.exportName), HasSubstr(r.args));
    if (r.answers) {
      Value v = next();
      EXPECT_FALSE(FromErrinfo(v.ErrInfo()));
      if (v.Raw().object_receiver_ptr) free_object_receiver(v.Raw().object_receiver_ptr);
      ReleaseValue(v.Raw());
    }
    size_t running = ck && *ck ? 1 : 0;  // the checksum object lives across its rows
    EXPECT_EQ(fakevelmar::leaks().size(), base + running) << ::testing::PrintToString(fakevelmar::leaks());
  }
  EXPECT_FALSE(*ck);  // consumed by finish
  EXPECT_THAT(lastArgs("get_cset_attr"), HasSubstr("attrlist_ptr=Vec_String"));
  EXPECT_THAT(lastArgs("add_attribute_in_map"), HasSubstr("attr_id=\"acl\""));
  EXPECT_THAT(lastArgs("add_attribute_in_map"), HasSubstr("\"aes\""));
  f.Close(40, d_);
  next();
  b.Close();
}

TEST_F(Binding, ReadRestoreAndNetworkCheckWrappersTable) {
  auto* rp = new_read_params("https://127.0.0.1:1", 1, 2, "snap", new_session("s", "t"), "tenant", 3, "Dedup");
  new_read(1, d_.get(), rp);
  free_read_params(rp);
  Read rd(next().Read());
  auto* np = new_network_check_params("https://127.0.0.1:1", 3);
  new_network_check(2, d_.get(), np);
  free_network_check_params(np);
  NetworkCheck nc(next().NetworkCheck());
  auto* bp = new_backup_params("https://127.0.0.1:1", 1, 2, new_session("s", "t"), "tenant", 3, "Dedup");
  ProxyAuthHandler pah(set_token_auth_supported_bkp(bp));
  free_backup_params(bp);
  size_t base = fakevelmar::leaks().size();

  Restore rs;
  CachedRead cr;
  Object obj;
  ObjectInfo* oinfo = nullptr;
  ::BlockInfo* binfo = nullptr;
  CBuffer block{};
  CProxyAuthToken* challenge = nullptr;
  size_t live = 0;  // handles the rows hold between them
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* exportName;
    const char* args;
    std::function<void(Value&)> answer;  // takes what the answer carries; null: give it all back
  };
  const Row rows[] = {
      {"lookup", [&] { ASSERT_FALSE(rd.Lookup(10, d_, "/l", {"a"})); }, "lookup", "path=\"/l\", include_attrs=Vec",
       nullptr},
      {"listing drops fetch-uncommitted",
       [&] { ASSERT_FALSE(rd.ListObjectsWithAttr(11, d_, "snap", "/p", "", false, 5, {}, true, true)); },
       "read_fetch_qn_objects_with_attrs", "resync=false, limit=5, include_attrs=Vec_String", nullptr},
      {"init restore", [&] { rd.InitRestore(12, d_, new_restore_params("/ckpt", 9)); }, "init_restore",
       "params_ptr=RestoreParams", [&](Value& v) { rs = Restore(v.Restore()), ++live; }},
      {"init cache", [&] { rd.InitCache(13, d_, new_cache_params(1, 2, 3)); }, "init_cache",
       "params_ptr=CacheParams", [&](Value& v) { cr = CachedRead(v.CachedRead()), ++live; }},
      {"estimate", [&] { ASSERT_FALSE(rs.Estimate(14, d_, {"/a"}, {10, 20})); }, "restore_estimate",
       "paths=Vec_PathBuf", nullptr},
      {"start restore", [&] { ASSERT_FALSE(rs.Start(15, d_, {"/a", "/b"}, {"in"}, {"ex"})); }, "start_restore",
       "include_attrs=Vec_String", [&](Value& v) {
         obj = Object(v.Raw().obj_ptr);
         oinfo = v.Raw().oinfo_ptr;
         live += 2;
       }},
      {"next block", [&] { obj.NextBlock(16, d_); }, "get_next_block", "reqid=16", [&](Value& v) {
         binfo = v.Raw().binfo_ptr;
         block = v.Raw().buf;
         live += 2;
       }},
      {"free block mem", [&] { ASSERT_FALSE(obj.FreeBlockMem(17, d_, block, binfo)); }, "free_block_mem",
       "len=5, offset=0, block_type=\"\"", [&](Value&) { --live; }},
      {"block checkpoint", [&] { obj.UpdateBlockCkpt(18, d_, true, binfo); }, "checkpoint_block",
       "binfo_ptr=BlockInfo", [&](Value&) { --live; }},
      {"next attribute", [&] { obj.NextAttribute(19, d_); }, "get_next_attr", "reqid=19",
       [&](Value& v) { obj.DoneAttribute(v.Raw().attrinfo_ptr); }},
      {"folder init done", [&] { obj.FolderInitDone(20, d_); }, "folder_init_done", "reqid=20", nullptr},
      {"done object", [&] { obj.DoneObject(21, d_, oinfo, true); }, "done_object", "write_error=true",
       [&](Value&) { live -= 2; }},
      {"checkpoint file name", [&] { rs.GetCheckpointFileName(22, d_); }, "get_restore_checkpoint_file_name",
       "rst_ptr=Restore", nullptr},
      {"abort restore", [&] { rs.Abort(); }, "abort_restore", "ptr=Restore", {}},
      {"close restore", [&] { rs.Close(23, d_); }, "close_restore", "reqid=23", [&](Value&) { --live; }},
      {"close cached read", [&] { cr.Close(24, d_); }, "close_cached_read", "reqid=24", [&](Value&) { --live; }},
      {"end read", [&] { rd.End(25, d_, 2); }, "end_read_session", "state=2", nullptr},
      {"read stats", [&] { rd.FreeReadStatsPtr(rd.GetStats()); }, "free_read_stats", "rstats=ReadStats", {}},
      {"done read", [&] { rd.Done(); }, "done_read", "rd_ptr=Read", {}},
      {"check meta", [&] { nc.CheckMeta(26, d_); }, "network_check_meta", "reqid=26",
       [&](Value& v) { nc.FreeConnectivityInfo(v.Raw().connectivity_ptr); }},
      {"check data", [&] { nc.CheckData(27, d_); }, "network_check_data", "reqid=27",
       [&](Value& v) { nc.FreeTargetStoreResults(v.Raw().target_store_results); }},
      {"proxy token", [&] { GetProxyAuthToken(28, d_, pah.get()); }, "get_auth_token", "reqid=28",
       [&](Value& v) { challenge = v.Raw().proxy_auth_token, ++live; }},
      {"proxy answer", [&] { ASSERT_FALSE(SetProxyAuthToken(29, d_, pah.get(), challenge, "resp", "gss", "ck")); },
       "set_auth_token", "cookie_ptr=\"ck\", response_token_ptr=\"resp\", gssapi_token_ptr=\"gss\"",
       [&](Value&) { --live; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    size_t asked = fakevelmar::journal_of(r.exportName).size();
    r.call();
    EXPECT_EQ(fakevelmar::journal_of(r.exportName).size(), asked + 1);
    EXPECT_THAT(lastArgs(r.exportName), HasSubstr(r.args));
    bool queued = lastArgs(r.exportName).find("reqid=") != std::string::npos;
    if (queued) {
      Value v = next();
      EXPECT_FALSE(FromErrinfo(v.ErrInfo()));
      if (r.answer) r.answer(v);
      else ReleaseValue(v.Raw());
    }
    EXPECT_EQ(fakevelmar::leaks().size(), base + live) << ::testing::PrintToString(fakevelmar::leaks());
  }
  EXPECT_FALSE(rs);
  EXPECT_FALSE(cr);
  EXPECT_FALSE(obj);
  EXPECT_THAT(lastArgs("restore_estimate"), HasSubstr("ed_keys=Vec_u64"));
  EXPECT_THAT(fakevelmar::journal_of("add_u64_element_to_vec").back().args, HasSubstr("element=20"));
  auto adds = fakevelmar::journal_of("add_restore_path");
  ASSERT_GE(adds.size(), 2u);
  EXPECT_THAT(adds[adds.size() - 1].args, HasSubstr("\"/b\""));
  nc.Close();
  rd.Close();
  EXPECT_FALSE(rd);
  pah.Close();
  EXPECT_EQ(fakevelmar::leaks().size(), 1u) << ::testing::PrintToString(fakevelmar::leaks());
}

TEST_F(Binding, ARefusedProxyTokenStillAnswersTheChallengeWithoutTheSecret) {
  auto* bp = new_backup_params("https://127.0.0.1:1", 1, 2, new_session("s", "t"), "tenant", 3, "Dedup");
  ProxyAuthHandler pah(set_token_auth_supported_bkp(bp));
  free_backup_params(bp);
  GetProxyAuthToken(1, d_, pah.get());
  CProxyAuthToken* challenge = next().Raw().proxy_auth_token;
  auto err = SetProxyAuthToken(2, d_, pah.get(), challenge, std::string("se\0cret", 7), "g", "c");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "proxy response token holds a zero byte");
  EXPECT_THAT(lastArgs("set_auth_token"), HasSubstr("cookie_ptr=\"\", response_token_ptr=\"\", gssapi_token_ptr=\"\""));
  next();
  pah.Close();
  EXPECT_EQ(fakevelmar::leaks().size(), 1u) << ::testing::PrintToString(fakevelmar::leaks());
}

TEST_F(Binding, OnlyTheAttributeListingReachesTheEngine) {
  Backup b = backup();
  const ListObjectsSysOp& op = b;
  for (auto err : {op.ListObjects(5, d_, "s", "/", "", false, 1, {}, true, false),
                   op.ListObjectsV2(6, d_, "s", "/", "", false, 1, {}, true, false)}) {
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("not supported"));
  }
  EXPECT_THAT(fakevelmar::journal_of("backup_fetch_qn_objects"), IsEmpty());
  EXPECT_THAT(fakevelmar::journal_of("backup_fetch_qn_objects_v2"), IsEmpty());
  ASSERT_FALSE(op.ListObjectsWithAttr(7, d_, "s", "/", "", false, 1, {}, true, true));
  ReleaseValue(next().Raw());
  b.Close();
}

TEST_F(Binding, SyncMethodIsCopiedAndItsBufferGivenBack) {
  Backup b = backup();
  fakevelmar::Script answer;
  answer.fields["buf"] = "Dedup";
  fakevelmar::script_export("get_sync_method", answer);
  size_t base = fakevelmar::leaks().size();
  auto m = b.GetSyncMethod("/p", FileStat{.StatAttr = "x"}, "Blob", true);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, "Dedup");
  EXPECT_THAT(lastArgs("get_sync_method"), HasSubstr("prev_sync_method=\"Blob\", no_blob=true"));
  EXPECT_EQ(fakevelmar::leaks().size(), base);
  b.Close();
}

TEST_F(Binding, RefusedTextsMakeNothingTheEngineCannotTakeBack) {
  Backup b = backup();
  BackupFile f = [&] {
    EXPECT_FALSE(b.StartFile(1, d_, "/file", FileStat{}, "Dedup"));
    return BackupFile(next().BackupFile());
  }();
  const std::string bad("a\0b", 3);
  const AttrMap badAttrs{{"ok", {"v", ""}}, {"x", {"v", bad}}};
  struct Row {
    const char* name;
    std::function<kit::Error()> call;
    const char* exportName;
    bool hint;
  };
  const Row rows[] = {
      {"commit tag", [&] { return b.CommitV3(0, 0, {"ok", bad}, {{"e", "v"}}, 2, d_); }, "commit_backup", false},
      {"commit event name", [&] { return b.CommitV3(0, 0, {}, {{"e", "v"}, {bad, "v"}}, 2, d_); }, "commit_backup",
       false},
      {"blob attribute", [&] { return b.BackupBlob(3, d_, "/b", FileStat{.StatAttr = "s"}, "c", badAttrs, {}); },
       "backup_blob", false},
      {"blob checksum", [&] { return b.BackupBlob(3, d_, "/b", FileStat{}, "c", {}, {{bad, "c"}}); }, "backup_blob",
       false},
      {"folder path", [&] { return b.CreateFolder(4, d_, bad, FileStat{}, {}, false); }, "create_folder", false},
      {"delete sync method", [&] { return b.Delete(5, d_, "/p", 0, 0, 0, bad, {}); }, "delete_file", false},
      {"delete folder attr", [&] { return b.DeleteFolder(6, d_, "/p", 0, 0, 0, badAttrs); }, "delete_folder", false},
      {"page token", [&] { return b.GetCSetAttr(7, d_, {}, bad); }, "get_cset_attr", false},
      {"snapshot attr", [&] { return b.SetSnapshotAttr(8, d_, {{bad, ""}}); }, "set_snapshot_attr", false},
      {"map attribute ids", [&] { return b.InitMap(9, d_, nullptr, {bad}, false); }, "init_map", false},
      {"listing cookie", [&] { return b.ListObjectsWithAttr(10, d_, "s", "/", bad, false, 1, {}, true, false); },
       "backup_fetch_qn_objects_with_attrs", false},
      {"sync method path", [&] { return b.GetSyncMethod(bad, FileStat{}, "", false).error(); }, "get_sync_method",
       false},
      {"hash algorithm", [&] { return b.GetNewChecksumObjSys(bad).error(); }, "get_new_checksum_obj", true},
      {"file attributes", [&] { return f.WriteAttributes(d_, badAttrs); }, "file_write_attributes", false},
  };
  size_t base = fakevelmar::leaks().size();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kit::Error err = r.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(asErr(err)->Errcode, 400);
    EXPECT_EQ(asErr(err)->AbortHint, r.hint);
    EXPECT_THAT(fakevelmar::journal_of(r.exportName), IsEmpty());
    EXPECT_THAT(fakevelmar::journal_of("new_attribute_map"), IsEmpty());
    EXPECT_THAT(fakevelmar::journal_of("new_string_vec_map"), IsEmpty());
    EXPECT_EQ(fakevelmar::leaks().size(), base) << ::testing::PrintToString(fakevelmar::leaks());
  }
  f.Close(11, d_);
  next();
  b.Close();
}

TEST_F(Binding, BuildersKeepOrderAndCheckEveryTextFirst) {
  auto v = NewStrVec({"x", "y"});
  ASSERT_TRUE(v.ok());
  auto adds = fakevelmar::journal_of("add_str_to_vec");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_THAT(adds[0].args, HasSubstr("\"x\""));
  EXPECT_THAT(adds[1].args, HasSubstr("\"y\""));
  // The list goes to an export that takes it over.
  auto* bp = new_backup_params("u", 1, 1, new_session("s", "t"), "t", 1, "Dedup");
  set_nwfilter_params(bp, *v, new_str_vec(), false, 0);
  free_backup_params(bp);

  size_t before = fakevelmar::journal_of("new_str_vec").size();
  auto bad = NewStrVec({"ok", std::string("a\0b", 3)});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(asErr(bad.error())->Errcode, 400);
  EXPECT_FALSE(asErr(bad.error())->AbortHint);  // only the item fails
  EXPECT_EQ(fakevelmar::journal_of("new_str_vec").size(), before);  // nothing made

  auto m = NewStringVecMap({{"q", std::string("\x00\x01", 2)}, {std::string("k\0", 2), "v"}});
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(fakevelmar::journal_of("new_string_vec_map"), IsEmpty());
  auto live = fakevelmar::leaks();
  EXPECT_EQ(live.size(), 1u) << ::testing::PrintToString(live);
}

TEST_F(Binding, TextsAreRefusedWithAZeroByteAndPathsPassByteExact) {
  auto bad = CText::Make(std::string("/a/b\0c", 6), "path", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "path holds a zero byte");
  auto session = CText::Make(std::string("tok\0en", 6), "refresh token", true);
  ASSERT_FALSE(session.ok());
  EXPECT_TRUE(asErr(session.error())->AbortHint);
  EXPECT_EQ(session.error().Text(), "refresh token holds a zero byte");  // never the secret itself

  Backup b = backup();
  const std::string latin1 = "/d\xE9j\xE0";  // not UTF-8
  ASSERT_FALSE(b.StartFile(5, d_, latin1, FileStat{}, "Dedup"));
  EXPECT_THAT(lastArgs("start_file"), HasSubstr("path=\"/d\\xE9j\\xE0\""));
  Value v = next();
  EXPECT_FALSE(FromErrinfo(v.ErrInfo()));
  BackupFile(v.BackupFile()).Close(6, d_);
  next();
  b.Close();
}

TEST_F(Binding, BuffersAndViews) {
  // Length 0 gives empty views whatever the pointer.
  uint8_t junk[4] = {1, 2, 3, 4};
  CBuffer z{junk, 0, 4, 1};
  EXPECT_TRUE(Slice(z).empty());
  EXPECT_EQ(GetString(z), "");
  EXPECT_TRUE(SliceCopy(z).empty());
  EXPECT_TRUE(BufferOK(CBuffer{nullptr, 0, 0, 1}));
  EXPECT_FALSE(BufferOK(CBuffer{nullptr, 3, 3, 1}));
  EXPECT_FALSE(BufferOK(CBuffer{junk, 5, 4, 1}));
  EXPECT_FALSE(BufferOK(CBuffer{junk, kMaxView + 1, ~uint64_t{0}, 1}));

  // GetBuffer of nothing still asks the engine, for length 0.
  auto e = GetBuffer(std::string_view());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->len, 0u);
  EXPECT_THAT(lastArgs("alloc_buf"), HasSubstr("len=0"));
  free_buffer(*e);

  auto g = GetBuffer(std::string_view("hello"));
  ASSERT_TRUE(g.ok());
  Buffer buf(*g);
  EXPECT_EQ(buf.GetString(), "hello");
  // Above the capacity is refused and the length kept.
  EXPECT_TRUE(buf.SetLen(buf.Cap() + 1));
  EXPECT_EQ(buf.Len(), 5u);
  EXPECT_FALSE(buf.SetLen(2));
  EXPECT_EQ(buf.GetString(), "he");
  free_buffer(*g);

  // A short answer is refused and given back.
  fakevelmar::Script shortAnswer;
  shortAnswer.fields["len"] = "3";
  fakevelmar::script_export("alloc_buf", shortAnswer);
  auto s = GetBuffer(std::string_view("whole file"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(asErr(s.error())->Errcode, 400);
  EXPECT_EQ(fakevelmar::journal_of("free_buffer").size(), 3u);
  EXPECT_EQ(fakevelmar::leaks().size(), 1u) << ::testing::PrintToString(fakevelmar::leaks());
}

TEST_F(Binding, BrokenRecordArrivesAsAnErrorAndIsStillReleasable) {
  fakevelmar::Script broken;
  broken.fields["buf"] = "name";
  broken.fields["buf_len"] = "99";  // beyond its capacity of 4
  fakevelmar::script_export("get_hcache_file_name", broken);
  Backup b = backup();
  get_hcache_file_name(3, d_.get(), b.get(), "/p");
  auto [v, err] = d_.Response();
  ASSERT_TRUE(err);
  EXPECT_EQ(asErr(err)->Errcode, 400);
  ReleaseValue(v.Raw());
  b.Close();
  EXPECT_EQ(fakevelmar::leaks().size(), 1u) << ::testing::PrintToString(fakevelmar::leaks());
}

TEST(BindingErrors, Conversions) {
  EXPECT_FALSE(FromErrcode(0));
  auto e = FromErrcode(-7);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Lumarc error: -7");
  EXPECT_TRUE(asErr(e)->AbortHint);

  char msg[] = "Error { kind: Network }";
  struct Row {
    const char* name;
    ErrInfo info;
    bool isErr;
    int64_t code;
    std::string text;
    bool hint;
  };
  const Row rows[] = {
      {"code 0 with a message", {0, {reinterpret_cast<uint8_t*>(msg), 5, 24, 1}, true}, false, 0, "", false},
      {"engine code", {100095, {reinterpret_cast<uint8_t*>(msg), 23, 24, 1}, false}, true, 100095, msg, false},
      {"abort hint", {100031, {nullptr, 0, 0, 1}, true}, true, 100031, "", true},
      {"broken message", {100033, {nullptr, 4, 4, 1}, false}, true, 100033, "Lumarc error: 100033", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto err = FromErrinfo(&r.info);
    ASSERT_EQ(static_cast<bool>(err), r.isErr);
    if (!err) continue;
    EXPECT_EQ(asErr(err)->Errcode, r.code);
    EXPECT_EQ(err.Text(), r.text);
    EXPECT_EQ(asErr(err)->AbortHint, r.hint);
  }
  EXPECT_FALSE(FromErrinfo(nullptr));
  auto p = GetParamError("Error creating new BackupParams", 400);
  EXPECT_EQ(p.Text(), "Error creating new BackupParams");
  EXPECT_TRUE(asErr(p)->AbortHint);
  EXPECT_THAT(ListObjectsRefused("ListObjectsV2").Text(), HasSubstr("not supported"));
}

TEST_F(Binding, IpcChannelLenAndEmptyHandle) {
  Dispatcher none;
  size_t calls = fakevelmar::journal_of("ipc_channel_len").size();
  EXPECT_EQ(none.IpcChannelLen(), 0u);
  EXPECT_EQ(fakevelmar::journal_of("ipc_channel_len").size(), calls);
  EXPECT_EQ(d_.IpcChannelLen(), 0u);
  EXPECT_THAT(fakevelmar::journal_of("new_dispatcher").back().args,
              HasSubstr("io_threads=1, blocking_threads=2, cap=16, job_id=7, operation=\"test\""));
}

TEST_F(Binding, FailingGetResponseGivesTheCodeError) {
  fakevelmar::fail_get_response(1);
  auto [v, err] = d_.Response();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Lumarc error: -1");
  EXPECT_EQ(asErr(err)->Errcode, -1);
}

}  // namespace
}  // namespace lumarc_sys
