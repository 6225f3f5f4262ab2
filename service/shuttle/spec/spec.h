// The job layer's kinds, fixed tables and records: what the service shell,
// the local stores and the job's own parts share. The job and set
// interfaces are in job.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/fields.h"
#include "kit/result.h"
#include "kit/slice.h"
#include "types/types.h"

namespace spec {

// The job's workload kind; the number goes to the engine unchanged.
using WorkloadType = int8_t;
inline constexpr WorkloadType WorkloadFileServer = 0;
inline constexpr WorkloadType WorkloadNAS = 1;
inline constexpr WorkloadType WorkloadOraclePBS = 6;
inline constexpr WorkloadType WorkloadEndPoint = 11;
inline constexpr WorkloadType WorkloadAzureSQL = 12;
inline constexpr WorkloadType WorkloadAzureBlob = 13;
inline constexpr WorkloadType WorkloadAWSS3 = 14;
inline constexpr WorkloadType WorkloadSPO = 15;
inline constexpr WorkloadType WorkloadOD = 16;
inline constexpr WorkloadType WorkloadAzureFiles = 17;
inline constexpr WorkloadType WorkloadActiveDirectory = 19;
inline constexpr WorkloadType WorkloadPowerBI = 20;
inline constexpr WorkloadType WorkloadAWSEFS = 21;
inline constexpr WorkloadType WorkloadPowerApps = 22;
inline constexpr WorkloadType WorkloadSharedDrive = 25;
inline constexpr WorkloadType WorkloadFSxWFS = 27;
inline constexpr WorkloadType WorkloadM365Agents = 28;
inline constexpr WorkloadType WorkloadPowerAutomate = 29;
// Whether a backup job accepts the kind.
bool IsBackupWorkload(WorkloadType w);

// The job's hash-cache kind.
using HCacheType = uint8_t;
inline constexpr HCacheType SQLiteHC = 0;       // local hash cache
inline constexpr HCacheType CloudSQLiteHC = 1;  // hash cache and set list live on storage
inline constexpr HCacheType HCacheCloudSQLite = CloudSQLiteHC;

// Bandwidth units.
using DataRate = int8_t;
inline constexpr DataRate MegaBytesPerSecond = 0;
inline constexpr DataRate MegaBitsPerSecond = 1;
inline constexpr DataRate KiloBytesPerSecond = 2;
inline constexpr DataRate BytesPerSecond = 3;

// ---- Sync-method tables: number 1..8, the engine's name, the block size.
// A key that is absent reads as 0 or "".
extern const std::map<uint8_t, std::string> LumarcSyncMethodMap;
extern const std::map<std::string, uint8_t, std::less<>> VZSyncMethodMap;
extern const std::map<std::string, uint32_t, std::less<>> VZSyncMethodSizeMap;
std::string LumarcSyncMethodName(uint8_t method);
uint8_t VZSyncMethod(std::string_view name);
uint32_t VZSyncMethodSize(std::string_view name);

// ---- Stored stat attribute: version byte, then {"a": type, "b": meta, "c": data}.
inline constexpr uint8_t StatAttrV1 = 1;
inline constexpr size_t LimitMetaChDetector = 64;
inline constexpr size_t LimitDataChDetector = 64;

struct StatAttr {
  uint8_t ObjType = 0;
  kit::Bytes MetaChDetector;  // nil when stored as nil
  kit::Bytes DataChDetector;
  friend bool operator==(const StatAttr&, const StatAttr&) = default;
};

// ---- Records the shell reads.

struct NetworkAdapterInfo {
  std::string Name;
  std::string IP;
  bool IsIPv6 = false;
  std::string FriendlyName;
  std::string Description;
  bool IsWireless = false;
  std::string ConnectedWifiSSID;
  friend bool operator==(const NetworkAdapterInfo&, const NetworkAdapterInfo&) = default;

  // The shell's statistics answer writes it with keys equal to the names.
  static constexpr const char* kKitName = "NetworkAdapterInfo";
  static constexpr auto kitFields() {
    using N = NetworkAdapterInfo;
    return kit::Fields(KIT_FIELD(N, Name), KIT_FIELD(N, IP), KIT_FIELD(N, IsIPv6), KIT_FIELD(N, FriendlyName),
                       KIT_FIELD(N, Description), KIT_FIELD(N, IsWireless), KIT_FIELD(N, ConnectedWifiSSID));
  }
};

// The file a set is working on, for the user interface.
struct FileSync {
  std::string FileName;  // local path
  bool Deletion = false;
  friend bool operator==(const FileSync&, const FileSync&) = default;
};

struct FileReaderConfigParams {
  std::string Path;  // relative path
  uint64_t FileSize = 0;
  uint32_t BlockSize = 0;
  types::ObjType ObjType = types::ObjType::Unknown;
};

// Optional per-file read size and parallel readers of block files.
class FileReaderConfig {
 public:
  virtual ~FileReaderConfig() = default;
  virtual kit::Result<uint32_t> GetParallelReaders(const FileReaderConfigParams& p) = 0;
  virtual kit::Result<uint32_t> GetReadSize(const FileReaderConfigParams& p) = 0;
};

// The engine's job-wide figures.
struct LumarcBackupStats {
  uint32_t NumQNApiNetworkRetries = 0;
  uint64_t QNApiNetworkRetryDuration = 0;
  uint32_t NumS3ApiNetworkRetries = 0;
  uint64_t S3ApiNetworkRetryDuration = 0;
  uint64_t DataTransferred = 0;
  uint64_t DataTransferredKW = 0;
  uint64_t SrcDataTransferredToCloud = 0;
  uint64_t SrcDataTransferredToKW = 0;
  uint64_t HcacheDeduped = 0;
  uint64_t ProbeDeduped = 0;
  uint64_t FailedBlocksOnCloud = 0;
  uint64_t FailedBlocksOnKW = 0;
  uint64_t FailedBlocksOnQuennar = 0;
  uint64_t QNBytesTransferedInbound = 0;
  uint64_t S3BytesTransferedInbound = 0;
  uint64_t KWBytesTransferedInbound = 0;
  uint64_t QNBytesTransferedOutbound = 0;
  uint64_t S3BytesTransferedOutbound = 0;
  uint64_t KWBytesTransferedOutbound = 0;
  std::vector<std::string> InUseNWInterfaceStats;
  uint64_t HcRebuildBlockBMapsWriteElapsed = 0;
  uint64_t HcRebuildBlobBMapsWriteElapsed = 0;
  uint64_t HcRebuildFetchElapsed = 0;
  uint64_t HcRebuildFetchCount = 0;
  uint64_t HcRebuildObjectsReceived = 0;
  uint64_t HcRebuildBMapsReceived = 0;
  uint64_t HcRebuildBlockBMapsWritten = 0;
  uint64_t HcRebuildBlobBMapsWritten = 0;
  uint64_t SmapRebuildObjectsWritten = 0;
  uint64_t SmapRebuildObjectsSent = 0;
  uint64_t CheckpointWriteElapsed = 0;

  // The shell's statistics answer writes it with keys equal to the names.
  static constexpr const char* kKitName = "LumarcBackupStats";
  static constexpr auto kitFields() {
    using L = LumarcBackupStats;
    return kit::Fields(
        KIT_FIELD(L, NumQNApiNetworkRetries), KIT_FIELD(L, QNApiNetworkRetryDuration),
        KIT_FIELD(L, NumS3ApiNetworkRetries), KIT_FIELD(L, S3ApiNetworkRetryDuration),
        KIT_FIELD(L, DataTransferred), KIT_FIELD(L, DataTransferredKW),
        KIT_FIELD(L, SrcDataTransferredToCloud), KIT_FIELD(L, SrcDataTransferredToKW),
        KIT_FIELD(L, HcacheDeduped), KIT_FIELD(L, ProbeDeduped), KIT_FIELD(L, FailedBlocksOnCloud),
        KIT_FIELD(L, FailedBlocksOnKW), KIT_FIELD(L, FailedBlocksOnQuennar),
        KIT_FIELD(L, QNBytesTransferedInbound), KIT_FIELD(L, S3BytesTransferedInbound),
        KIT_FIELD(L, KWBytesTransferedInbound), KIT_FIELD(L, QNBytesTransferedOutbound),
        KIT_FIELD(L, S3BytesTransferedOutbound), KIT_FIELD(L, KWBytesTransferedOutbound),
        KIT_FIELD(L, InUseNWInterfaceStats), KIT_FIELD(L, HcRebuildBlockBMapsWriteElapsed),
        KIT_FIELD(L, HcRebuildBlobBMapsWriteElapsed), KIT_FIELD(L, HcRebuildFetchElapsed),
        KIT_FIELD(L, HcRebuildFetchCount), KIT_FIELD(L, HcRebuildObjectsReceived),
        KIT_FIELD(L, HcRebuildBMapsReceived), KIT_FIELD(L, HcRebuildBlockBMapsWritten),
        KIT_FIELD(L, HcRebuildBlobBMapsWritten), KIT_FIELD(L, SmapRebuildObjectsWritten),
        KIT_FIELD(L, SmapRebuildObjectsSent), KIT_FIELD(L, CheckpointWriteElapsed));
  }
};

struct SmapRebuildStats {
  uint64_t SmapRebuildEntryCount = 0;
  uint64_t SmapRebuildBatchCount = 0;
  int64_t SmapRebuildDiskWriteElapsed = 0;  // ms
  uint64_t SmapRebuildFetchIDCount = 0;
  int64_t SmapRebuildFetchIDElapsed = 0;  // ms
  uint64_t SmapRebuildOrphanEntryCount = 0;

  static constexpr const char* kKitName = "SmapRebuildStats";
  static constexpr auto kitFields() {
    using S = SmapRebuildStats;
    return kit::Fields(KIT_FIELD(S, SmapRebuildEntryCount), KIT_FIELD(S, SmapRebuildBatchCount),
                       KIT_FIELD(S, SmapRebuildDiskWriteElapsed), KIT_FIELD(S, SmapRebuildFetchIDCount),
                       KIT_FIELD(S, SmapRebuildFetchIDElapsed), KIT_FIELD(S, SmapRebuildOrphanEntryCount));
  }
};

// What one set's run reports.
struct FsetBackupStats {
  types::ScanStats ScanStats;
  spec::LumarcBackupStats LumarcBackupStats;
  uint64_t DiskRate = 0;  // bytes per second
  uint64_t DataRead = 0;
  int64_t ReadTime = 0;  // ns
  FileSync FileInProcess;
  bool IsFsetModified = false;
};

// The job's statistics: the sets' scan figures added up, the engine's, the
// rebuild's.
struct CumulativeBackupStats {
  std::map<std::string, types::ScanStats> FsetScannerStats;
  spec::LumarcBackupStats LumarcBackupStats;
  spec::SmapRebuildStats SmapRebuildStats;
  bool ScanComplete = false;
  uint64_t FolderScanned = 0, FolderAdded = 0, FolderModified = 0, FolderStatModified = 0, FolderDeleted = 0;
  uint64_t FolderMissed = 0, FolderSkipped = 0, FolderUnchanged = 0, FolderIneligible = 0;
  uint64_t EmptyFolders = 0, AddedEmptyFolders = 0, ModifiedEmptyFolders = 0, StatModifiedEmptyFolders = 0;
  std::vector<types::AgeDist> FolderDistByAge;
  uint64_t FileScanned = 0, FileAdded = 0, FileModified = 0, FileStatModified = 0;
  uint64_t FileDeleted = 0, FileMissed = 0, FileSkipped = 0, FileUnchanged = 0;
  uint64_t UploadFailedCount = 0, FileIneligible = 0, FileUnknown = 0;
  uint64_t ReparsePointSkipped = 0, LargeFileSkipped = 0;
  uint64_t SpecialFileAdded = 0, SpecialFileModified = 0, SpecialFileDeleted = 0, SpecialFileMissed = 0;
  uint64_t SpecialFilesSkipped = 0, SpecialFileUnchanged = 0, SpecialFilesSynced = 0;
  uint64_t FilesSynced = 0, FoldersSynced = 0;
  std::vector<types::AgeDist> FileDistByAge;
  std::vector<types::SizeDist> FileDistBySize;
  std::vector<types::AgeDist> FileChangedDistByAge;
  std::vector<types::SizeDist> FileChangedDistBySize;
  uint64_t MaxWidth = 0, MaxDepth = 0;
  uint64_t DataScan = 0, DataUnchanged = 0;
  uint64_t DiskRate = 0, DataRead = 0;
  int64_t ReadTime = 0;
  FileSync FileInProcess;
  bool SnapshotSuccess = false;
  bool SmapRebuildInProgress = false;
  uint64_t DirLookupCacheHit = 0, DirLookupCacheMiss = 0;
  uint64_t SpecialFsetCount = 0, RegularFsetCount = 0;
};

// Snapshot attribute keys SetSnapshotAttr accepts.
inline constexpr std::string_view SnapshotAttrSupportedKeys[] = {
    "scan_type",    "backup_type", "base_rp_name",    "pit_start_time", "pit_end_time",
    "filesSynced",  "filesMissed", "ignFileMissed",   "sysStateSuccess", "rpProperties",
    "started",      "ended",       "cloudapp_backup_status"};

// ---- Network check.

using TargetStoreType = std::string;
struct TargetStoreURL {
  std::string URL;
  TargetStoreType Type;
};

using ConnectivityStatus = std::string;  // "ok" or "failed"
struct ConnectivityResult {
  ConnectivityStatus Status;
  kit::Error Err;  // absent on success
};
struct TargetStoreConnectivityResult {
  TargetStoreURL Target;
  ConnectivityResult Result;
};

class NetworkCheckJob {
 public:
  virtual ~NetworkCheckJob() = default;
  virtual kit::Result<std::vector<TargetStoreConnectivityResult>> CheckDataConnectivity() = 0;
  virtual kit::Result<ConnectivityResult> CheckMetaConnectivity() = 0;
  virtual kit::Error Close() = 0;
};

}  // namespace spec
