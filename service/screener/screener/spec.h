// The screener as the backup job sees it: the walk of one backup set that
// finds what changed, hands it out in batches and commits what comes back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "kit/result.h"
#include "logger/logger.h"
#include "logger/missed_file.h"
#include "smap/spec.h"
#include "types/types.h"

namespace filter {
class Filter;
}
namespace metaio {
class MetaIOHandler;
class IChangeListHandler;
class ISnapshotHandler;
class IChangeListPathTranslator;
class IFileIDHandler;
class IForceResyncHandler;
}  // namespace metaio
namespace conflictchecker::spec {
class ConflictChecker;
}

namespace screener::spec {

// Batches the batch queue holds.
inline constexpr size_t ItemListChSz = 10;
// Sync method of the folders the screener builds itself.
inline constexpr uint8_t SyncMethodFolder = 1;

// Times in whole seconds since 1970.
struct Stat {
  int64_t PrevMTime = 0;  // recorded in the state map; 0 for a new object
  int64_t MTime = 0;
  uint64_t PrevSize = 0;
  uint64_t Size = 0;  // 0 for folders and special objects
};

// One object on its way to the upload side and back. After it is batched the
// item belongs to the batch that carries it.
struct Item {
  std::string MetaChDetector;  // opaque bytes of the metadata handler or the state map
  std::string DataChDetector;
  uint8_t SyncMethod = 0;  // 0: the upload side chooses
  std::string RelativePath;  // "/"-separated, "." for the root
  uint64_t CCSeqID = 0;      // set when the item is batched
  types::ObjType ObjType = types::ObjType::Unknown;
  types::ChType ChType = types::ChType::NoChange;
  std::string FileID;
  types::EntryFlag Flag = 0;
  spec::Stat Stat;
  types::ActiveAttr Attr;
  kit::Error Err;        // failed while screening or uploading: recorded as failed
  bool Aborted = false;  // abandoned by the upload side: not committed
  std::string ObjCtx;
  std::string OldCksum;  // checksum of the stored row
  std::string NewCksum;  // checksum the upload computed
};

using ItemPtr = std::shared_ptr<Item>;
using ItemList = std::vector<ItemPtr>;

// Handed to the file-sync receiver once per committed item.
struct ItemSyncInfo {
  std::string FsetName;
  std::string FsetSourcePath;
  std::string RelativePath;
  types::ObjType ObjType = types::ObjType::Unknown;
  types::ChType ChType = types::ChType::NoChange;
  uint64_t Size = 0;
  uint64_t PrevSize = 0;
};

class FileSyncInfo {
 public:
  virtual ~FileSyncInfo() = default;
  virtual void Info(const ItemSyncInfo& info) = 0;
};

// Filled by the caller; construction writes the defaults back.
struct Params {
  uint32_t ScanWorkersCount = 0;         // 75 when 0
  uint32_t SourceLookupWorkerCount = 0;  // 1 when 0
  std::shared_ptr<metaio::MetaIOHandler> MetaHandle;
  std::shared_ptr<metaio::IChangeListHandler> ChangeListHandle;
  std::shared_ptr<metaio::ISnapshotHandler> ISnapshotHandle;
  std::shared_ptr<metaio::IChangeListPathTranslator> IChangeListPathTranslatorHandle;
  std::shared_ptr<metaio::IFileIDHandler> FileIDHandler;
  std::shared_ptr<filter::Filter> FilterHandle;
  types::WalkType WalkType = types::WalkType::PathWalk;
  uint32_t BatchSize = 0;      // 200 when 0
  kit::Duration BatchTime{0};  // 2 s when 0 or negative
  std::shared_ptr<types::SnapshotInfo> SnapInfo;
  std::shared_ptr<logger::MissedFileView> MLogger;
  std::shared_ptr<logger::SkippedFileView> SkipFileLogger;
  std::shared_ptr<logger::Logger> Logger;
  std::shared_ptr<logger::ProgressLog> ProgressLogger;
  std::shared_ptr<types::FsetEntry> Fset;
  std::shared_ptr<fset::spec::Fset> Smap;  // absent: the screener opens it
  std::shared_ptr<conflictchecker::spec::ConflictChecker> ConflictChecker;
  std::string ConfigDirPath;
  uint64_t JobID = 0;
  bool LiveBackupOnSnapshotError = false;
  bool SupportEncrypted = false;
  bool SkipLargeFiles = false;
  uint64_t LargeFileSize = 0;
  types::SpecialFileType BackupSpecialFiles = types::SpecialFileType::KeepLinksOnly;
  bool UseEstimate = false;
  std::shared_ptr<FileSyncInfo> FileSyncLogger;
  bool SkipEmptyDir = false;
  bool ProcessParent = false;
  bool ForceDeleteOnSourcePathChange = false;
  std::shared_ptr<metaio::IForceResyncHandler> ForceResyncHandle;
  bool SyncAdditionalAttrs = false;
  std::shared_ptr<types::MimeDetector> MimeDetector;
  std::vector<int64_t> SkipScreenerLookupErrors;
  std::shared_ptr<types::SelectiveDeletionHandler> SelectiveDeletionHandler;
  std::shared_ptr<types::LookupCache> WalkerDirLookupCache;
  std::shared_ptr<types::LookupCache> EstimatorDirLookupCache;
  uint64_t MaxAllowedPathLength = 0;  // bytes of the storage path; 0: no limit
  bool UsePagedSourceListing = false;
};

struct JournalAndSnapState {
  kit::Bytes JournalState;
  kit::Bytes SnapState;
};

class Screener {
 public:
  virtual ~Screener() = default;
  virtual void Abort() = 0;
  virtual kit::Error Clean() = 0;
  virtual kit::Error Close() = 0;
  virtual kit::Error DoneBatch(const ItemList& items) = 0;
  virtual std::pair<types::ScanStats, kit::Error> Estimate() = 0;
  virtual kit::Error GetError() = 0;
  virtual kit::Result<JournalAndSnapState> GetJournalAndSnapState() = 0;
  virtual kit::Result<ItemList> GetSelectiveDeletionItems() = 0;
  virtual kit::Result<std::shared_ptr<SMAPCrud>> GetSmapHandle() = 0;
  virtual types::ScanStats GetStats() = 0;
  virtual bool IsLiveBackup() = 0;
  // The next batch; empty once the walk has ended and every batch was taken.
  virtual ItemList NextBatch() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual kit::Error WaitForConflict(uint64_t seqID) = 0;
  virtual void Walk() = 0;
};

}  // namespace screener::spec
