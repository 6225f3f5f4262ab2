#pragma once
// The answers that travel back through the response queue, and the C records
// they become.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine_objects.h"
#include "syncer/error.h"

namespace syncer_ipc {

// A C record built by a handler, with the routine that releases it. It is
// released here unless it was handed on to the caller with release().
template <class T>
class Owned {
 public:
  using FreeFn = void (*)(T);
  Owned() = default;
  Owned(T rec, FreeFn free_fn) : rec_(rec), free_(free_fn), held_(true) {}
  Owned(Owned&& o) noexcept : rec_(o.rec_), free_(o.free_), held_(std::exchange(o.held_, false)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      rec_ = o.rec_;
      free_ = o.free_;
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  bool has_value() const { return held_; }
  const T& get() const { return rec_; }
  // Hands the record on; the caller now releases it.
  T release() {
    held_ = false;
    return rec_;
  }

 private:
  void reset() {
    if (held_ && free_) free_(rec_);
    held_ = false;
  }
  T rec_{};
  FreeFn free_ = nullptr;
  bool held_ = false;
};

namespace rsp {


#define VELMAR_RSP_EMPTY(Name) \
  struct Name {};

struct NewBackup { BackupRef bkp; };
struct StartBackup {
  std::string snap_id, checksum_algo, resync_mode, resync_stage;
  bool cache_resync = false;
};
VELMAR_RSP_EMPTY(SetCSetAttr)
struct GetCSetAttr { Owned<PaginatedAttrVec> attrs; };
VELMAR_RSP_EMPTY(SetSnapshotAttr)
struct GetSnapshotAttr { Owned<PaginatedAttrVec> attrs; };
struct AllocMem { Owned<Buffer> buf; };
struct StartFile { FileRef file; };
VELMAR_RSP_EMPTY(Write)
VELMAR_RSP_EMPTY(WriteSpecial)
struct UpdateCheksum { uint64_t len = 0; };
struct FinishChecksum { Owned<Buffer> digest; };
VELMAR_RSP_EMPTY(CommitFile)
VELMAR_RSP_EMPTY(CloseFile)
VELMAR_RSP_EMPTY(BackupBlob)
struct CommitBackup { std::string snap_id, name; };
VELMAR_RSP_EMPTY(EndSession)
VELMAR_RSP_EMPTY(Delete)
struct NewRead { ReadRef rd; };
struct InitRestore { RestoreRef rst; };
struct StartRestore {
  ObjCtxRef root;
  bool resume = false;
};
struct RestoreEstimate { Owned<EstimateStatsObj> est; };
VELMAR_RSP_EMPTY(EndReadSession)
VELMAR_RSP_EMPTY(SetFileLimit)
// One restore object as the caller sees it.
struct ObjectView {
  ObjCtxRef obj;
  std::string path;
  bool resume = false;
  bool dummy = false;
  Owned<QnObjStat> stat;
  std::optional<syncer::error::Error> err;
};
struct NextObject { std::optional<ObjectView> next; };
VELMAR_RSP_EMPTY(DoneObject)
VELMAR_RSP_EMPTY(FolderInitDone)
struct BlockView {
  uint64_t offset = 0;
  uint64_t len = 0;
  std::string checksum;
  std::string path;
  std::string block_type;
  Owned<Buffer> data;
};
struct NextBlock { std::optional<BlockView> next; };
struct ComponentView {
  ComponentCtxRef component;
  std::string component_id;
  Owned<QnObjStat> stat;
};
struct NextComponent { std::optional<ComponentView> next; };
struct AttributeView {
  std::string path;
  std::string attr_id;
  Owned<Buffer> attr_buf;
};
struct NextAttribute { std::optional<AttributeView> next; };
struct FetchQnObjects { Owned<QnObjVec> objs; };
struct FetchChunks { Owned<QnObjFetchChunksRsp> chunks; };
VELMAR_RSP_EMPTY(UpdateResync)
VELMAR_RSP_EMPTY(FreeBlockMem)
VELMAR_RSP_EMPTY(CheckpointBlock)
VELMAR_RSP_EMPTY(CleanupCheckpoint)
struct GetCheckpointFileName { std::string name; };
struct ReadFetch { Owned<FetchRsp> rsp; };
struct ReadFetchDownloadInfo { Owned<FetchDownloadInfoRsp> rsp; };
struct ReadDir { Owned<QnObjVec> objs; };
struct MSFetch { Owned<MultiSnapShotObjVec> objs; };
struct Lookup { Owned<QnObj> obj; };
struct MultiSnapshotsLookup { Owned<QnObj> obj; };
struct ReadBlocks { Owned<BlockTypeInfoVec> blocks; };
struct InitCache { CachedReadRef cr; };
VELMAR_RSP_EMPTY(ReadFile)
VELMAR_RSP_EMPTY(MultiSnapshotsReadFile)
struct CachedLookup { Owned<QnObj> obj; };
struct CachedMultiSnapshotsLookup { Owned<QnObj> obj; };
struct Error { syncer::error::Error err; };
VELMAR_RSP_EMPTY(InitHCache)
struct InitMap {
  ObjectReceiverRef receiver;
  bool drop_map = false;
};
struct NextListObject { Owned<QnObj> obj; };
VELMAR_RSP_EMPTY(CreateFolder)
VELMAR_RSP_EMPTY(DeleteFolder)
struct NewExpunge { ExpungeRef exp; };
VELMAR_RSP_EMPTY(Expunge)
VELMAR_RSP_EMPTY(EndExpungeSession)
VELMAR_RSP_EMPTY(BackupAbort)
VELMAR_RSP_EMPTY(CloseRestore)
VELMAR_RSP_EMPTY(CloseCachedRead)
struct GetCachedReadStats { CachedReadStats stats{}; };
struct GetProxyAuthToken {
  std::string tokentype, challenge, cookie, address;
  ProxyAuthTokenRef token;
};
VELMAR_RSP_EMPTY(SetProxyAuthToken)
struct GetAccessToken { std::string token; };
VELMAR_RSP_EMPTY(SetCloudRetryDuration)
VELMAR_RSP_EMPTY(SetQNRetryDuration)
struct GetHCacheFileName { Owned<Buffer> name; };
struct RebuildFileHC { Owned<Buffer> name; };
VELMAR_RSP_EMPTY(DeleteSymLink)
VELMAR_RSP_EMPTY(CreateFolderWithSymlink)
VELMAR_RSP_EMPTY(DeleteFolderWithSymlink)
struct StartContainer { ContainerRef container; };
VELMAR_RSP_EMPTY(ContainerWriteComponentBlob)
VELMAR_RSP_EMPTY(ContainerWriteAttributes)
VELMAR_RSP_EMPTY(ContainerCommit)
VELMAR_RSP_EMPTY(CloseContainer)
struct NewNetworkCheck { NetworkCheckRef nc; };
struct NetworkCheckMeta { std::optional<syncer::error::Error> err; };
struct TargetResult {
  std::string url;
  std::string store_type;
  std::optional<syncer::error::Error> err;
};
struct NetworkCheckData { std::vector<TargetResult> targets; };
VELMAR_RSP_EMPTY(DispatcherShutdown)

#undef VELMAR_RSP_EMPTY

}  // namespace rsp

using IpcCmdRsp = std::variant<
    rsp::NewBackup, rsp::StartBackup, rsp::SetCSetAttr, rsp::GetCSetAttr, rsp::SetSnapshotAttr,
    rsp::GetSnapshotAttr, rsp::AllocMem, rsp::StartFile, rsp::Write, rsp::WriteSpecial,
    rsp::UpdateCheksum, rsp::FinishChecksum, rsp::CommitFile, rsp::CloseFile, rsp::BackupBlob,
    rsp::CommitBackup, rsp::EndSession, rsp::Delete, rsp::NewRead, rsp::InitRestore,
    rsp::StartRestore, rsp::RestoreEstimate, rsp::EndReadSession, rsp::SetFileLimit,
    rsp::NextObject, rsp::DoneObject, rsp::FolderInitDone, rsp::NextBlock, rsp::NextComponent,
    rsp::NextAttribute, rsp::FetchQnObjects, rsp::FetchChunks, rsp::UpdateResync,
    rsp::FreeBlockMem, rsp::CheckpointBlock, rsp::CleanupCheckpoint, rsp::GetCheckpointFileName,
    rsp::ReadFetch, rsp::ReadFetchDownloadInfo, rsp::ReadDir, rsp::MSFetch, rsp::Lookup,
    rsp::MultiSnapshotsLookup, rsp::ReadBlocks, rsp::InitCache, rsp::ReadFile,
    rsp::MultiSnapshotsReadFile, rsp::CachedLookup, rsp::CachedMultiSnapshotsLookup, rsp::Error,
    rsp::InitHCache, rsp::InitMap, rsp::NextListObject, rsp::CreateFolder, rsp::DeleteFolder,
    rsp::NewExpunge, rsp::Expunge, rsp::EndExpungeSession, rsp::BackupAbort, rsp::CloseRestore,
    rsp::CloseCachedRead, rsp::GetCachedReadStats, rsp::GetProxyAuthToken,
    rsp::SetProxyAuthToken, rsp::GetAccessToken, rsp::SetCloudRetryDuration,
    rsp::SetQNRetryDuration, rsp::GetHCacheFileName, rsp::RebuildFileHC, rsp::DeleteSymLink,
    rsp::CreateFolderWithSymlink, rsp::DeleteFolderWithSymlink, rsp::StartContainer,
    rsp::ContainerWriteComponentBlob, rsp::ContainerWriteAttributes, rsp::ContainerCommit,
    rsp::CloseContainer, rsp::NewNetworkCheck, rsp::NetworkCheckMeta, rsp::NetworkCheckData,
    rsp::DispatcherShutdown>;

static_assert(std::variant_size_v<IpcCmdRsp> == 81);

// One answer with the request id of the command that produced it (0 in the
// shutdown mark).
struct IpcResponse {
  IpcCmdRsp rsp;
  uint64_t reqid = 0;
};

}  // namespace syncer_ipc
