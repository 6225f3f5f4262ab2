// The restore job as the service shell drives it, with its switches and the
// records it reports.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"

namespace spec {

// ---- Switches of a restore job (one byte each).

// Block order of file writes.
using RestoreOrdering = uint8_t;
inline constexpr RestoreOrdering Unordered = 0;
inline constexpr RestoreOrdering BlockOrdered = 1;  // one writer, offset order

// Granularity of the engine checkpoint; any other value acts as BlockLevel.
using CheckpointLevel = uint8_t;
inline constexpr CheckpointLevel BlockLevel = 0;
inline constexpr CheckpointLevel FileLevel = 1;

// Where the checkpoint lives; any other value acts as LocalCheckpoint.
using CheckpointTarget = uint8_t;
inline constexpr CheckpointTarget LocalCheckpoint = 0;
inline constexpr CheckpointTarget CloudCheckpoint = 1;  // also copied to object storage

// When folder stats and attributes are applied.
using AttrApplicationStage = uint8_t;
inline constexpr AttrApplicationStage AfterDataRestore = 0;
inline constexpr AttrApplicationStage BeforeDataRestore = 1;

// Which folders above the restore paths are prepared before the data.
using ParentLookupScope = uint8_t;
inline constexpr ParentLookupScope NoParentLookup = 0;
inline constexpr ParentLookupScope ImmediateParent = 1;
inline constexpr ParentLookupScope AllAncestors = 2;

// ---- Records.

// The files whose size lies in (RangeStartExclusive, RangeEndInclusive].
struct SizeBucket {
  uint64_t RangeStartExclusive = 0;
  uint64_t RangeEndInclusive = 0;
  uint64_t Count = 0;
  uint64_t Size = 0;
  bool operator==(const SizeBucket&) const = default;
};

struct EstimationStats {
  uint64_t Size = 0;
  uint64_t FileCount = 0;
  uint64_t FolderCount = 0;
  std::vector<SizeBucket> SizeBuckets;
  bool operator==(const EstimationStats&) const = default;
};

struct RestoreStats {
  spec::EstimationStats EstimationStats;  // not exported
  uint32_t NumQNApiNetworkRetries = 0;
  uint64_t QNApiNetworkRetryDuration = 0;
  uint32_t NumS3ApiNetworkRetries = 0;
  uint64_t S3ApiNetworkRetryDuration = 0;
  uint64_t DataTransferred = 0;
  uint64_t DataTransferredKW = 0;
  uint64_t RestoreMissed = 0;
  uint64_t ColdBlockRestore = 0;
  uint64_t RestoredData = 0;
  uint64_t RestoredFile = 0;
  uint64_t RestoredFolder = 0;
  uint64_t DiskRate = 0;   // bytes per second
  uint64_t Bandwidth = 0;  // bytes per second
  int64_t WriteTime = 0;   // ns
  int64_t LookupTime = 0;  // ns
  uint64_t FolderStatFailed = 0;
  uint64_t FileStatFailed = 0;
  uint64_t FileFailedCacheError = 0;
};

// Telemetry names of the exported RestoreStats fields, in field order.
inline constexpr std::pair<const char*, const char*> RestoreStatsTelemetry[] = {
    {"NumQNApiNetworkRetries", "sh.network.qnRetries,type=Counter,omitempty"},
    {"QNApiNetworkRetryDuration", "sh.network.qnRetryDuration,type=Counter,unit=seconds,omitempty"},
    {"NumS3ApiNetworkRetries", "sh.network.s3Retries,type=Counter,omitempty"},
    {"S3ApiNetworkRetryDuration", "sh.network.s3RetryDuration,type=Counter,unit=seconds,omitempty"},
    {"DataTransferred", "sh.data.transferredCloud,type=Counter,unit=bytes,omitempty"},
    {"DataTransferredKW", "sh.data.transferredKW,type=Counter,unit=bytes,omitempty"},
    {"RestoreMissed", "sh.itemsMissed,type=Counter,attr=type:total,omitempty"},
    {"ColdBlockRestore", "sh.itemsMissed,type=Counter,attr=type:coldBlock,omitempty"},
    {"RestoredData", "sh.data.restored,type=Counter,unit=bytes,omitempty"},
    {"RestoredFile", "sh.files.restored,type=Counter,omitempty"},
    {"RestoredFolder", "sh.folders.restored,type=Counter,omitempty"},
    {"DiskRate", "sh.disk.rate,type=Gauge,unit=Bps,omitempty"},
    {"Bandwidth", "sh.bandwidth,type=Gauge,unit=Bps,omitempty"},
    {"WriteTime", "sh.disk.writeTime,type=Counter,unit=nanoseconds,omitempty"},
    {"LookupTime", "sh.disk.lookupTime,type=Counter,unit=nanoseconds,omitempty"},
    {"FolderStatFailed", "sh.folders.statFailed,type=Counter,omitempty"},
    {"FileStatFailed", "sh.files.statFailed,type=Counter,omitempty"},
    {"FileFailedCacheError", "sh.files.cacheFailed,type=Counter,omitempty"},
};

struct FileWriterConfigParams {
  std::string Path;
  uint64_t FileSize = 0;
  uint32_t BlockSize = 0;  // of the file's sync method
};

// Optional write size of a file in an ordered restore.
class FileWriterConfig {
 public:
  virtual ~FileWriterConfig() = default;
  virtual kit::Result<uint32_t> GetWriteSize(const FileWriterConfigParams& p) = 0;
};

// One restore job: estimate or restore of its paths, then closed once.
class RestoreJob {
 public:
  virtual ~RestoreJob() = default;
  virtual void Abort() = 0;
  virtual kit::Error Close() = 0;
  virtual kit::Error Done() = 0;
  virtual kit::Error EndAndClose(int8_t state) = 0;
  virtual kit::Result<EstimationStats> Estimate(const std::vector<uint64_t>& distributionKeys) = 0;
  virtual kit::Result<std::string> GetTarnholdState() = 0;
  virtual kit::Result<std::string> GetMetadata(const std::string& prefix, const std::string& name) = 0;
  virtual kit::Result<RestoreStats> GetStats() = 0;
  virtual kit::Error StartRestore() = 0;
};

}  // namespace spec
