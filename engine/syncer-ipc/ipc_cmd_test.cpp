#include "ipc_cmd.h"

// The table names only the fields each text form shows.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <set>

using namespace syncer_ipc;

namespace {

// Builds every command with representative field values.
std::vector<std::pair<IpcCmd, std::string>> all_text_forms() {
  std::vector<std::pair<IpcCmd, std::string>> t;
  auto add = [&](IpcCmd c, std::string s) { t.emplace_back(std::move(c), std::move(s)); };
  add(cmd::NewBackup{}, "Cmd=IpcCmd::NewBackup, backup_params=None");
  add(cmd::StartBackup{}, "Cmd=IpcCmd::StartBackup");
  add(cmd::SetCSetAttr{}, "Cmd=IpcCmd::SetCSetAttr");
  add(cmd::GetCSetAttr{{}, {"a"}, "tok"}, "Cmd=IpcCmd::GetCSetAttr");
  add(cmd::SetSnapshotAttr{}, "Cmd=IpcCmd::SetSnapshotAttr");
  add(cmd::GetSnapshotAttr{}, "Cmd=IpcCmd::GetSnapshotAttr");
  add(cmd::BackupFetchQnObjects{{}, "s1", {"/a"}, "c", true, 5}, "Cmd=IpcCmd::BackupFetchQnObjects");
  add(cmd::BackupFetchQnObjectsWithAttrs{{}, "s1", {"/a"}, "c", true, 5, false, true},
      "Cmd=IpcCmd::BackupFetchQnObjectsWithAttrs, snap_id=\"s1\", path=\"/a\", cookie=\"c\", "
      "resync=true, limit=5, recurse=false, fetch_uncommitted=true");
  add(cmd::BackupFetchQnObjectsV2{{}, "s1", {"/a"}, "", false, 0, true, false, true, false},
      "Cmd=IpcCmd::BackupFetchQnObjectsV2, snap_id=\"s1\", path=\"/a\", cookie=\"\", "
      "resync=false, limit=0, recurse=true, fetch_uncommitted=false, fetch_bmap=true, "
      "include_components=false");
  add(cmd::BackupMultiSnapshotsLookup{{}, "s2", {"/b"}, {"x"}},
      "Cmd=IpcCmd::BackupMultiSnapshotsLookup, snap_id=\"s2\", path=\"/b\".");
  add(cmd::UpdateResync{{}, "mapresync"}, "Cmd=IpcCmd::UpdateResync, stage=\"mapresync\"");
  add(cmd::AllocMem{{}, 4096}, "Cmd=IpcCmd::AllocMem, mem_size=4096");
  add(cmd::StartFile{{}, {"/f"}, nullptr}, "Cmd=IpcCmd::StartFile, path=\"/f\", file_args=None");
  add(cmd::Write{}, "Cmd=IpcCmd::Write");
  add(cmd::WriteSpecial{}, "Cmd=IpcCmd::WriteSpecial");
  add(cmd::UpdateCheksum{}, "Cmd=IpcCmd::UpdateCheksum");
  add(cmd::FinishChecksum{}, "Cmd=IpcCmd::FinishChecksum");
  add(cmd::CommitFile{},
      "Cmd=IpcCmd::CommitFile, file_id=0, comp_algo=\"\", comp_level=0, sync_method=\"\", "
      "path=\"\", size=0");
  add(cmd::BackupBlob{{}, {"/g"}}, "Cmd=IpcCmd::BackupBlob, path=\"/g\", file_args=None");
  add(cmd::CommitBackup{{}, -5, 3600, {"t1", "t2"}, nullptr},
      "Cmd=IpcCmd::CommitBackup, custom_ts=-5, utc_off=3600, tags=[\"t1\", \"t2\"], "
      "event_attr_map=None");
  add(cmd::EndSession{{}, -1}, "Cmd=IpcCmd::EndSession, state=-1");
  add(cmd::Delete{{}, {"/d"}}, "Cmd=IpcCmd::Delete, path=\"/d\"");
  add(cmd::NewRead{}, "Cmd=IpcCmd::NewRead");
  add(cmd::InitRestore{}, "Cmd=IpcCmd::InitRestore");
  add(cmd::StartRestore{{}, {{"/r1"}, {"/r2"}}},
      "Cmd=IpcCmd::StartRestore, paths=[\"/r1\", \"/r2\"]");
  add(cmd::RestoreEstimate{{}, {{"/r"}}, {1, 2}},
      "Cmd=IpcCmd::RestoreEstimate, paths=[\"/r\"], ed_keys=[1, 2]");
  add(cmd::ReadFetch{{}, "s", {"/p"}, "k", 10, {"a"}, true, false, true, "base"},
      "Cmd=IpcCmd::ReadFetch, snapshot_id=\"s\", path=\"/p\", cookie=\"k\", limit=10, "
      "include_attrs=[\"a\"], recurse=true, fetch_bmap=false, continue_on_block_error=true, "
      "diff_fetch=\"base\"");
  add(cmd::ReadFetchDownloadInfo{{}, {"b1"}},
      "Cmd=IpcCmd::ReadFetchDownloadInfo, block_ids=[\"b1\"]");
  add(cmd::ReadFetchQnObjects{{}, "s", {"/p"}, "", false, 1, true, true},
      "Cmd=IpcCmd::ReadFetchQnObjects, snap_id=\"s\", path=\"/p\", cookie=\"\", resync=false, "
      "limit=1, recurse=true, exclude_quarantined=true");
  add(cmd::ReadFetchQnObjectsWithAttrs{{}, "s", {"/p"}, "", false, 1, true},
      "Cmd=IpcCmd::ReadFetchQnObjectsWithAttrs, snap_id=\"s\", path=\"/p\", cookie=\"\", "
      "resync=false, limit=1, recurse=true");
  add(cmd::ReadFetchQnObjectsV2{{}, "s", {"/p"}, "", true, 2, false, true, true},
      "Cmd=IpcCmd::ReadFetchQnObjectsV2, snap_id=\"s\", path=\"/p\", cookie=\"\", resync=true, "
      "limit=2, exclude_quarantined=false, fetch_bmap=true, include_components=true");
  add(cmd::EndReadSession{{}, 2}, "Cmd=IpcCmd::EndReadSession, state=2");
  add(cmd::SetFileLimit{{}, 7}, "Cmd=IpcCmd::SetFileLimit, limit=7");
  add(cmd::NextObject{}, "Cmd=IpcCmd::NextObject");
  add(cmd::DoneObject{}, "Cmd=IpcCmd::DoneObject");
  add(cmd::FolderInitDone{}, "Cmd=IpcCmd::FolderInitDone");
  add(cmd::NextBlock{}, "Cmd=IpcCmd::NextBlock");
  add(cmd::NextComponent{}, "Cmd=IpcCmd::NextComponent");
  add(cmd::NextAttribute{}, "Cmd=IpcCmd::NextAttribute");
  add(cmd::FreeBlockMem{}, "Cmd=IpcCmd::FreeBlockMem");
  add(cmd::CheckpointBlock{}, "Cmd=IpcCmd::CheckpointBlock");
  add(cmd::CleanupCheckpoint{}, "Cmd=IpcCmd::CleanupCheckpoint");
  add(cmd::GetCheckpointFileName{}, "Cmd=IpcCmd::GetCheckpointFileName");
  add(cmd::ReadDir{{}, {"/p"}, 3, "n"},
      "Cmd=IpcCmd::ReadDir, path=\"/p\", limit=3, next_cookie=\"n\"");
  add(cmd::MSFetch{}, "Cmd=IpcCmd::MSFetch, ms_fetch_params=None");
  add(cmd::MSFetchV2{}, "Cmd=IpcCmd::MSFetchV2, ms_fetch_params=None");
  add(cmd::Lookup{{}, {"/p"}}, "Cmd=IpcCmd::Lookup, path=\"/p\"");
  add(cmd::MultiSnapshotsLookup{{}, "s", {"/p"}},
      "Cmd=IpcCmd::MultiSnapshotsLookup, snap_id=\"s\", path=\"/p\"");
  add(cmd::FetchChunks{{}, nullptr, "c"}, "Cmd=IpcCmd::FetchChunks, paths=None, cookie=\"c\"");
  add(cmd::InitCache{}, "Cmd=IpcCmd::InitCache, cache_params=None");
  add(cmd::ReadBlocks{}, "Cmd=IpcCmd::ReadBlocks");
  add(cmd::ReadFile{{}, {"/p"}, 8, 16}, "Cmd=IpcCmd::ReadFile, path=\"/p\", offset=8, size=16");
  add(cmd::MultiSnapshotsReadFile{{}, "s", {"/p"}, 0, 1},
      "Cmd=IpcCmd::MultiSnapshotsReadFile, snap_id=\"s\", path=\"/p\", offset=0, size=1");
  add(cmd::CachedLookup{{}, {"/p"}}, "Cmd=IpcCmd::CachedLookup, path=\"/p\"");
  add(cmd::CachedMultiSnapshotsLookup{{}, {"/p"}, "s"},
      "Cmd=IpcCmd::CachedMultiSnapshotsLookup, path=\"/p\", snap_id=\"s\"");
  add(cmd::CreateFolder{{}, {"/f"}, nullptr, nullptr, true},
      "Cmd=IpcCmd::CreateFolder, path=\"/f\", file_args=None, skip_batch_wait=true");
  add(cmd::DeleteFolder{{}, {"/f"}}, "Cmd=IpcCmd::DeleteFolder, path=\"/f\"");
  add(cmd::InitHCache{}, "Cmd=IpcCmd::InitHCache hctype=None");
  add(cmd::InitMap{}, "Cmd=IpcCmd::InitMap hctype=None");
  add(cmd::NextListObject{}, "Cmd=IpcCmd::NextListObject");
  add(cmd::NewExpunge{}, "Cmd=IpcCmd::NewExpunge, expunge_params=None");
  add(cmd::Expunge{{}, "s", {"/x"}}, "Cmd=IpcCmd::Expunge, snap_id=\"s\", path=\"/x\"");
  add(cmd::EndExpungeSession{{}, 1}, "Cmd=IpcCmd::EndExpungeSession, state=1");
  add(cmd::BackupAbort{}, "Cmd=IpcCmd::BackupAbort");
  add(cmd::CloseFile{}, "Cmd=IpcCmd::CloseFile, file_id=0, path=\"\"");
  add(cmd::CloseRestore{}, "Cmd=IpcCmd::CloseRestore");
  add(cmd::CloseCachedRead{}, "Cmd=IpcCmd::CloseCachedRead");
  add(cmd::GetCachedReadStats{}, "Cmd=IpcCmd::GetCachedReadStats");
  add(cmd::GetProxyAuthToken{}, "Cmd=IpcCmd::GetProxyAuthToken");
  add(cmd::SetProxyAuthToken{{}, {}, "secret-token", "gss", "cookie"},
      "Cmd=IpcCmd::SetProxyAuthToken");
  add(cmd::GetAccessToken{}, "Cmd=IpcCmd::GetAccessToken");
  add(cmd::SetCloudRetryDuration{{}, 5}, "Cmd=IpcCmd::SetCloudRetryDuration");
  add(cmd::SetQNRetryDuration{{}, 5}, "Cmd=IpcCmd::SetQNRetryDuration");
  add(cmd::GetHCacheFileName{{}, {"/h"}}, "Cmd=IpcCmd::GetHCacheFileName, path=\"/h\"");
  add(cmd::RebuildFileHC{{}, {"/h"}}, "Cmd=IpcCmd::RebuildFileHC, path=\"/h\"");
  add(cmd::DeleteSymLink{{}, {"/l"}}, "Cmd=IpcCmd::DeleteSymLink, symlink_path=\"/l\"");
  add(cmd::CreateFolderWithSymlink{{}, {"/f"}, {"/f/l"}, {"../t"}},
      "Cmd=IpcCmd::CreateFolderWithSymlink, folder_path=\"/f\", symlink_path=\"/f/l\", "
      "target=\"../t\"");
  add(cmd::DeleteFolderWithSymlink{{}, {"/f"}, {"/f/l"}},
      "Cmd=IpcCmd::DeleteFolderWithSymlink, folder_path=\"/f\", symlink_path=\"/f/l\"");
  add(cmd::StartContainer{{}, {"/c"}}, "Cmd=IpcCmd::StartContainer, path=\"/c\"");
  add(cmd::ContainerWriteComponentBlob{{}, {"/c"}, "id1"},
      "Cmd=IpcCmd::ContainerWriteComponentBlob, container_path=\"/c\", component_id=\"id1\"");
  add(cmd::ContainerWriteAttributes{{}, {"/c"}},
      "Cmd=IpcCmd::ContainerWriteAttributes, container_path=\"/c\"");
  add(cmd::ContainerCommit{{}, {"/c"}, 4},
      "Cmd=IpcCmd::ContainerCommit, container_path=\"/c\", components_count=4");
  add(cmd::CloseContainer{{}, {"/c"}}, "Cmd=IpcCmd::CloseContainer, container_path=\"/c\"");
  add(cmd::NewNetworkCheck{}, "Cmd=IpcCmd::NewNetworkCheck, params=None");
  add(cmd::NetworkCheckMeta{}, "Cmd=IpcCmd::NetworkCheckMeta");
  add(cmd::NetworkCheckData{}, "Cmd=IpcCmd::NetworkCheckData");
  return t;
}

}  // namespace

TEST(IpcCmd, TextFormOfEveryCommand) {
  auto table = all_text_forms();
  ASSERT_EQ(table.size(), kIpcCmdCount);
  std::set<size_t> seen;
  for (const auto& [c, want] : table) {
    EXPECT_EQ(text_form(c), want);
    // The dispatcher names a command that shows nothing else without keeping its text.
    const bool name_only = want == text_form_of_name(cmd_name(c));
    EXPECT_EQ(text_form_is_name(c), name_only) << want;
    seen.insert(c.index());
  }
  EXPECT_EQ(seen.size(), kIpcCmdCount) << "each variant appears once";
}

TEST(IpcCmd, ReportKindsFollowTheCommandTable) {
  EXPECT_EQ(report_kind(cmd::NewBackup{}), Report::AbortHintOnly);
  EXPECT_EQ(report_kind(cmd::StartBackup{}), Report::AbortHintThenSession);
  EXPECT_EQ(report_kind(cmd::AllocMem{}), Report::None);
  EXPECT_EQ(report_kind(cmd::InitRestore{}), Report::Read);
  EXPECT_EQ(report_kind(cmd::RestoreEstimate{}), Report::Restore);
  EXPECT_EQ(report_kind(cmd::NextBlock{}), Report::RestoreContext);
  EXPECT_EQ(report_kind(cmd::NextComponent{}), Report::Object);
  EXPECT_EQ(report_kind(cmd::Expunge{}), Report::Expunge);
  EXPECT_EQ(report_kind(cmd::ContainerCommit{}), Report::Container);
  EXPECT_EQ(report_kind(cmd::RebuildFileHC{}), Report::AbortHintThenSession);
  EXPECT_EQ(report_kind(cmd::NextListObject{}), Report::AbortHintOnly);
  EXPECT_EQ(report_kind(cmd::NetworkCheckData{}), Report::None);
}

TEST(IpcCmd, DebugFormsEscapeTextsAndShowRawPathBytes) {
  EXPECT_EQ(debug_text("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(debug_text("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(debug_path("/x\xff/y"), "\"/x\\xFF/y\"");
  EXPECT_EQ(text_form(cmd::Lookup{{}, {"/bad\xfe"}}), "Cmd=IpcCmd::Lookup, path=\"/bad\\xFE\"");
}

TEST(IpcCmd, RequestDebugForm) {
  IpcRequest r{7, cmd::StartBackup{}};
  EXPECT_EQ(debug_form(r), "IpcRequest { reqid: 7, cmd: Cmd=IpcCmd::StartBackup }");
}
