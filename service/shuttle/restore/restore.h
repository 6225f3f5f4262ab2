// The restore job: one set of absolute snapshot paths restored through the
// caller's write handler. Construction opens the engine read session, the
// restore operation and the cached read, in that order; Close or EndAndClose
// gives them back exactly once.
//
//   auto job = restore::NewRestoreJob(params);  // defaults written back
//   (*job)->Estimate({1 << 20, 1 << 30});       // or StartRestore()
//   (*job)->Done(); (*job)->EndAndClose(5);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloudcopy.h"
#include "dataio/write_handler.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/result.h"
#include "kit/sync.h"
#include "logger/logger.h"
#include "logger/missed_file.h"
#include "lumarc/params.h"
#include "lumarc/read_op.h"
#include "spec/restore.h"
#include "spec/spec.h"
#include "types/types.h"

namespace engine {
class WorkerCache;
}

namespace restore {

// Filled by the service shell for one job; NewRestoreJob writes the defaults
// back. Carries secrets (refresh token, proxy passwords): no printable form.
struct Params {
  std::string Host;
  uint32_t StorageID = 0;
  uint32_t CSetID = 0;
  std::string SnapshotID;
  std::string TenantID;
  std::string SessionID;
  std::string RefreshToken;  // secret
  std::string LogFilter;     // "info" when empty
  bool UseLocalTimeStamp = false;
  bool StdoutLogger = false;
  std::string LogFilePath;
  std::string LumarcLogDir;
  std::string LumarcLogFileNamePrefix;
  uint32_t LumarcMaxSizePerLog = 0;
  uint32_t LumarcMaxLogFilesCount = 0;
  uint64_t JobID = 0;
  bool SSLInsecure = false;
  bool KWSSLInsecure = false;
  uint64_t MemLimit = 0;  // MiB, at least 100
  uint64_t BWLimit = 0;
  spec::DataRate BWLimitUnit = 0;
  uint32_t BlockingThreads = 0;  // 50
  uint32_t IPCChannelCap = 0;    // 200
  uint32_t IOThreads = 0;        // 2
  uint32_t CPUThreads = 0;       // 2
  std::string CheckpointPath;    // empty: no checkpoints
  spec::CheckpointLevel CheckpointLevel = spec::BlockLevel;
  spec::CheckpointTarget CheckpointTarget = spec::LocalCheckpoint;
  uint64_t CheckpointSyncDuration = 0;  // minutes; 15 for a cloud target
  uint64_t CheckpointAfter = 0;         // MiB between engine checkpoint saves
  types::Proxy Proxy;
  uint64_t ConnectTimeout = 0;  // 300000
  uint64_t MetaTimeout = 0;     // 600000
  uint64_t DataTimeout = 0;     // 600000
  uint64_t FileLimit = 0;       // 32768
  spec::WorkloadType WorkloadType = 0;
  uint32_t DataInFlight = 0;
  uint32_t DataRetryDuration = 0, DataRetryInitInterval = 0, DataRetryMaxInterval = 0;
  float DataRetryExponent = 0;
  uint32_t DataRetryJitter = 0;
  uint32_t MetaRetryDuration = 0, MetaRetryInitInterval = 0, MetaRetryMaxInterval = 0;
  float MetaRetryExponent = 0;
  uint32_t MetaRetryJitter = 0;
  uint32_t FileWriterWorkerCount = 0;  // 5
  std::shared_ptr<dataio::WriteHandler> WriteHandler;
  std::optional<std::vector<std::string>> RestorePaths;  // absent differs from empty
  std::shared_ptr<logger::MissedFileView> MLogger;
  std::shared_ptr<logger::ProgressLog> ProgressLogger;
  std::shared_ptr<logger::Logger> Logger;
  std::optional<kit::Context> Ctx;
  bool SkipAbortOnDiskSpaceFullError = false;
  uint64_t BlkSize1MFlushThreshold = 0;  // 4 MiB
  uint64_t BlkSize4MFlushThreshold = 0;  // 16 MiB
  std::string DiffBaseSnapshotID;
  bool ExcludeQuarantined = false;
  bool RestoreParentPathStatAttrs = false;
  uint32_t DownloadMetaWorkerCount = 0;
  uint32_t DownloadMetaMaxSize = 0;
  types::AttrRestoreOption AttrRestoreOption = 0;
  spec::AttrApplicationStage AttrApplicationStage = spec::AfterDataRestore;
  spec::ParentLookupScope ParentLookupScope = spec::NoParentLookup;
  std::shared_ptr<spec::FileWriterConfig> FileWriterConfigHandler;
  spec::RestoreOrdering Ordering = spec::Unordered;
};

// The engine's checkpoint modes.
inline constexpr int8_t kCheckpointBlock = 0;
inline constexpr int8_t kCheckpointFile = 1;
inline constexpr int8_t kCheckpointNone = 3;

void setDefaultParams(Params& p);
kit::Error validateParams(const Params& p);
void printRestoreParams(const Params& p);
lumarc::ReadParams getLumarcParams(const Params& p);
int8_t checkpointMode(const Params& p);
lumarc::RestoreParams getLumarcRestoreParams(const Params& p);
lumarc::CacheParams getLumarcCacheParams();

// The cloud copy of the checkpoint, chosen by VZ_CLOUD_VENDOR.
kit::Result<std::shared_ptr<spec::FileSyncerBL>> newCheckpointSyncer(const Params& p);

// The engine read session opener; set at start to the engine client's.
using NewReadFunc = std::function<kit::Result<std::shared_ptr<lumarc::ReadOp>>(const lumarc::ReadParams&)>;
extern NewReadFunc NewRead;

// Bits of itemInfo::errorState.
inline constexpr uint8_t kStatsFailed = 2;
inline constexpr uint8_t kXAttrsFailed = 4;
inline constexpr uint8_t kCtxFailed = 8;

// A prepared folder above the restore paths.
struct itemInfo {
  kit::Bytes itemCtx;
  types::ActiveAttr activeAttr;
  kit::Bytes xattrBytes;
  std::shared_ptr<dataio::RestoreFile> folderHandle;
  uint64_t size = 0;
  uint8_t errorState = 0;
  kit::Error missedErr;
};

struct itemInfoCache {
  std::vector<std::string> sortedParentPaths;  // descending byte order
  std::map<std::string, itemInfo> itemInfoMap;
  std::set<std::string> failedParentPaths;
};

// The job's counters; workers add to them from many tasks.
struct restoreCounters {
  std::atomic<uint64_t> RestoreMissed{0}, ColdBlockRestore{0}, RestoredData{0}, RestoredFile{0}, RestoredFolder{0};
  std::atomic<int64_t> WriteTime{0}, LookupTime{0};
  std::atomic<uint64_t> FolderStatFailed{0}, FileStatFailed{0}, FileFailedCacheError{0};
};

class fileBound;

// Files a restore runs at once across all its folders (see fileBound).
inline constexpr uint64_t kRunningFiles = 64;

class restoreJob : public spec::RestoreJob, public std::enable_shared_from_this<restoreJob> {
 public:
  ~restoreJob() override;

  void Abort() override;
  kit::Error Close() override;
  kit::Error Done() override;
  kit::Error EndAndClose(int8_t state) override;
  kit::Result<spec::EstimationStats> Estimate(const std::vector<uint64_t>& keys) override;
  kit::Result<std::string> GetTarnholdState() override;
  kit::Result<std::string> GetMetadata(const std::string& prefix, const std::string& name) override;
  kit::Result<spec::RestoreStats> GetStats() override;
  kit::Error StartRestore() override;

  // The job error: the first error with the abort hint stays.
  void setRestoreJobErr(const kit::Error& err);
  void setJobLevelErrorAndAbortPipeline(const kit::Error& err);
  kit::Error jobErr();

  // Engine handles, read under the lock so a call after closing sees none.
  std::shared_ptr<lumarc::ReadOp> readOp();
  std::shared_ptr<lumarc::RestoreOp> restoreOp();

  // The run: the tree below the pre-root, and the cloud copy of the
  // checkpoint while it runs.
  kit::Error processPreRoot();
  // The stop function raises the stop signal and waits for the sync task.
  std::pair<std::function<void()>, kit::Error> startCheckpointSync(const std::string& checkpointFileName);
  void syncCheckpoint(const std::string& localCheckpointPath, const std::string& checkpointFileName,
                      kit::Duration period, kit::Chan<bool> stop);

  // Folders above the restore paths.
  kit::Error processParentsPreDataRestore();
  kit::Error processPathPreDataRestore(const std::string& path);
  itemInfo getParentInfo(const std::string& path);
  void processParentsPostDataRestore();
  void processPathPostDataRestore(const std::string& path);
  void restoreStatsAndAttrsForUpwardDirs();
  kit::Error getAndSetStatsAttrs(const std::string& path);

  // Attribute helpers shared by the workers.
  kit::Error setXAttrs(const std::string& path, types::ObjType t, const kit::Bytes& xattrs,
                       dataio::RestoreFile& h);
  kit::Error setRegularStatsAndAttrs(const std::string& path, types::ObjType t, const types::Stat& st,
                                     const std::map<std::string, std::string>& attrs, const types::ActiveAttr& aa,
                                     dataio::RestoreFile& h);
  kit::Error setAttrsAndStats(const std::string& path, types::ObjType t, const types::Stat& st,
                              const std::map<std::string, std::string>& attrs, const types::ActiveAttr& aa,
                              dataio::RestoreFile& h);
  kit::Error setXattrs(dataio::RestoreFile& h, const kit::Bytes& xattrs, const std::string& path);
  kit::Result<kit::Bytes> getCtx(dataio::RestoreFile& h, const std::string& path);

  // The record; later steps of the job work on it.
  uint32_t fileWriterWorkerCount = 0;
  std::shared_ptr<dataio::WriteHandler> writeHandler;
  std::shared_ptr<fileBound> runningFiles;  // none: each folder runs its files unbounded
  engine::WorkerCache* workers = nullptr;    // the folders' and files' threads; none: the process-wide set
  std::vector<std::string> restorePaths;
  kit::Chan<bool> abortCh{0};  // closed once by Abort
  std::unique_ptr<lumarc::ObjectDataOp> preroot;
  std::shared_ptr<logger::ProgressLog> progressLogger;
  std::shared_ptr<logger::MissedFileView> mLogger;
  std::shared_ptr<logger::Logger> logger;
  kit::Once once;  // Abort
  kit::Context ctx;
  restoreCounters stats;
  std::atomic<int64_t> startTime{0};
  bool skipAbortOnDiskSpaceFullError = false;
  uint64_t blkSize1MFlushThreshold = 0;
  uint64_t blkSize4MFlushThreshold = 0;
  bool isDifferentialRestore = false;
  bool restoreParentPathStatAttrs = false;
  kit::Once endAndCloseOnce;  // Close and EndAndClose
  kit::Once doneOnce;
  spec::ParentLookupScope parentLookupScope = spec::NoParentLookup;
  std::optional<restore::itemInfoCache> itemInfoCache;  // only with a lookup scope
  spec::AttrApplicationStage attrApplicationStage = spec::AfterDataRestore;
  spec::RestoreOrdering ordering = spec::Unordered;
  std::shared_ptr<spec::FileWriterConfig> fileWriterConfigHandler;
  std::string checkpointDir;
  std::chrono::minutes checkpointSyncDuration{0};
  std::shared_ptr<spec::FileSyncerBL> checkpointSyncer;
  types::AttrRestoreOption attrRestoreOption = 0;

 private:
  friend kit::Result<std::shared_ptr<spec::RestoreJob>> NewRestoreJob(Params& p);
  // Takes the three handles out under the lock.
  void takeHandles(std::shared_ptr<lumarc::RestoreOp>& rst, std::shared_ptr<lumarc::CachedReadOp>& cached,
                   std::shared_ptr<lumarc::ReadOp>& rd);

  std::mutex handlesMu_;
  std::shared_ptr<lumarc::ReadOp> luRead_;
  std::shared_ptr<lumarc::CachedReadOp> luCachedRd_;
  std::shared_ptr<lumarc::RestoreOp> rst_;

  std::mutex errMu_;
  kit::Error err_;

  std::mutex estimateMu_;
  spec::EstimationStats estimate_;  // the last Estimate
};

// Attribute names left out of the engine listing by the attribute restore
// option: bit 1 "e" and "f", bit 2 "j", bit 4 "b".
std::vector<std::string> excludedAttrNames(types::AttrRestoreOption opt);

// Captured attributes of an attribute map; an empty map is refused.
std::pair<types::ActiveAttr, kit::Error> decodeAttrs(const std::map<std::string, std::string>& attrs);
// Every attribute of an engine object; on an engine error, the map read so far.
std::pair<std::map<std::string, std::string>, kit::Error> getRestoreAttrMap(lumarc::ObjectDataOp& obj);
struct attrsResult {
  types::ActiveAttr activeAttr;
  std::map<std::string, std::string> attrs;
  kit::Error err;
};
attrsResult getAttrs(lumarc::ObjectDataOp& obj);
attrsResult getAttrs(const lumarc::QnObjInfo& info);

// Builds the job (see the file comment). A failure leaves nothing open.
kit::Result<std::shared_ptr<spec::RestoreJob>> NewRestoreJob(Params& p);

}  // namespace restore
