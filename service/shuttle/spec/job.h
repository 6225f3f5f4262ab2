// The job and set interfaces of a backup and the per-set parameter records
// the service shell fills.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloudcopy.h"  // spec::HCBL, the cloud copy of hash-cache files
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"
#include "logger/missed_file.h"
#include "lumarc/params.h"
#include "screener/spec.h"
#include "spec/spec.h"
#include "types/types.h"

namespace dataio {
class ReadHandler;
}

namespace spec {

static_assert(MegaBytesPerSecond == lumarc::MegaBytesPerSecond && MegaBitsPerSecond == lumarc::MegaBitsPerSecond &&
              KiloBytesPerSecond == lumarc::KiloBytesPerSecond && BytesPerSecond == lumarc::BytesPerSecond);

using ProgressLog = logger::ProgressLog;
using MissedFile = logger::MissedFileView;
using SkippedFile = logger::SkippedFileView;
using ReadHandler = dataio::ReadHandler;

// ---- Per-set parameters.

struct FeatureParams {
  bool LiveBackupOnSnapshotError = false;
  bool SupportEncrypted = false;
  bool StatBeforeUpload = false;
  bool SkipLargeFiles = false;
  types::AttrBackupOption AttrBackupOption = 0;
  bool SyncAdditionalAttrs = false;
  bool SyncSourcePath = false;
  types::SizeT LargeFileSize = 0;
  std::shared_ptr<metaio::IForceResyncHandler> ForceResyncHandle;
  types::SpecialFileType BackupSpecialFiles = types::SpecialFileType::KeepLinksOnly;
  bool UseEstimate = false;
  bool SkipEmptyDir = false;
  bool ProcessParent = false;
  std::shared_ptr<types::MimeDetector> MimeDetector;
  uint32_t ParallelFileReaders = 0;  // logged only
  std::shared_ptr<types::SelectiveDeletionHandler> SelectiveDeletionHandler;
  bool CTimeInSec = false;
  bool ForceDeleteOnSourcePathChange = false;
  bool OverrideSyncMethodTo8M = false;
  std::vector<int64_t> SkipScreenerLookupErrors;
  std::shared_ptr<SkippedFile> SkipFileLogger;
  bool LogFileStatAndMetadata = false;
  uint64_t MaxAllowedPathLength = 0;
  bool UsePagedSourceListing = false;
};

// One requested set; building its run writes the defaults back.
struct FsetParams {
  std::shared_ptr<types::Fset> FsetInfo;
  uint32_t DoneQueueCountThreshold = 0;
  kit::Duration DoneQueueTimeThreshold{0};
  uint32_t FileWorkerCount = 0;
  uint32_t FileDeleteWorkerCount = 0;
  uint32_t DoneQueueSize = 0;
  std::shared_ptr<dataio::ReadHandler> ReadHandler;
  std::shared_ptr<MissedFile> MLogger;
  kit::Context Ctx;
  std::shared_ptr<screener::spec::Screener> Screener;  // optional, ready-made
  uint32_t ScanWorkersCount = 0;
  uint32_t SourceLookupWorkerCount = 0;
  std::shared_ptr<metaio::MetaIOHandler> MetaHandle;
  std::shared_ptr<metaio::IChangeListHandler> ChangeListHandle;
  std::shared_ptr<metaio::ISnapshotHandler> ISnapshotHandle;
  std::shared_ptr<metaio::IChangeListPathTranslator> IChangeListPathTranslatorHandle;
  std::shared_ptr<metaio::IFileIDHandler> FileIDHandler;
  std::shared_ptr<filter::Filter> FilterHandle;
  uint32_t BatchSize = 0;
  kit::Duration BatchTime{0};
  spec::FeatureParams FeatureParams;
  types::WalkType WalkType = types::WalkType::PathWalk;
};

// What a set's run is built from.
struct ShuttleFsetParams {
  FsetParams* InputParams = nullptr;  // the caller's record
  std::shared_ptr<screener::spec::SMAPCrud> SmapHandle;
  std::shared_ptr<screener::spec::Screener> Screener;
  std::shared_ptr<screener::spec::Screener> ForceDeleteScreener;  // optional
  std::shared_ptr<types::FsetEntry> Fset;
  std::shared_ptr<types::SnapshotInfo> SnapshotInfo;
};

// One reconciled set as the state-map check sees it.
struct FsetHelper {
  std::shared_ptr<ReadHandler> DataIOReadHandle;
  std::shared_ptr<screener::spec::SMAPCrud> SmapHandle;
  bool ForceSmapDownload = false;
  bool ForceDeleteOnSourcePathChange = false;
  types::WalkType WalkType = types::WalkType::PathWalk;
};

// ---- Interfaces.

// One set's run within a job.
class Fset {
 public:
  virtual ~Fset() = default;
  virtual kit::Result<types::ScanStats> Estimate() = 0;
  virtual kit::Result<FsetBackupStats> GetStats() = 0;
  virtual bool IsFullScan() = 0;
  virtual kit::Error StartBackup() = 0;
};

// One backup job as the service shell drives it. Operations nothing calls
// (restore views, metadata, resync questions) are left out.
class BackupJob {
 public:
  virtual ~BackupJob() = default;
  virtual void Abort() = 0;
  virtual kit::Error CommitV2(int64_t epochTime, int64_t utcOffset, const std::map<std::string, std::string>& eventAttrs,
                              const std::vector<std::string>& tags) = 0;
  virtual kit::Error EndAndClose(int8_t sessionState) = 0;
  virtual kit::Result<NetworkAdapterInfo> GetDataAdapterInfo() = 0;
  virtual kit::Result<NetworkAdapterInfo> GetMetaAdapterInfo() = 0;
  virtual kit::Result<CumulativeBackupStats> GetStats() = 0;
  virtual kit::Result<std::map<std::string, std::shared_ptr<Fset>>> InitFsets(
      std::map<std::string, FsetParams>& params) = 0;
  virtual void Pause() = 0;
  virtual void RefreshBandwidthLimit(uint64_t limit, DataRate unit) = 0;
  virtual void Resume() = 0;
  virtual kit::Error SetRetryDuration(uint32_t duration) = 0;
  virtual kit::Error SetSnapshotAttr(const std::string& key, const std::string& value) = 0;
};

}  // namespace spec
