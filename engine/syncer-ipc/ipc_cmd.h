#pragma once
// The command set: what each queued export hands to the dispatcher.
//
// Every variant owns copies of what its export handed over: a handle (a new
// share of an engine object, which the command keeps alive until it has
// answered) and plain fields. Each variant lists, in `fields`, the fields that
// its text form "Cmd=IpcCmd::<Name>, f=..." shows.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_objects.h"

namespace infra::runtime {
class SpannedRuntime;
}

namespace syncer_ipc {

// What the dispatcher does with a failed command's error before answering.
enum class Report : uint8_t {
  None,
  AbortHintOnly,
  Session,
  AbortHintThenSession,
  Container,
  Restore,
  Object,
  RestoreContext,
  Read,
  Expunge,
};

// The handle of the four block and attribute commands of a restore.
struct RestoreContext {
  enum class Kind : uint8_t { Object = 0, Component = 1 };
  Kind kind = Kind::Object;
  ObjCtxRef object;
  ComponentCtxRef component;
};

using RuntimeRef = std::shared_ptr<const infra::runtime::SpannedRuntime>;
using Texts = std::vector<std::string>;

// A path kept as the caller's raw bytes; its debug form is quoted like a text.
struct PathBytes {
  std::string bytes;
};

namespace cmd {

#define VELMAR_IPC_CMD(Name, Num, Rep)                     \
  struct Name {                                            \
    static constexpr uint8_t kNum = Num;                   \
    static constexpr std::string_view kName = #Name;       \
    static constexpr Report kReport = Report::Rep;

#define VELMAR_NO_FIELDS \
  template <class F>     \
  void fields(F&&) const {}

VELMAR_IPC_CMD(NewBackup, 0, AbortHintOnly)
  RuntimeRef runtime;
  BackupParamsRef backup_params;
  template <class F> void fields(F&& f) const { f("backup_params", backup_params); }
};
VELMAR_IPC_CMD(StartBackup, 1, AbortHintThenSession)
  BackupRef bkp;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(SetCSetAttr, 2, Session)
  BackupRef bkp;
  StringVecMapRef attrs;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetCSetAttr, 3, Session)
  BackupRef bkp;
  Texts attr_names;
  std::string next_page_token;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(SetSnapshotAttr, 4, Session)
  BackupRef bkp;
  StringVecMapRef attrs;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetSnapshotAttr, 5, Session)
  BackupRef bkp;
  Texts attr_names;
  std::string next_page_token;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(BackupFetchQnObjects, 6, Session)
  BackupRef bkp;
  std::string snap_id;
  PathBytes path;
  std::string cookie;
  bool resync = false;
  uint64_t limit = 0;
  bool recurse = false;
  bool fetch_uncommitted = false;
  bool exclude_quarantined = false;
  Texts include_attrs;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(BackupFetchQnObjectsWithAttrs, 7, Session)
  BackupRef bkp;
  std::string snap_id;
  PathBytes path;
  std::string cookie;
  bool resync = false;
  uint64_t limit = 0;
  bool recurse = false;
  bool fetch_uncommitted = false;
  Texts include_attrs;
  template <class F> void fields(F&& f) const {
    f("snap_id", snap_id); f("path", path); f("cookie", cookie); f("resync", resync);
    f("limit", limit); f("recurse", recurse); f("fetch_uncommitted", fetch_uncommitted);
  }
};
VELMAR_IPC_CMD(BackupFetchQnObjectsV2, 8, Session)
  BackupRef bkp;
  std::string snap_id;
  PathBytes path;
  std::string cookie;
  bool resync = false;
  uint64_t limit = 0;
  bool recurse = false;
  bool fetch_uncommitted = false;
  bool fetch_bmap = false;
  bool include_components = false;
  Texts include_attrs;
  template <class F> void fields(F&& f) const {
    f("snap_id", snap_id); f("path", path); f("cookie", cookie); f("resync", resync);
    f("limit", limit); f("recurse", recurse); f("fetch_uncommitted", fetch_uncommitted);
    f("fetch_bmap", fetch_bmap); f("include_components", include_components);
  }
};
VELMAR_IPC_CMD(BackupMultiSnapshotsLookup, 9, Session)
  BackupRef bkp;
  std::string snap_id;
  PathBytes path;
  Texts include_attrs;
  template <class F> void fields(F&& f) const { f("snap_id", snap_id); f("path", path); }
};
VELMAR_IPC_CMD(UpdateResync, 10, Session)
  BackupRef bkp;
  std::string stage;
  template <class F> void fields(F&& f) const { f("stage", stage); }
};
VELMAR_IPC_CMD(AllocMem, 11, None)
  BackupRef bkp;
  uint32_t mem_size = 0;
  template <class F> void fields(F&& f) const { f("mem_size", uint64_t{mem_size}); }
};
VELMAR_IPC_CMD(StartFile, 12, Session)
  BackupRef bkp;
  PathBytes path;
  FileArgsRef file_args;
  template <class F> void fields(F&& f) const { f("path", path); f("file_args", file_args); }
};
VELMAR_IPC_CMD(Write, 13, None)
  FileRef file;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(WriteSpecial, 14, None)
  FileRef file;
  SpecialChunkRef chunk;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(UpdateCheksum, 15, None)
  BackupRef bkp;
  ChecksumRef chkobj;
  const uint8_t* buf_ptr = nullptr;
  uint64_t size = 0;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(FinishChecksum, 16, None)
  ChecksumRef chkobj;
  VELMAR_NO_FIELDS
};
// Its text form reads file_id, comp_algo, comp_level, sync_method and path
// from the file handle and size from the final stat.
VELMAR_IPC_CMD(CommitFile, 17, None)
  FileRef file;
  FileStatRef stat;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(BackupBlob, 18, Session)
  BackupRef bkp;
  PathBytes path;
  FileArgsRef file_args;
  AttrMapRef attrs;
  StringVecMapRef cksum_map;
  std::shared_ptr<Buffer> data;
  template <class F> void fields(F&& f) const { f("path", path); f("file_args", file_args); }
};
VELMAR_IPC_CMD(CommitBackup, 19, Session)
  BackupRef bkp;
  int64_t custom_ts = 0;
  int64_t utc_off = 0;
  Texts tags;
  StringVecMapRef event_attr_map;
  template <class F> void fields(F&& f) const {
    f("custom_ts", custom_ts); f("utc_off", utc_off); f("tags", tags);
    f("event_attr_map", event_attr_map);
  }
};
VELMAR_IPC_CMD(EndSession, 20, Session)
  BackupRef bkp;
  int8_t state = 0;
  template <class F> void fields(F&& f) const { f("state", int64_t{state}); }
};
VELMAR_IPC_CMD(Delete, 21, Session)
  BackupRef bkp;
  PathBytes path;
  uint64_t prev_size = 0;
  uint64_t prev_dusize = 0;
  int64_t prev_mtime = 0;
  std::string sync_method;
  AttrMapRef attrs;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(NewRead, 22, AbortHintOnly)
  RuntimeRef runtime;
  ReadParamsRef params;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(InitRestore, 23, Read)
  ReadRef rd;
  RestoreParamsRef params;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(StartRestore, 24, AbortHintOnly)
  RestoreRef rst;
  std::vector<PathBytes> paths;
  Texts include_attrs;
  Texts exclude_attrs;
  template <class F> void fields(F&& f) const { f("paths", paths); }
};
VELMAR_IPC_CMD(RestoreEstimate, 25, Restore)
  RestoreRef rst;
  std::vector<PathBytes> paths;
  std::vector<uint64_t> ed_keys;
  template <class F> void fields(F&& f) const { f("paths", paths); f("ed_keys", ed_keys); }
};
VELMAR_IPC_CMD(ReadFetch, 26, None)
  ReadRef rd;
  std::string snapshot_id;
  PathBytes path;
  std::string cookie;
  uint64_t limit = 0;
  Texts include_attrs;
  bool recurse = false;
  bool fetch_bmap = false;
  bool continue_on_block_error = false;
  std::string diff_fetch;
  bool fetch_all_bmap = false;
  template <class F> void fields(F&& f) const {
    f("snapshot_id", snapshot_id); f("path", path); f("cookie", cookie); f("limit", limit);
    f("include_attrs", include_attrs); f("recurse", recurse); f("fetch_bmap", fetch_bmap);
    f("continue_on_block_error", continue_on_block_error); f("diff_fetch", diff_fetch);
  }
};
VELMAR_IPC_CMD(ReadFetchDownloadInfo, 27, None)
  ReadRef rd;
  Texts block_ids;
  template <class F> void fields(F&& f) const { f("block_ids", block_ids); }
};
VELMAR_IPC_CMD(ReadFetchQnObjects, 28, None)
  ReadRef rd;
  std::string snap_id;
  PathBytes path;
  std::string cookie;
  bool resync = false;
  uint64_t limit = 0;
  bool recurse = false;
  bool exclude_quarantined = false;
  bool fetch_uncommitted = false;
  Texts include_attrs;
  template <class F> void fields(F&& f) const {
    f("snap_id", snap_id); f("path", path); f("cookie", cookie); f("resync", resync);
    f("limit", limit); f("recurse", recurse); f("exclude_quarantined", exclude_quarantined);
  }
};
VELMAR_IPC_CMD(ReadFetchQnObjectsWithAttrs, 29, None)
  ReadRef rd;
  std::string snap_id;
  PathBytes path;
  std::string cookie;
  bool resync = false;
  uint64_t limit = 0;
  bool recurse = false;
  Texts include_attrs;
  template <class F> void fields(F&& f) const {
    f("snap_id", snap_id); f("path", path); f("cookie", cookie); f("resync", resync);
    f("limit", limit); f("recurse", recurse);
  }
};
VELMAR_IPC_CMD(ReadFetchQnObjectsV2, 30, None)
  ReadRef rd;
  std::string snap_id;
  PathBytes path;
  std::string cookie;
  bool resync = false;
  uint64_t limit = 0;
  bool exclude_quarantined = false;
  bool fetch_bmap = false;
  bool include_components = false;
  bool recurse = false;
  Texts include_attrs;
  template <class F> void fields(F&& f) const {
    f("snap_id", snap_id); f("path", path); f("cookie", cookie); f("resync", resync);
    f("limit", limit); f("exclude_quarantined", exclude_quarantined);
    f("fetch_bmap", fetch_bmap); f("include_components", include_components);
  }
};
VELMAR_IPC_CMD(EndReadSession, 31, Read)
  ReadRef rd;
  int8_t state = 0;
  template <class F> void fields(F&& f) const { f("state", int64_t{state}); }
};
VELMAR_IPC_CMD(SetFileLimit, 32, None)
  ReadRef rd;
  uint64_t limit = 0;
  template <class F> void fields(F&& f) const { f("limit", limit); }
};
VELMAR_IPC_CMD(NextObject, 33, Object)
  ObjCtxRef obj;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(DoneObject, 34, Object)
  ObjCtxRef obj;
  bool write_error = false;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(FolderInitDone, 35, Object)
  ObjCtxRef obj;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(NextBlock, 36, RestoreContext)
  RestoreContext ctx;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(NextComponent, 37, Object)
  ObjCtxRef obj;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(NextAttribute, 38, RestoreContext)
  RestoreContext ctx;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(FreeBlockMem, 39, RestoreContext)
  RestoreContext ctx;
  std::shared_ptr<Buffer> buf;
  std::string block_type;
  uint64_t len = 0;
  uint64_t offset = 0;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(CheckpointBlock, 40, RestoreContext)
  RestoreContext ctx;
  uint64_t len = 0;
  uint64_t offset = 0;
  bool write_error = false;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(CleanupCheckpoint, 41, None)
  RestoreRef rst;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetCheckpointFileName, 42, None)
  RestoreRef rst;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(ReadDir, 43, None)
  ReadRef rd;
  PathBytes path;
  uint64_t limit = 0;
  std::string next_cookie;
  template <class F> void fields(F&& f) const {
    f("path", path); f("limit", limit); f("next_cookie", next_cookie);
  }
};
VELMAR_IPC_CMD(MSFetch, 44, None)
  ReadRef rd;
  MSFetchParamsRef ms_fetch_params;
  template <class F> void fields(F&& f) const { f("ms_fetch_params", ms_fetch_params); }
};
VELMAR_IPC_CMD(MSFetchV2, 45, None)
  ReadRef rd;
  MSFetchParamsRef ms_fetch_params;
  template <class F> void fields(F&& f) const { f("ms_fetch_params", ms_fetch_params); }
};
VELMAR_IPC_CMD(Lookup, 46, None)
  ReadRef rd;
  PathBytes path;
  Texts include_attrs;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(MultiSnapshotsLookup, 47, None)
  ReadRef rd;
  std::string snap_id;
  PathBytes path;
  Texts include_attrs;
  template <class F> void fields(F&& f) const { f("snap_id", snap_id); f("path", path); }
};
VELMAR_IPC_CMD(FetchChunks, 48, None)
  ReadRef rd;
  FetchChunksReqRef paths;
  std::string cookie;
  template <class F> void fields(F&& f) const { f("paths", paths); f("cookie", cookie); }
};
VELMAR_IPC_CMD(InitCache, 49, None)
  ReadRef rd;
  CacheParamsRef cache_params;
  template <class F> void fields(F&& f) const { f("cache_params", cache_params); }
};
VELMAR_IPC_CMD(ReadBlocks, 50, None)
  ReadRef rd;
  ReadBlocksReqRef request;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(ReadFile, 51, None)
  CachedReadRef cr;
  PathBytes path;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint8_t* buf = nullptr;
  template <class F> void fields(F&& f) const {
    f("path", path); f("offset", offset); f("size", size);
  }
};
VELMAR_IPC_CMD(MultiSnapshotsReadFile, 52, None)
  CachedReadRef cr;
  std::string snap_id;
  PathBytes path;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint8_t* buf = nullptr;
  template <class F> void fields(F&& f) const {
    f("snap_id", snap_id); f("path", path); f("offset", offset); f("size", size);
  }
};
VELMAR_IPC_CMD(CachedLookup, 53, None)
  CachedReadRef cr;
  PathBytes path;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(CachedMultiSnapshotsLookup, 54, None)
  CachedReadRef cr;
  PathBytes path;
  std::string snap_id;
  template <class F> void fields(F&& f) const { f("path", path); f("snap_id", snap_id); }
};
VELMAR_IPC_CMD(CreateFolder, 55, Session)
  BackupRef bkp;
  PathBytes path;
  FileArgsRef file_args;
  AttrMapRef attrs;
  bool skip_batch_wait = false;
  template <class F> void fields(F&& f) const {
    f("path", path); f("file_args", file_args); f("skip_batch_wait", skip_batch_wait);
  }
};
VELMAR_IPC_CMD(DeleteFolder, 56, Session)
  BackupRef bkp;
  PathBytes path;
  uint64_t prev_size = 0;
  uint64_t prev_dusize = 0;
  int64_t prev_mtime = 0;
  AttrMapRef attrs;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(InitHCache, 57, AbortHintThenSession)
  BackupRef bkp;
  HCacheTypeRef hctype;
  template <class F> void fields(F&& f) const { f("hctype", hctype); }
};
VELMAR_IPC_CMD(InitMap, 58, AbortHintThenSession)
  BackupRef bkp;
  HCacheTypeRef hctype;
  Texts include_attrs;
  bool force_smap_download = false;
  template <class F> void fields(F&& f) const { f("hctype", hctype); }
};
VELMAR_IPC_CMD(NextListObject, 59, AbortHintOnly)
  ObjectReceiverRef receiver;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(NewExpunge, 60, None)
  RuntimeRef runtime;
  HCacheTypeRef hctype;
  ExpungeParamsRef expunge_params;
  template <class F> void fields(F&& f) const { f("expunge_params", expunge_params); }
};
VELMAR_IPC_CMD(Expunge, 61, Expunge)
  ExpungeRef exp;
  std::string snap_id;
  PathBytes path;
  template <class F> void fields(F&& f) const { f("snap_id", snap_id); f("path", path); }
};
VELMAR_IPC_CMD(EndExpungeSession, 62, Expunge)
  ExpungeRef exp;
  int8_t state = 0;
  template <class F> void fields(F&& f) const { f("state", int64_t{state}); }
};
VELMAR_IPC_CMD(BackupAbort, 63, None)
  BackupRef bkp;
  VELMAR_NO_FIELDS
};
// Its text form reads file_id and path from the file handle.
VELMAR_IPC_CMD(CloseFile, 64, None)
  FileRef file;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(CloseRestore, 65, None)
  RestoreRef rst;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(CloseCachedRead, 66, None)
  CachedReadRef cr;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetCachedReadStats, 67, None)
  CachedReadRef cr;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetProxyAuthToken, 68, None)
  ProxyAuthHandlerRef handler;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(SetProxyAuthToken, 69, None)
  ProxyAuthHandlerRef handler;
  ProxyAuthTokenRef token;
  std::string response_token;
  std::string gssapi_token;
  std::string cookie;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetAccessToken, 70, None)
  BackupRef bkp;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(SetCloudRetryDuration, 71, None)
  BackupRef bkp;
  uint32_t duration = 0;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(SetQNRetryDuration, 72, None)
  BackupRef bkp;
  uint32_t duration = 0;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetHCacheFileName, 73, None)
  BackupRef bkp;
  PathBytes path;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(RebuildFileHC, 74, AbortHintThenSession)
  BackupRef bkp;
  PathBytes path;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(DeleteSymLink, 75, Session)
  BackupRef bkp;
  PathBytes symlink_path;
  uint64_t prev_size = 0;
  uint64_t prev_dusize = 0;
  int64_t prev_mtime = 0;
  AttrMapRef attrs;
  template <class F> void fields(F&& f) const { f("symlink_path", symlink_path); }
};
VELMAR_IPC_CMD(CreateFolderWithSymlink, 76, Session)
  BackupRef bkp;
  PathBytes folder_path;
  PathBytes symlink_path;
  // The link target stays the caller's raw bytes.
  PathBytes target;
  FileArgsRef folder_file_args;
  FileArgsRef symlink_file_args;
  AttrMapRef folder_attrs;
  AttrMapRef symlink_attrs;
  template <class F> void fields(F&& f) const {
    f("folder_path", folder_path); f("symlink_path", symlink_path); f("target", target);
  }
};
VELMAR_IPC_CMD(DeleteFolderWithSymlink, 77, Session)
  BackupRef bkp;
  PathBytes folder_path;
  PathBytes symlink_path;
  AttrMapRef folder_attrs;
  AttrMapRef symlink_attrs;
  uint64_t folder_prev_size = 0;
  uint64_t folder_prev_dusize = 0;
  int64_t folder_prev_mtime = 0;
  uint64_t symlink_prev_size = 0;
  uint64_t symlink_prev_dusize = 0;
  int64_t symlink_prev_mtime = 0;
  template <class F> void fields(F&& f) const {
    f("folder_path", folder_path); f("symlink_path", symlink_path);
  }
};
VELMAR_IPC_CMD(StartContainer, 78, Session)
  BackupRef bkp;
  PathBytes path;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(ContainerWriteComponentBlob, 79, Container)
  ContainerRef container;
  PathBytes container_path;
  std::string component_id;
  FileArgsRef file_args;
  AttrMapRef attrs;
  StringVecMapRef cksum_map;
  std::shared_ptr<Buffer> data;
  template <class F> void fields(F&& f) const {
    f("container_path", container_path); f("component_id", component_id);
  }
};
VELMAR_IPC_CMD(ContainerWriteAttributes, 80, Container)
  ContainerRef container;
  PathBytes container_path;
  AttrMapRef attrs;
  template <class F> void fields(F&& f) const { f("container_path", container_path); }
};
VELMAR_IPC_CMD(ContainerCommit, 81, Container)
  ContainerRef container;
  PathBytes container_path;
  uint64_t components_count = 0;
  ContainerStatRef stat;
  template <class F> void fields(F&& f) const {
    f("container_path", container_path); f("components_count", components_count);
  }
};
VELMAR_IPC_CMD(CloseContainer, 82, Container)
  ContainerRef container;
  PathBytes container_path;
  template <class F> void fields(F&& f) const { f("container_path", container_path); }
};
VELMAR_IPC_CMD(NewNetworkCheck, 83, None)
  RuntimeRef runtime;
  NetworkCheckParamsRef params;
  template <class F> void fields(F&& f) const { f("params", params); }
};
VELMAR_IPC_CMD(NetworkCheckMeta, 84, None)
  NetworkCheckRef nc;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(NetworkCheckData, 85, None)
  NetworkCheckRef nc;
  VELMAR_NO_FIELDS
};

#undef VELMAR_IPC_CMD
#undef VELMAR_NO_FIELDS

}  // namespace cmd

// Every variant name in declaration order.
#define VELMAR_IPC_CMD_NAMES(X) \
  X(NewBackup) \
  X(StartBackup) \
  X(SetCSetAttr) \
  X(GetCSetAttr) \
  X(SetSnapshotAttr) \
  X(GetSnapshotAttr) \
  X(BackupFetchQnObjects) \
  X(BackupFetchQnObjectsWithAttrs) \
  X(BackupFetchQnObjectsV2) \
  X(BackupMultiSnapshotsLookup) \
  X(UpdateResync) \
  X(AllocMem) \
  X(StartFile) \
  X(Write) \
  X(WriteSpecial) \
  X(UpdateCheksum) \
  X(FinishChecksum) \
  X(CommitFile) \
  X(BackupBlob) \
  X(CommitBackup) \
  X(EndSession) \
  X(Delete) \
  X(NewRead) \
  X(InitRestore) \
  X(StartRestore) \
  X(RestoreEstimate) \
  X(ReadFetch) \
  X(ReadFetchDownloadInfo) \
  X(ReadFetchQnObjects) \
  X(ReadFetchQnObjectsWithAttrs) \
  X(ReadFetchQnObjectsV2) \
  X(EndReadSession) \
  X(SetFileLimit) \
  X(NextObject) \
  X(DoneObject) \
  X(FolderInitDone) \
  X(NextBlock) \
  X(NextComponent) \
  X(NextAttribute) \
  X(FreeBlockMem) \
  X(CheckpointBlock) \
  X(CleanupCheckpoint) \
  X(GetCheckpointFileName) \
  X(ReadDir) \
  X(MSFetch) \
  X(MSFetchV2) \
  X(Lookup) \
  X(MultiSnapshotsLookup) \
  X(FetchChunks) \
  X(InitCache) \
  X(ReadBlocks) \
  X(ReadFile) \
  X(MultiSnapshotsReadFile) \
  X(CachedLookup) \
  X(CachedMultiSnapshotsLookup) \
  X(CreateFolder) \
  X(DeleteFolder) \
  X(InitHCache) \
  X(InitMap) \
  X(NextListObject) \
  X(NewExpunge) \
  X(Expunge) \
  X(EndExpungeSession) \
  X(BackupAbort) \
  X(CloseFile) \
  X(CloseRestore) \
  X(CloseCachedRead) \
  X(GetCachedReadStats) \
  X(GetProxyAuthToken) \
  X(SetProxyAuthToken) \
  X(GetAccessToken) \
  X(SetCloudRetryDuration) \
  X(SetQNRetryDuration) \
  X(GetHCacheFileName) \
  X(RebuildFileHC) \
  X(DeleteSymLink) \
  X(CreateFolderWithSymlink) \
  X(DeleteFolderWithSymlink) \
  X(StartContainer) \
  X(ContainerWriteComponentBlob) \
  X(ContainerWriteAttributes) \
  X(ContainerCommit) \
  X(CloseContainer) \
  X(NewNetworkCheck) \
  X(NetworkCheckMeta) \
  X(NetworkCheckData)

// Variants in declaration order; the index is the command's number.
using IpcCmd = std::variant<
    cmd::NewBackup, cmd::StartBackup, cmd::SetCSetAttr, cmd::GetCSetAttr, cmd::SetSnapshotAttr,
    cmd::GetSnapshotAttr, cmd::BackupFetchQnObjects, cmd::BackupFetchQnObjectsWithAttrs,
    cmd::BackupFetchQnObjectsV2, cmd::BackupMultiSnapshotsLookup, cmd::UpdateResync,
    cmd::AllocMem, cmd::StartFile, cmd::Write, cmd::WriteSpecial, cmd::UpdateCheksum,
    cmd::FinishChecksum, cmd::CommitFile, cmd::BackupBlob, cmd::CommitBackup, cmd::EndSession,
    cmd::Delete, cmd::NewRead, cmd::InitRestore, cmd::StartRestore, cmd::RestoreEstimate,
    cmd::ReadFetch, cmd::ReadFetchDownloadInfo, cmd::ReadFetchQnObjects,
    cmd::ReadFetchQnObjectsWithAttrs, cmd::ReadFetchQnObjectsV2, cmd::EndReadSession,
    cmd::SetFileLimit, cmd::NextObject, cmd::DoneObject, cmd::FolderInitDone, cmd::NextBlock,
    cmd::NextComponent, cmd::NextAttribute, cmd::FreeBlockMem, cmd::CheckpointBlock,
    cmd::CleanupCheckpoint, cmd::GetCheckpointFileName, cmd::ReadDir, cmd::MSFetch,
    cmd::MSFetchV2, cmd::Lookup, cmd::MultiSnapshotsLookup, cmd::FetchChunks, cmd::InitCache,
    cmd::ReadBlocks, cmd::ReadFile, cmd::MultiSnapshotsReadFile, cmd::CachedLookup,
    cmd::CachedMultiSnapshotsLookup, cmd::CreateFolder, cmd::DeleteFolder, cmd::InitHCache,
    cmd::InitMap, cmd::NextListObject, cmd::NewExpunge, cmd::Expunge, cmd::EndExpungeSession,
    cmd::BackupAbort, cmd::CloseFile, cmd::CloseRestore, cmd::CloseCachedRead,
    cmd::GetCachedReadStats, cmd::GetProxyAuthToken, cmd::SetProxyAuthToken,
    cmd::GetAccessToken, cmd::SetCloudRetryDuration, cmd::SetQNRetryDuration,
    cmd::GetHCacheFileName, cmd::RebuildFileHC, cmd::DeleteSymLink,
    cmd::CreateFolderWithSymlink, cmd::DeleteFolderWithSymlink, cmd::StartContainer,
    cmd::ContainerWriteComponentBlob, cmd::ContainerWriteAttributes, cmd::ContainerCommit,
    cmd::CloseContainer, cmd::NewNetworkCheck, cmd::NetworkCheckMeta, cmd::NetworkCheckData>;

inline constexpr size_t kIpcCmdCount = std::variant_size_v<IpcCmd>;

// "Cmd=IpcCmd::<Name>" followed by the variant's shown fields.
std::string text_form(const IpcCmd& c);
std::string_view cmd_name(const IpcCmd& c);
Report report_kind(const IpcCmd& c);

// A request as the dispatcher receives it.
struct IpcRequest {
  uint64_t reqid = 0;
  IpcCmd cmd;
};
// "IpcRequest { reqid: 7, cmd: Cmd=IpcCmd::StartBackup }"
std::string debug_form(const IpcRequest& r);

// Debug forms of the plain values that text forms show.
std::string debug_text(std::string_view s);  // quoted, escaped
std::string debug_path(std::string_view bytes);

}  // namespace syncer_ipc
