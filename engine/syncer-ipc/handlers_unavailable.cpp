// Handlers of commands whose engine machinery is not part of this build: each
// answers with an engine error, so that no command is accepted silently. A
// component that brings a handler removes its name from the list below.

#include <string>

#include "handlers.h"

namespace syncer_ipc {

syncer::error::Error not_available(std::string_view cmd_name) {
  std::string text = "IpcCmd::";
  text += cmd_name;
  text += " is not available in this build";
  return syncer::error::Error::unknown(text);
}

#define VELMAR_UNAVAILABLE(X) \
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

#define VELMAR_UNAVAILABLE_HANDLER(Name)                                  \
  boost::asio::awaitable<HandlerResult> handle(cmd::Name) {               \
    co_return infra::unexpected(not_available(cmd::Name::kName));         \
  }
VELMAR_UNAVAILABLE(VELMAR_UNAVAILABLE_HANDLER)
#undef VELMAR_UNAVAILABLE_HANDLER
#undef VELMAR_UNAVAILABLE

}  // namespace syncer_ipc
