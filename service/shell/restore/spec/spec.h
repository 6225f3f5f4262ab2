// The restore front-end's records: the start request in its wire and
// decrypted forms, the restore and per-path parameters, the end body, the
// statistics answer and the module's constants. Every record is described
// once; the kit derives its JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dataio/write_handler.h"
#include "kit/error.h"
#include "kit/fields.h"
#include "kit/json.h"
#include "kit/slice.h"
#include "security/proxy_params.h"
#include "security/session_info.h"
#include "svcerror/job_error.h"
#include "troubleshoot/profiler.h"
#include "types/types.h"

namespace brackwell::restore::spec {

// Job states of the statistics record.
enum class State : uint8_t {
  NotStarted = 0,
  Preparing = 1,
  Estimating = 2,
  FailedBeforeRestore = 3,
  Estimated = 4,
  Restoring = 5,
  Completed = 6,
  Aborted = 7,
  FailedWhileRestoring = 8,
};

// ---- Constants.

// Returned by the path check when no path survives it; compared by identity.
extern const kit::Error ErrAllInvalidRestorePathString;
// Size-distribution keys handed to the estimation.
inline const std::vector<uint64_t> EstimationSizeBucketRange = {1, 10, 100, 100000};
// The estimation's write configuration: it writes nothing.
dataio::WriteConfig EstimationWriteIOConfig();

// ---- Start request.

// Accepted and ignored on this platform.
struct Efs {
  std::string EfsDbPath;

  static constexpr const char* kKitName = "Efs";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(Efs, EfsDbPath).Json("efsDbPath")); }
  friend bool operator==(const Efs&, const Efs&) = default;
};

struct RestorePathOptions {
  uint64_t ID = 0;  // names the path's checkpoint folder
  std::string RestorePath;
  types::AttrRestoreOption AttrRestoreOption = 0;
  bool CreateDestPath = false;

  static constexpr const char* kKitName = "RestorePathOptions";
  static constexpr auto kitFields() {
    using O = RestorePathOptions;
    return kit::Fields(KIT_FIELD(O, ID).Json("id"), KIT_FIELD(O, RestorePath).Json("restorePath"),
                       KIT_FIELD(O, AttrRestoreOption).Json("attrRestoreOption"),
                       KIT_FIELD(O, CreateDestPath).Json("createDestPath"));
  }
  friend bool operator==(const RestorePathOptions&, const RestorePathOptions&) = default;
};

struct RestoreParams {
  std::string SnapshotID;
  std::string DiffBaseSnapshotID;
  kit::Slice<spec::RestorePathOptions> RestorePathOptions;
  std::map<std::string, std::string> BaseDirMap;  // snapshot prefix -> local base directory
  bool PreserveUpwardDirectoryPath = false;
  bool SkipFset = false;
  uint8_t FileRestoreOption = 0;  // not used: restores always overwrite
  uint8_t AttrRestoreOption = 0;  // not used: each path carries its own
  bool SSLInsecure = false;
  uint64_t AbortDuration = 0;  // not used
  std::string LogFilePath;     // also the folder of the missed-file log
  std::string LumarcLogFileNamePrefix;
  uint32_t LumarcMaxSizePerLog = 0;
  uint32_t LumarcMaxLogFilesCount = 0;
  uint32_t DataPlaneMaxSizePerLog = 0;  // MB
  uint32_t DataPlaneMaxLogFilesCount = 0;
  uint64_t ConnectTimeout = 0;
  uint64_t DataTimeout = 0;
  uint64_t MetaTimeout = 0;
  std::string MissedLogFileName;
  bool UseLocalTimeStamp = false;
  std::string LogFilter;
  std::string LogFileName;
  std::string CheckpointPath;  // parent of the job's checkpoint folders
  bool DestPermissionCheck = false;  // not used
  bool AdminContextRestore = false;  // one log text only
  uint32_t CustomRestoreUid = 0;
  uint32_t CustomRestoreGid = 0;
  uint64_t MemLimit = 0;
  uint64_t BWLimit = 0;
  uint32_t IOThreads = 0;
  uint32_t CPUThreads = 0;
  uint32_t DataInFlight = 0;
  uint64_t FileLimit = 0;
  uint64_t CheckpointAfter = 0;  // MiB
  proxyutil::ProxyParams ProxyParams;  // replaced by the decrypted top-level token
  bool RestoreToOriginal = false;
  std::optional<spec::Efs> Efs;

  static constexpr const char* kKitName = "RestoreParams";
  static constexpr auto kitFields() {
    using P = RestoreParams;
    return kit::Fields(
        KIT_FIELD(P, SnapshotID).Json("snapshotId"), KIT_FIELD(P, DiffBaseSnapshotID).Json("diffBaseSnapshotId"),
        KIT_FIELD(P, RestorePathOptions).Json("restorePathOptions"), KIT_FIELD(P, BaseDirMap).Json("baseDirMap"),
        KIT_FIELD(P, PreserveUpwardDirectoryPath).Json("preserveUpwardDirectoryPath"),
        KIT_FIELD(P, SkipFset).Json("skipFset"), KIT_FIELD(P, FileRestoreOption).Json("fileRestoreOption"),
        KIT_FIELD(P, AttrRestoreOption).Json("attrRestoreOption"), KIT_FIELD(P, SSLInsecure).Json("sslInsecure"),
        KIT_FIELD(P, AbortDuration).Json("abortDuration"), KIT_FIELD(P, LogFilePath).Json("logFilePath"),
        KIT_FIELD(P, LumarcLogFileNamePrefix).Json("lumarcLogFileNamePrefix"),
        KIT_FIELD(P, LumarcMaxSizePerLog).Json("lumarcMaxSizePerLog"),
        KIT_FIELD(P, LumarcMaxLogFilesCount).Json("lumarcMaxLogFilesCount"),
        KIT_FIELD(P, DataPlaneMaxSizePerLog).Json("dataPlaneMaxSizePerLog"),
        KIT_FIELD(P, DataPlaneMaxLogFilesCount).Json("dataPlaneMaxLogFilesCount"),
        KIT_FIELD(P, ConnectTimeout).Json("connectTimeout"), KIT_FIELD(P, DataTimeout).Json("dataTimeout"),
        KIT_FIELD(P, MetaTimeout).Json("metaTimeout"), KIT_FIELD(P, MissedLogFileName).Json("missedLogFileName"),
        KIT_FIELD(P, UseLocalTimeStamp).Json("useLocalTimeStamp"), KIT_FIELD(P, LogFilter).Json("logFilter"),
        KIT_FIELD(P, LogFileName).Json("logFileName"), KIT_FIELD(P, CheckpointPath).Json("checkpointPath"),
        KIT_FIELD(P, DestPermissionCheck).Json("destPermissionCheck"),
        KIT_FIELD(P, AdminContextRestore).Json("adminContextRestore"),
        KIT_FIELD(P, CustomRestoreUid).Json("customRestoreUid"),
        KIT_FIELD(P, CustomRestoreGid).Json("customRestoreGid"), KIT_FIELD(P, MemLimit).Json("memLimit"),
        KIT_FIELD(P, BWLimit).Json("bwLimit"), KIT_FIELD(P, IOThreads).Json("ioThreads"),
        KIT_FIELD(P, CPUThreads).Json("cpuThreads"), KIT_FIELD(P, DataInFlight).Json("dataInFlight"),
        KIT_FIELD(P, FileLimit).Json("fileLimit"), KIT_FIELD(P, CheckpointAfter).Json("checkpointAfter"),
        KIT_FIELD(P, ProxyParams).Json("proxyParams"), KIT_FIELD(P, RestoreToOriginal).Json("restoreToOriginal"),
        KIT_FIELD(P, Efs).Json("efs"));
  }
  friend bool operator==(const RestoreParams&, const RestoreParams&) = default;
};

// The start body as it arrives: both tokens still sealed.
struct DummyRestoreRequest {
  std::string SessionInfo;
  std::string LogDirectory;
  spec::RestoreParams RestoreParams;
  uint64_t JobID = 0;
  std::string ProxyParams;
  troubleshoot::TroubleshootParams TroubleshootParams;

  static constexpr const char* kKitName = "DummyRestoreRequest";
  static constexpr auto kitFields() {
    using R = DummyRestoreRequest;
    return kit::Fields(KIT_FIELD(R, SessionInfo).Json("sessionInfo"), KIT_FIELD(R, LogDirectory).Json("logDirectory"),
                       KIT_FIELD(R, RestoreParams).Json("restoreParams"), KIT_FIELD(R, JobID).Json("jobId"),
                       KIT_FIELD(R, ProxyParams).Json("proxyParams"),
                       KIT_FIELD(R, TroubleshootParams).Json("troubleshootParams"));
  }
};

// The start request after decryption; the job keeps its own copy.
struct RestoreRequest {
  models::SessionInfo SessionInfo;
  std::string LogDirectory;
  spec::RestoreParams RestoreParams;  // ProxyParams: the decrypted top-level token
  uint64_t JobID = 0;
  troubleshoot::TroubleshootParams TroubleshootParams;

  static constexpr const char* kKitName = "RestoreRequest";
  static constexpr auto kitFields() {
    using R = RestoreRequest;
    return kit::Fields(KIT_FIELD(R, SessionInfo).Json("sessionInfo"), KIT_FIELD(R, LogDirectory).Json("logDirectory"),
                       KIT_FIELD(R, RestoreParams).Json("restoreParams"), KIT_FIELD(R, JobID).Json("jobId"),
                       KIT_FIELD(R, TroubleshootParams).Json("troubleshootParams"));
  }
};

// The decrypted form of a wire request; the caller has opened both tokens.
RestoreRequest ToRestoreRequest(DummyRestoreRequest wire, models::SessionInfo session,
                                proxyutil::ProxyParams proxies);

// Every rule a request must meet, each failure named; none when it is valid.
// Beyond the field rules: the log names are one file name each, the log
// folders absolute, restore paths and prefixes free of ".." and NUL, base
// directories absolute.
kit::Error ValidateRestoreRequest(const RestoreRequest& r);
// Only the rules on the names and folders of the job log, which the start
// route must check before it opens that log.
kit::Error ValidateJobLogLocation(const RestoreRequest& r);

// ---- End body.

struct RestoreEndRequest {
  uint8_t State = 0;  // 6: completed

  static constexpr const char* kKitName = "RestoreEndRequest";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(RestoreEndRequest, State).Json("state")); }
};

// ---- Statistics answer.

// Sums over the restore paths (rates: the highest).
struct RestoreStatsUpdate {
  uint32_t NumQNApiNetworkRetries = 0;
  uint64_t QNApiNetworkRetryDuration = 0;
  uint32_t NumS3ApiNetworkRetries = 0;
  uint64_t S3ApiNetworkRetryDuration = 0;
  uint64_t DataTransferred = 0;
  uint64_t RestoreMissed = 0;
  uint64_t ColdBlockRestore = 0;
  uint64_t RestoredData = 0;
  uint64_t RestoredFile = 0;
  uint64_t RestoredFolder = 0;
  uint64_t DiskRate = 0;
  uint64_t Bandwidth = 0;
  int64_t WriteTime = 0;
  uint64_t FolderStatFailed = 0;
  uint64_t FileStatFailed = 0;

  static constexpr const char* kKitName = "RestoreStatsUpdate";
  static constexpr auto kitFields() {
    using U = RestoreStatsUpdate;
    return kit::Fields(KIT_FIELD(U, NumQNApiNetworkRetries).Json("qnApiNetworkRetries"),
                       KIT_FIELD(U, QNApiNetworkRetryDuration).Json("qnApiRetryDuration"),
                       KIT_FIELD(U, NumS3ApiNetworkRetries).Json("s3ApiNetworkRetries"),
                       KIT_FIELD(U, S3ApiNetworkRetryDuration).Json("s3ApiRetryDuration"),
                       KIT_FIELD(U, DataTransferred).Json("dataTransferred"),
                       KIT_FIELD(U, RestoreMissed).Json("restoreMissed"),
                       KIT_FIELD(U, ColdBlockRestore).Json("coldBlockRestores"),
                       KIT_FIELD(U, RestoredData).Json("restoredData"), KIT_FIELD(U, RestoredFile).Json("restoredFile"),
                       KIT_FIELD(U, RestoredFolder).Json("foldersRestored"), KIT_FIELD(U, DiskRate).Json("diskWriteRate"),
                       KIT_FIELD(U, Bandwidth).Json("networkBandwidth"), KIT_FIELD(U, WriteTime).Json("totalWriteTime"),
                       KIT_FIELD(U, FolderStatFailed).Json("folderStatFailures"),
                       KIT_FIELD(U, FileStatFailed).Json("fileStatFailures"));
  }
  friend bool operator==(const RestoreStatsUpdate&, const RestoreStatsUpdate&) = default;
};

// The statistics answer. The update record is embedded as a base so that
// its fields are written at the top level, after "jobError".
struct RestoreStatsObj : RestoreStatsUpdate {
  bool EstimationDone = false;
  uint64_t EstimatedTotalFiles = 0;
  uint64_t EstimatedTotalSizeInBytes = 0;
  uint64_t DataRestoredInBytes = 0;
  uint64_t FilesRestored = 0;
  uint64_t FilesMissed = 0;
  uint8_t State = 0;
  models::JobError JobError;  // code 0, "" and null while there is none

  static constexpr const char* kKitName = "RestoreStatsObj";
  static constexpr auto kitFields() {
    using O = RestoreStatsObj;
    return std::tuple_cat(
        kit::Fields(KIT_FIELD(O, EstimationDone).Json("estimationDone"),
                    KIT_FIELD(O, EstimatedTotalFiles).Json("estimatedTotalFiles"),
                    KIT_FIELD(O, EstimatedTotalSizeInBytes).Json("estimatedTotalSizeInBytes"),
                    KIT_FIELD(O, DataRestoredInBytes).Json("dataRestoredInBytes"),
                    KIT_FIELD(O, FilesRestored).Json("filesRestored"), KIT_FIELD(O, FilesMissed).Json("filesMissed"),
                    KIT_FIELD(O, State).Json("state"), KIT_FIELD(O, JobError).Json("jobError")),
        RestoreStatsUpdate::kitFields());
  }
  RestoreStatsUpdate& Update() { return *this; }
  const RestoreStatsUpdate& Update() const { return *this; }
};

}  // namespace brackwell::restore::spec
