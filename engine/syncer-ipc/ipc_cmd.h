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

// The command set, described once: the variant's name, its number (its index
// in IpcCmd), what the dispatcher does with its error, and where its handler
// lives (Unavailable: this build answers it with an engine error; Own: a
// component brings the handler). Everything else is derived from this table.
#define VELMAR_IPC_CMDS(X) \
  X(NewBackup,                     0,  AbortHintOnly,        Own) \
  X(StartBackup,                   1,  AbortHintThenSession, Own) \
  X(SetCSetAttr,                   2,  Session,              Own) \
  X(GetCSetAttr,                   3,  Session,              Own) \
  X(SetSnapshotAttr,               4,  Session,              Own) \
  X(GetSnapshotAttr,               5,  Session,              Own) \
  X(BackupFetchQnObjects,          6,  Session,              Own) \
  X(BackupFetchQnObjectsWithAttrs, 7,  Session,              Own) \
  X(BackupFetchQnObjectsV2,        8,  Session,              Own) \
  X(BackupMultiSnapshotsLookup,    9,  Session,              Own) \
  X(UpdateResync,                  10, Session,              Own) \
  X(AllocMem,                      11, None,                 Own) \
  X(StartFile,                     12, Session,              Own) \
  X(Write,                         13, None,                 Unavailable) \
  X(WriteSpecial,                  14, None,                 Own) \
  X(UpdateCheksum,                 15, None,                 Own) \
  X(FinishChecksum,                16, None,                 Own) \
  X(CommitFile,                    17, None,                 Own) \
  X(BackupBlob,                    18, Session,              Own) \
  X(CommitBackup,                  19, Session,              Own) \
  X(EndSession,                    20, Session,              Own) \
  X(Delete,                        21, Session,              Own) \
  X(NewRead,                       22, AbortHintOnly,        Own) \
  X(InitRestore,                   23, Read,                 Own) \
  X(StartRestore,                  24, AbortHintOnly,        Own) \
  X(RestoreEstimate,               25, Restore,              Own) \
  X(ReadFetch,                     26, None,                 Own) \
  X(ReadFetchDownloadInfo,         27, None,                 Own) \
  X(ReadFetchQnObjects,            28, None,                 Own) \
  X(ReadFetchQnObjectsWithAttrs,   29, None,                 Own) \
  X(ReadFetchQnObjectsV2,          30, None,                 Own) \
  X(EndReadSession,                31, Read,                 Own) \
  X(SetFileLimit,                  32, None,                 Own) \
  X(NextObject,                    33, Object,               Own) \
  X(DoneObject,                    34, Object,               Own) \
  X(FolderInitDone,                35, Object,               Own) \
  X(NextBlock,                     36, RestoreContext,       Own) \
  X(NextComponent,                 37, Object,               Own) \
  X(NextAttribute,                 38, RestoreContext,       Own) \
  X(FreeBlockMem,                  39, RestoreContext,       Own) \
  X(CheckpointBlock,               40, RestoreContext,       Own) \
  X(CleanupCheckpoint,             41, None,                 Own) \
  X(GetCheckpointFileName,         42, None,                 Own) \
  X(ReadDir,                       43, None,                 Own) \
  X(MSFetch,                       44, None,                 Own) \
  X(MSFetchV2,                     45, None,                 Own) \
  X(Lookup,                        46, None,                 Own) \
  X(MultiSnapshotsLookup,          47, None,                 Own) \
  X(FetchChunks,                   48, None,                 Own) \
  X(InitCache,                     49, None,                 Own) \
  X(ReadBlocks,                    50, None,                 Own) \
  X(ReadFile,                      51, None,                 Own) \
  X(MultiSnapshotsReadFile,        52, None,                 Own) \
  X(CachedLookup,                  53, None,                 Own) \
  X(CachedMultiSnapshotsLookup,    54, None,                 Own) \
  X(CreateFolder,                  55, Session,              Own) \
  X(DeleteFolder,                  56, Session,              Own) \
  X(InitHCache,                    57, AbortHintThenSession, Own) \
  X(InitMap,                       58, AbortHintThenSession, Own) \
  X(NextListObject,                59, AbortHintOnly,        Own) \
  X(NewExpunge,                    60, None,                 Own) \
  X(Expunge,                       61, Expunge,              Own) \
  X(EndExpungeSession,             62, Expunge,              Own) \
  X(BackupAbort,                   63, None,                 Own) \
  X(CloseFile,                     64, None,                 Own) \
  X(CloseRestore,                  65, None,                 Own) \
  X(CloseCachedRead,               66, None,                 Own) \
  X(GetCachedReadStats,            67, None,                 Own) \
  X(GetProxyAuthToken,             68, None,                 Own) \
  X(SetProxyAuthToken,             69, None,                 Own) \
  X(GetAccessToken,                70, None,                 Own) \
  X(SetCloudRetryDuration,         71, None,                 Own) \
  X(SetQNRetryDuration,            72, None,                 Own) \
  X(GetHCacheFileName,             73, None,                 Own) \
  X(RebuildFileHC,                 74, AbortHintThenSession, Own) \
  X(DeleteSymLink,                 75, Session,              Own) \
  X(CreateFolderWithSymlink,       76, Session,              Own) \
  X(DeleteFolderWithSymlink,       77, Session,              Own) \
  X(StartContainer,                78, Session,              Own) \
  X(ContainerWriteComponentBlob,   79, Container,            Own) \
  X(ContainerWriteAttributes,      80, Container,            Own) \
  X(ContainerCommit,               81, Container,            Own) \
  X(CloseContainer,                82, Container,            Own) \
  X(NewNetworkCheck,               83, None,                 Own) \
  X(NetworkCheckMeta,              84, None,                 Own) \
  X(NetworkCheckData,              85, None,                 Own)

enum class CmdId : uint8_t {
#define VELMAR_IPC_CMD_ID(Name, Num, Rep, Handler) Name = Num,
  VELMAR_IPC_CMDS(VELMAR_IPC_CMD_ID)
#undef VELMAR_IPC_CMD_ID
};

inline constexpr Report kCmdReports[] = {
#define VELMAR_IPC_CMD_REPORT(Name, Num, Rep, Handler) Report::Rep,
    VELMAR_IPC_CMDS(VELMAR_IPC_CMD_REPORT)
#undef VELMAR_IPC_CMD_REPORT
};

namespace detail {
// std::variant of the listed types up to the closing `void`; the table's
// expansion leaves a trailing comma that the `void` takes up.
template <class Seen, class... Rest>
struct VariantOfImpl;
template <class... Seen>
struct VariantOfImpl<std::variant<Seen...>*, void> {
  using type = std::variant<Seen...>;
};
template <class... Seen, class Next, class... Rest>
struct VariantOfImpl<std::variant<Seen...>*, Next, Rest...>
    : VariantOfImpl<std::variant<Seen..., Next>*, Rest...> {};
template <class... T>
struct VariantOf : VariantOfImpl<std::variant<>*, T...> {};
}  // namespace detail

namespace cmd {

#define VELMAR_IPC_CMD(Name)                                         \
  struct Name {                                                      \
    static constexpr uint8_t kNum = static_cast<uint8_t>(CmdId::Name); \
    static constexpr std::string_view kName = #Name;                 \
    static constexpr Report kReport = kCmdReports[kNum];

#define VELMAR_NO_FIELDS                      \
  static constexpr bool kShowsNoFields = true; \
  template <class F>                          \
  void fields(F&&) const {}

VELMAR_IPC_CMD(NewBackup)
  RuntimeRef runtime;
  BackupParamsRef backup_params;
  template <class F> void fields(F&& f) const { f("backup_params", backup_params); }
};
VELMAR_IPC_CMD(StartBackup)
  BackupRef bkp;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(SetCSetAttr)
  BackupRef bkp;
  StringVecMapRef attrs;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetCSetAttr)
  BackupRef bkp;
  Texts attr_names;
  std::string next_page_token;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(SetSnapshotAttr)
  BackupRef bkp;
  StringVecMapRef attrs;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetSnapshotAttr)
  BackupRef bkp;
  Texts attr_names;
  std::string next_page_token;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(BackupFetchQnObjects)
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
VELMAR_IPC_CMD(BackupFetchQnObjectsWithAttrs)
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
VELMAR_IPC_CMD(BackupFetchQnObjectsV2)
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
VELMAR_IPC_CMD(BackupMultiSnapshotsLookup)
  BackupRef bkp;
  std::string snap_id;
  PathBytes path;
  Texts include_attrs;
  template <class F> void fields(F&& f) const { f("snap_id", snap_id); f("path", path); }
};
VELMAR_IPC_CMD(UpdateResync)
  BackupRef bkp;
  std::string stage;
  template <class F> void fields(F&& f) const { f("stage", stage); }
};
VELMAR_IPC_CMD(AllocMem)
  BackupRef bkp;
  uint32_t mem_size = 0;
  template <class F> void fields(F&& f) const { f("mem_size", uint64_t{mem_size}); }
};
VELMAR_IPC_CMD(StartFile)
  BackupRef bkp;
  PathBytes path;
  FileArgsRef file_args;
  template <class F> void fields(F&& f) const { f("path", path); f("file_args", file_args); }
};
VELMAR_IPC_CMD(Write)
  FileRef file;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(WriteSpecial)
  FileRef file;
  SpecialChunkRef chunk;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(UpdateCheksum)
  BackupRef bkp;
  ChecksumRef chkobj;
  const uint8_t* buf_ptr = nullptr;
  uint64_t size = 0;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(FinishChecksum)
  ChecksumRef chkobj;
  VELMAR_NO_FIELDS
};
// Its text form reads file_id, comp_algo, comp_level, sync_method and path
// from the file handle and size from the final stat.
VELMAR_IPC_CMD(CommitFile)
  FileRef file;
  FileStatRef stat;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(BackupBlob)
  BackupRef bkp;
  PathBytes path;
  FileArgsRef file_args;
  AttrMapRef attrs;
  StringVecMapRef cksum_map;
  std::shared_ptr<Buffer> data;
  template <class F> void fields(F&& f) const { f("path", path); f("file_args", file_args); }
};
VELMAR_IPC_CMD(CommitBackup)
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
VELMAR_IPC_CMD(EndSession)
  BackupRef bkp;
  int8_t state = 0;
  template <class F> void fields(F&& f) const { f("state", int64_t{state}); }
};
VELMAR_IPC_CMD(Delete)
  BackupRef bkp;
  PathBytes path;
  uint64_t prev_size = 0;
  uint64_t prev_dusize = 0;
  int64_t prev_mtime = 0;
  std::string sync_method;
  AttrMapRef attrs;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(NewRead)
  RuntimeRef runtime;
  ReadParamsRef params;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(InitRestore)
  ReadRef rd;
  RestoreParamsRef params;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(StartRestore)
  RestoreRef rst;
  std::vector<PathBytes> paths;
  Texts include_attrs;
  Texts exclude_attrs;
  template <class F> void fields(F&& f) const { f("paths", paths); }
};
VELMAR_IPC_CMD(RestoreEstimate)
  RestoreRef rst;
  std::vector<PathBytes> paths;
  std::vector<uint64_t> ed_keys;
  template <class F> void fields(F&& f) const { f("paths", paths); f("ed_keys", ed_keys); }
};
VELMAR_IPC_CMD(ReadFetch)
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
VELMAR_IPC_CMD(ReadFetchDownloadInfo)
  ReadRef rd;
  Texts block_ids;
  template <class F> void fields(F&& f) const { f("block_ids", block_ids); }
};
VELMAR_IPC_CMD(ReadFetchQnObjects)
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
VELMAR_IPC_CMD(ReadFetchQnObjectsWithAttrs)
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
VELMAR_IPC_CMD(ReadFetchQnObjectsV2)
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
VELMAR_IPC_CMD(EndReadSession)
  ReadRef rd;
  int8_t state = 0;
  template <class F> void fields(F&& f) const { f("state", int64_t{state}); }
};
VELMAR_IPC_CMD(SetFileLimit)
  ReadRef rd;
  uint64_t limit = 0;
  template <class F> void fields(F&& f) const { f("limit", limit); }
};
VELMAR_IPC_CMD(NextObject)
  ObjCtxRef obj;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(DoneObject)
  ObjCtxRef obj;
  bool write_error = false;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(FolderInitDone)
  ObjCtxRef obj;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(NextBlock)
  RestoreContext ctx;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(NextComponent)
  ObjCtxRef obj;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(NextAttribute)
  RestoreContext ctx;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(FreeBlockMem)
  RestoreContext ctx;
  std::shared_ptr<Buffer> buf;
  std::string block_type;
  uint64_t len = 0;
  uint64_t offset = 0;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(CheckpointBlock)
  RestoreContext ctx;
  uint64_t len = 0;
  uint64_t offset = 0;
  bool write_error = false;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(CleanupCheckpoint)
  RestoreRef rst;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetCheckpointFileName)
  RestoreRef rst;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(ReadDir)
  ReadRef rd;
  PathBytes path;
  uint64_t limit = 0;
  std::string next_cookie;
  template <class F> void fields(F&& f) const {
    f("path", path); f("limit", limit); f("next_cookie", next_cookie);
  }
};
VELMAR_IPC_CMD(MSFetch)
  ReadRef rd;
  MSFetchParamsRef ms_fetch_params;
  template <class F> void fields(F&& f) const { f("ms_fetch_params", ms_fetch_params); }
};
VELMAR_IPC_CMD(MSFetchV2)
  ReadRef rd;
  MSFetchParamsRef ms_fetch_params;
  template <class F> void fields(F&& f) const { f("ms_fetch_params", ms_fetch_params); }
};
VELMAR_IPC_CMD(Lookup)
  ReadRef rd;
  PathBytes path;
  Texts include_attrs;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(MultiSnapshotsLookup)
  ReadRef rd;
  std::string snap_id;
  PathBytes path;
  Texts include_attrs;
  template <class F> void fields(F&& f) const { f("snap_id", snap_id); f("path", path); }
};
VELMAR_IPC_CMD(FetchChunks)
  ReadRef rd;
  FetchChunksReqRef paths;
  std::string cookie;
  template <class F> void fields(F&& f) const { f("paths", paths); f("cookie", cookie); }
};
VELMAR_IPC_CMD(InitCache)
  ReadRef rd;
  CacheParamsRef cache_params;
  template <class F> void fields(F&& f) const { f("cache_params", cache_params); }
};
VELMAR_IPC_CMD(ReadBlocks)
  ReadRef rd;
  ReadBlocksReqRef request;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(ReadFile)
  CachedReadRef cr;
  PathBytes path;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint8_t* buf = nullptr;
  template <class F> void fields(F&& f) const {
    f("path", path); f("offset", offset); f("size", size);
  }
};
VELMAR_IPC_CMD(MultiSnapshotsReadFile)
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
VELMAR_IPC_CMD(CachedLookup)
  CachedReadRef cr;
  PathBytes path;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(CachedMultiSnapshotsLookup)
  CachedReadRef cr;
  PathBytes path;
  std::string snap_id;
  template <class F> void fields(F&& f) const { f("path", path); f("snap_id", snap_id); }
};
VELMAR_IPC_CMD(CreateFolder)
  BackupRef bkp;
  PathBytes path;
  FileArgsRef file_args;
  AttrMapRef attrs;
  bool skip_batch_wait = false;
  template <class F> void fields(F&& f) const {
    f("path", path); f("file_args", file_args); f("skip_batch_wait", skip_batch_wait);
  }
};
VELMAR_IPC_CMD(DeleteFolder)
  BackupRef bkp;
  PathBytes path;
  uint64_t prev_size = 0;
  uint64_t prev_dusize = 0;
  int64_t prev_mtime = 0;
  AttrMapRef attrs;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(InitHCache)
  BackupRef bkp;
  HCacheTypeRef hctype;
  template <class F> void fields(F&& f) const { f("hctype", hctype); }
};
VELMAR_IPC_CMD(InitMap)
  BackupRef bkp;
  HCacheTypeRef hctype;
  Texts include_attrs;
  bool force_smap_download = false;
  template <class F> void fields(F&& f) const { f("hctype", hctype); }
};
VELMAR_IPC_CMD(NextListObject)
  ObjectReceiverRef receiver;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(NewExpunge)
  RuntimeRef runtime;
  HCacheTypeRef hctype;
  ExpungeParamsRef expunge_params;
  template <class F> void fields(F&& f) const { f("expunge_params", expunge_params); }
};
VELMAR_IPC_CMD(Expunge)
  ExpungeRef exp;
  std::string snap_id;
  PathBytes path;
  template <class F> void fields(F&& f) const { f("snap_id", snap_id); f("path", path); }
};
VELMAR_IPC_CMD(EndExpungeSession)
  ExpungeRef exp;
  int8_t state = 0;
  template <class F> void fields(F&& f) const { f("state", int64_t{state}); }
};
VELMAR_IPC_CMD(BackupAbort)
  BackupRef bkp;
  VELMAR_NO_FIELDS
};
// Its text form reads file_id and path from the file handle.
VELMAR_IPC_CMD(CloseFile)
  FileRef file;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(CloseRestore)
  RestoreRef rst;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(CloseCachedRead)
  CachedReadRef cr;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetCachedReadStats)
  CachedReadRef cr;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetProxyAuthToken)
  ProxyAuthHandlerRef handler;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(SetProxyAuthToken)
  ProxyAuthHandlerRef handler;
  ProxyAuthTokenRef token;
  std::string response_token;
  std::string gssapi_token;
  std::string cookie;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetAccessToken)
  BackupRef bkp;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(SetCloudRetryDuration)
  BackupRef bkp;
  uint32_t duration = 0;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(SetQNRetryDuration)
  BackupRef bkp;
  uint32_t duration = 0;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(GetHCacheFileName)
  BackupRef bkp;
  PathBytes path;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(RebuildFileHC)
  BackupRef bkp;
  PathBytes path;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(DeleteSymLink)
  BackupRef bkp;
  PathBytes symlink_path;
  uint64_t prev_size = 0;
  uint64_t prev_dusize = 0;
  int64_t prev_mtime = 0;
  AttrMapRef attrs;
  template <class F> void fields(F&& f) const { f("symlink_path", symlink_path); }
};
VELMAR_IPC_CMD(CreateFolderWithSymlink)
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
VELMAR_IPC_CMD(DeleteFolderWithSymlink)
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
VELMAR_IPC_CMD(StartContainer)
  BackupRef bkp;
  PathBytes path;
  template <class F> void fields(F&& f) const { f("path", path); }
};
VELMAR_IPC_CMD(ContainerWriteComponentBlob)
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
VELMAR_IPC_CMD(ContainerWriteAttributes)
  ContainerRef container;
  PathBytes container_path;
  AttrMapRef attrs;
  template <class F> void fields(F&& f) const { f("container_path", container_path); }
};
VELMAR_IPC_CMD(ContainerCommit)
  ContainerRef container;
  PathBytes container_path;
  uint64_t components_count = 0;
  ContainerStatRef stat;
  template <class F> void fields(F&& f) const {
    f("container_path", container_path); f("components_count", components_count);
  }
};
VELMAR_IPC_CMD(CloseContainer)
  ContainerRef container;
  PathBytes container_path;
  template <class F> void fields(F&& f) const { f("container_path", container_path); }
};
VELMAR_IPC_CMD(NewNetworkCheck)
  RuntimeRef runtime;
  NetworkCheckParamsRef params;
  template <class F> void fields(F&& f) const { f("params", params); }
};
VELMAR_IPC_CMD(NetworkCheckMeta)
  NetworkCheckRef nc;
  VELMAR_NO_FIELDS
};
VELMAR_IPC_CMD(NetworkCheckData)
  NetworkCheckRef nc;
  VELMAR_NO_FIELDS
};

#undef VELMAR_IPC_CMD
#undef VELMAR_NO_FIELDS

}  // namespace cmd

#define VELMAR_IPC_CMD_TYPE(Name, Num, Rep, Handler) cmd::Name,

// Variants in table order; the index is the command's number.
using IpcCmd = detail::VariantOf<VELMAR_IPC_CMDS(VELMAR_IPC_CMD_TYPE) void>::type;
#undef VELMAR_IPC_CMD_TYPE

inline constexpr size_t kIpcCmdCount = std::variant_size_v<IpcCmd>;

// "Cmd=IpcCmd::<Name>" followed by the variant's shown fields.
std::string text_form(const IpcCmd& c);
// Whether the text form is the name alone, so that it can be made from cmd_name() once the
// handler has taken the fields over.
bool text_form_is_name(const IpcCmd& c);
// The text form of a command that text_form_is_name().
std::string text_form_of_name(std::string_view name);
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
