// The backup front-end's records: the start request in its wire and
// decrypted forms, the commit, end and bandwidth bodies, the statistics
// answer, the records behind the commit attributes, and the module's fixed
// tables. Every record is described once; the kit derives its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_stats/spec.h"
#include "kit/error.h"
#include "kit/fields.h"
#include "kit/json.h"
#include "kit/slice.h"
#include "logger/missed_file.h"
#include "security/proxy_params.h"
#include "security/session_info.h"
#include "spec/spec.h"  // the job layer's records: adapters, statistics
#include "svcerror/job_error.h"
#include "troubleshoot/profiler.h"
#include "types/types.h"

namespace brackwell::backup::spec {

using StringList = kit::Slice<std::string>;

// ---- Enumerations.

// Job state.
enum class State : uint64_t {
  Unknown = 0,
  Initializing = 1,
  FsetsInitialized = 3,
  BackingUp = 4,
  Committed = 6,
  Aborted = 7,
  Failed = 8,
  Paused = 9,
  Resumed = 10,  // resumed without a remembered state
  UploadDone = 14,  // every set uploaded, waiting for the commit
};

// What happens to the file in progress.
enum class Operation : uint64_t { Write = 0, Delete = 1 };

using FullDiskAccessGiven = bool;

// Network-path handling of a request.
using NetworkPathExclusion = int8_t;
inline constexpr NetworkPathExclusion ExcludeInJournal = 1;  // the change journal ignores the paths
inline constexpr NetworkPathExclusion ExcludeInFilter = 2;   // the content filter excludes them

// ---- Fixed tables.

inline constexpr std::array<std::string_view, 8> MacSystemStateFsets = {
    "{{Safari$}}",   "{{Email$}}",   "{{AddBook$}}", "{{Preferences$}}", "{{Keychain$}}", "{{AccountsDB_Mail_App$}}",
    "{{Network$}}",  "{{Preferences_Mail_App$}}"};
inline constexpr std::string_view WinSysStateDestPath = "/{{WinSysState$}}";
inline constexpr std::string_view WinSysStateFsetName = "{{WinSysState$}}";

// Lower-case field names whose values never reach a log.
inline constexpr std::array<std::string_view, 4> ExcludeLogKeywords = {"refreshtoken", "sessionid", "tenantid",
                                                                        "proxy"};

// Data-mover error codes every set's scan skips instead of failing.
inline constexpr std::array<int64_t, 3> SkipScreenerLookupErrors = {300004, 300005, 300012};

// The one value the stats route recognises, also when wrapped.
extern const kit::Error ErrNoActiveBackup;

// ---- Start request.

struct Filter {
  StringList IncludeTypes, ExcludeTypes, IncludeFolders, ExcludeFolders, GlobalExcludeTypes, GlobalExcludeFolders,
      GlobalRegex, OnlineMailExcludes, PathSelection, MimeTypes;
  bool AdcBaud = false;
  bool UseMimeFilter = false;
  bool BackupAllUsersData = false;
  bool RelativePathExclusion = false;
  bool MacDataAccess = false;

  static constexpr const char* kKitName = "Filter";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Filter, IncludeTypes).Json("includeTypes"),
                       KIT_FIELD(Filter, ExcludeTypes).Json("excludeTypes"),
                       KIT_FIELD(Filter, IncludeFolders).Json("includeFolders"),
                       KIT_FIELD(Filter, ExcludeFolders).Json("excludeFolders"),
                       KIT_FIELD(Filter, GlobalExcludeTypes).Json("globalExcludeTypes"),
                       KIT_FIELD(Filter, GlobalExcludeFolders).Json("globalExcludeFolders"),
                       KIT_FIELD(Filter, GlobalRegex).Json("globalRegex"),
                       KIT_FIELD(Filter, OnlineMailExcludes).Json("onlineMailExcludes"),
                       KIT_FIELD(Filter, PathSelection).Json("pathSelection"),
                       KIT_FIELD(Filter, MimeTypes).Json("mimeTypes"), KIT_FIELD(Filter, AdcBaud).Json("adcBaud"),
                       KIT_FIELD(Filter, UseMimeFilter).Json("useMimeFilter"),
                       KIT_FIELD(Filter, BackupAllUsersData).Json("backupAllUsersData"),
                       KIT_FIELD(Filter, RelativePathExclusion).Json("relativePathExclusion"),
                       KIT_FIELD(Filter, MacDataAccess).Json("macDataAccess"));
  }
  friend bool operator==(const Filter&, const Filter&) = default;
};

// One backup set of a request.
struct Fset {
  std::string Name;
  std::string SourcePath;
  std::string DestPath;  // without the leading "/"
  Filter BackupFilter;
  types::ScanType ScanType = static_cast<types::ScanType>(0);  // 1: full scan, no change journal
  bool IsIgnorable = false;
  std::string CustomFsetAttrs;  // opaque; its bytes are stored with the set
  types::FsetType FsetType = 0;

  static constexpr const char* kKitName = "Fset";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Fset, Name).Json("name"), KIT_FIELD(Fset, SourcePath).Json("sourcePath"),
                       KIT_FIELD(Fset, DestPath).Json("destPath"), KIT_FIELD(Fset, BackupFilter).Json("backupFilters"),
                       KIT_FIELD(Fset, ScanType).Json("scanType"), KIT_FIELD(Fset, IsIgnorable).Json("ignorable"),
                       KIT_FIELD(Fset, CustomFsetAttrs).Json("customFsetAttrs"),
                       KIT_FIELD(Fset, FsetType).Json("fsetType"));
  }
  friend bool operator==(const Fset&, const Fset&) = default;
};

struct MimeConfig {
  std::string MagicDLLPath;
  std::string MagicDBPath;

  static constexpr const char* kKitName = "MimeConfig";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(MimeConfig, MagicDLLPath).Json("magicDLLPath"),
                       KIT_FIELD(MimeConfig, MagicDBPath).Json("magicDBPath"));
  }
  friend bool operator==(const MimeConfig&, const MimeConfig&) = default;
};

struct UserInformation {
  std::string User;
  StringList UserGroups;
  StringList DeniedUserGroups;

  static constexpr const char* kKitName = "UserInformation";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(UserInformation, User).Json("user"),
                       KIT_FIELD(UserInformation, UserGroups).Json("userGroups"),
                       KIT_FIELD(UserInformation, DeniedUserGroups).Json("deniedUserGroups"));
  }
  friend bool operator==(const UserInformation&, const UserInformation&) = default;
};

struct NetworkFilterParams {
  StringList NetworkBlackList;
  StringList NetworkWhiteList;
  bool IsUnlistedWhiteList = false;
  bool UseNetworkFiltering = false;

  static constexpr const char* kKitName = "NetworkFilterParams";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(NetworkFilterParams, NetworkBlackList).Json("networkBlackList"),
                       KIT_FIELD(NetworkFilterParams, NetworkWhiteList).Json("networkWhiteList"),
                       KIT_FIELD(NetworkFilterParams, IsUnlistedWhiteList).Json("isUnlistedWhiteList"),
                       KIT_FIELD(NetworkFilterParams, UseNetworkFiltering).Json("useNetworkFiltering"));
  }
  friend bool operator==(const NetworkFilterParams&, const NetworkFilterParams&) = default;
};

// Also the whole body of the bandwidth route.
struct NetworkBandwidthParams {
  uint64_t NetworkBandwidthLimit = 0;
  ::spec::DataRate NetworkBandwidthLimitType = 0;

  static constexpr const char* kKitName = "NetworkBandwidthParams";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(NetworkBandwidthParams, NetworkBandwidthLimit).Json("networkBandwidthLimit"),
                       KIT_FIELD(NetworkBandwidthParams, NetworkBandwidthLimitType).Json("networkBandwidthLimitType"));
  }
  friend bool operator==(const NetworkBandwidthParams&, const NetworkBandwidthParams&) = default;
};

// Accepted and ignored on this platform.
struct Efs {
  StringList Encrypted;
  StringList DecryptUsingSmap;
  StringList EncryptUsingSmap;
  std::string EfsDbPath;

  static constexpr const char* kKitName = "Efs";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Efs, Encrypted).Json("encrypted"),
                       KIT_FIELD(Efs, DecryptUsingSmap).Json("decryptUsingSmap"),
                       KIT_FIELD(Efs, EncryptUsingSmap).Json("encryptUsingSmap"),
                       KIT_FIELD(Efs, EfsDbPath).Json("efsDbPath"));
  }
  friend bool operator==(const Efs&, const Efs&) = default;
};

struct BackupParams {
  std::string MissedLogFileName;
  std::string LogFileName;
  std::string ConfigDBDirPath;  // holds "hcache", "smap" and "BackupStats.db"
  uint64_t MemLimit = 0;
  int64_t AbortDuration = 0;  // accepted, not used
  bool SSLInsecure = false;
  std::string LumarcLogFileNamePrefix;
  uint32_t LumarcMaxSizePerLog = 0;
  uint32_t LumarcMaxLogFilesCount = 0;
  uint32_t DataPlaneMaxLogFilesCount = 0;
  uint32_t DataPlaneMaxSizePerLog = 0;  // MB
  std::string LogFilter;
  bool UseLocalTimeStamp = false;
  uint64_t ConnectTimeout = 0;
  uint64_t DataTimeout = 0;
  uint64_t MetaTimeout = 0;
  uint32_t RetryDurationForFullScan = 0;  // seconds, while the running set does a full scan
  std::optional<spec::Efs> Efs;           // accepted, not used
  std::optional<std::map<std::string, StringList>> ForceResyncInfo;  // set name to relative paths
  uint64_t BWLimit = 0;  // accepted, not used
  uint32_t IOThreads = 0;
  uint32_t CPUThreads = 0;
  uint32_t FileWorkerCount = 0;
  uint32_t ScanWorkersCount = 0;
  uint32_t DataInFlight = 0;
  uint32_t DoneQueueCountThreshold = 0;
  uint32_t DoneQueueSize = 0;
  spec::NetworkFilterParams NetworkFilterParams;
  spec::NetworkBandwidthParams NetworkBandwidthParams;
  bool DoEstimation = false;
  bool SkipLargeFiles = false;
  std::optional<std::map<std::string, StringList>> ExtCatalogue;  // category to extensions
  bool SuspendSysStateBackup = false;
  StringList NonIgnorableErrorCodes;
  bool RebuildFileExtensionStats = false;  // accepted, not used
  proxyutil::ProxyParams ProxyParams;      // replaced by the decrypted top-level token
  StringList NetworkPaths;
  spec::NetworkPathExclusion NetworkPathExclusion = 0;

  static constexpr const char* kKitName = "BackupParams";
  static constexpr auto kitFields() {
    using B = BackupParams;
    return kit::Fields(
        KIT_FIELD(B, MissedLogFileName).Json("missedLogFileName"), KIT_FIELD(B, LogFileName).Json("logFileName"),
        KIT_FIELD(B, ConfigDBDirPath).Json("configDBDirPath"), KIT_FIELD(B, MemLimit).Json("memLimit"),
        KIT_FIELD(B, AbortDuration).Json("abortDuration"), KIT_FIELD(B, SSLInsecure).Json("sslInsecure"),
        KIT_FIELD(B, LumarcLogFileNamePrefix).Json("lumarcLogFileNamePrefix"),
        KIT_FIELD(B, LumarcMaxSizePerLog).Json("lumarcMaxSizePerLog"),
        KIT_FIELD(B, LumarcMaxLogFilesCount).Json("lumarcMaxLogFilesCount"),
        KIT_FIELD(B, DataPlaneMaxLogFilesCount).Json("dataPlaneMaxLogFilesCount"),
        KIT_FIELD(B, DataPlaneMaxSizePerLog).Json("dataPlaneMaxSizePerLog"), KIT_FIELD(B, LogFilter).Json("logFilter"),
        KIT_FIELD(B, UseLocalTimeStamp).Json("useLocalTimeStamp"), KIT_FIELD(B, ConnectTimeout).Json("connectTimeout"),
        KIT_FIELD(B, DataTimeout).Json("dataTimeout"), KIT_FIELD(B, MetaTimeout).Json("metaTimeout"),
        KIT_FIELD(B, RetryDurationForFullScan).Json("retryDurationForFullScan"), KIT_FIELD(B, Efs).Json("efs"),
        KIT_FIELD(B, ForceResyncInfo).Json("forceResyncInfo"), KIT_FIELD(B, BWLimit).Json("bwLimit"),
        KIT_FIELD(B, IOThreads).Json("ioThreads"), KIT_FIELD(B, CPUThreads).Json("cpuThreads"),
        KIT_FIELD(B, FileWorkerCount).Json("fileWorkerCount"), KIT_FIELD(B, ScanWorkersCount).Json("scanWorkersCount"),
        KIT_FIELD(B, DataInFlight).Json("dataInFlight"),
        KIT_FIELD(B, DoneQueueCountThreshold).Json("doneQueueCountThreshold"),
        KIT_FIELD(B, DoneQueueSize).Json("doneQueueSize"),
        KIT_FIELD(B, NetworkFilterParams).Json("networkFilterParams"),
        KIT_FIELD(B, NetworkBandwidthParams).Json("networkBandwidthParams"),
        KIT_FIELD(B, DoEstimation).Json("doEstimation"), KIT_FIELD(B, SkipLargeFiles).Json("skipLargeFiles"),
        KIT_FIELD(B, ExtCatalogue).Json("extCatalogue"),
        KIT_FIELD(B, SuspendSysStateBackup).Json("suspendSysStateBackup"),
        KIT_FIELD(B, NonIgnorableErrorCodes).Json("nonIgnorableErrorCodes"),
        KIT_FIELD(B, RebuildFileExtensionStats).Json("rebuildFileExtensionStats"),
        KIT_FIELD(B, ProxyParams).Json("proxyParams"), KIT_FIELD(B, NetworkPaths).Json("networkPaths"),
        KIT_FIELD(B, NetworkPathExclusion).Json("networkPathExclusion"));
  }
};

// The start body as it arrives: session and proxies sealed as GCM tokens.
struct DummyBackupRequest {
  spec::BackupParams BackupParams;
  std::string SessionInfo;
  uint64_t JobId = 0;
  std::string JobType;  // "ADCBackupJob", compared exactly, switches the extension and folder statistics off
  kit::Slice<Fset> Fsets;
  std::string LogDirectory;
  spec::MimeConfig MimeConfig;
  spec::UserInformation UserInformation;
  std::string ProxyParams;
  troubleshoot::TroubleshootParams TroubleshootParams;

  static constexpr const char* kKitName = "DummyBackupRequest";
  static constexpr auto kitFields() {
    using R = DummyBackupRequest;
    return kit::Fields(KIT_FIELD(R, BackupParams).Json("backupParams"), KIT_FIELD(R, SessionInfo).Json("sessionInfo"),
                       KIT_FIELD(R, JobId).Json("jobId"), KIT_FIELD(R, JobType).Json("jobType"),
                       KIT_FIELD(R, Fsets).Json("fsets"), KIT_FIELD(R, LogDirectory).Json("logDirectory"),
                       KIT_FIELD(R, MimeConfig).Json("mimeConfig"),
                       KIT_FIELD(R, UserInformation).Json("userInformation"),
                       KIT_FIELD(R, ProxyParams).Json("proxyParams"),
                       KIT_FIELD(R, TroubleshootParams).Json("troubleshootParams"));
  }
};

inline constexpr std::string_view ADCBackupJobType = "ADCBackupJob";

// The start request after decryption; the job keeps its own copy.
struct BackupRequest {
  spec::BackupParams BackupParams;  // ProxyParams: the decrypted top-level token
  models::SessionInfo SessionInfo;
  uint64_t JobId = 0;
  std::string JobType;
  kit::Slice<Fset> Fsets;
  std::string LogDirectory;
  spec::MimeConfig MimeConfig;
  spec::UserInformation UserInformation;
  troubleshoot::TroubleshootParams TroubleshootParams;

  static constexpr const char* kKitName = "BackupRequest";
  static constexpr auto kitFields() {
    using R = BackupRequest;
    return kit::Fields(KIT_FIELD(R, BackupParams).Json("backupParams"), KIT_FIELD(R, SessionInfo).Json("sessionInfo"),
                       KIT_FIELD(R, JobId).Json("jobId"), KIT_FIELD(R, JobType).Json("jobType"),
                       KIT_FIELD(R, Fsets).Json("fsets"), KIT_FIELD(R, LogDirectory).Json("logDirectory"),
                       KIT_FIELD(R, MimeConfig).Json("mimeConfig"),
                       KIT_FIELD(R, UserInformation).Json("userInformation"),
                       KIT_FIELD(R, TroubleshootParams).Json("troubleshootParams"));
  }
  bool IsADCBackupJob() const { return JobType == ADCBackupJobType; }
};

// The decrypted form of a wire request; the caller has opened both tokens.
BackupRequest ToBackupRequest(DummyBackupRequest wire, models::SessionInfo session, proxyutil::ProxyParams proxies);

// The shared set record of a request set.
types::Fset ToTypesFset(const Fset& f, NetworkPathExclusion exclusion);

// ---- End, commit, bandwidth.

struct BackupEndRequest {
  uint8_t State = 0;  // 6: the client ends a committed job

  static constexpr const char* kKitName = "BackupEndRequest";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(BackupEndRequest, State).Json("state")); }
};

struct CumulatedStats {
  uint64_t TotalFilesSynced = 0;
  uint64_t TotalFilesMissed = 0;
  uint64_t TotalIgnoreFilesMissed = 0;
  uint64_t TotalBandwidthUsed = 0;
  StringList FsetAdded;
  StringList FsetDeleted;
  uint64_t NumberOfFilesAdded = 0;
  uint64_t NumberOfFilesUpdated = 0;
  uint64_t NumberOfFilesDeleted = 0;

  static constexpr const char* kKitName = "CumulatedStats";
  static constexpr auto kitFields() {
    using C = CumulatedStats;
    return kit::Fields(KIT_FIELD(C, TotalFilesSynced), KIT_FIELD(C, TotalFilesMissed),
                       KIT_FIELD(C, TotalIgnoreFilesMissed), KIT_FIELD(C, TotalBandwidthUsed), KIT_FIELD(C, FsetAdded),
                       KIT_FIELD(C, FsetDeleted), KIT_FIELD(C, NumberOfFilesAdded),
                       KIT_FIELD(C, NumberOfFilesUpdated), KIT_FIELD(C, NumberOfFilesDeleted));
  }
  friend bool operator==(const CumulatedStats&, const CumulatedStats&) = default;
};

struct CommitStats {
  spec::CumulatedStats CumulatedStats;
  spec::FullDiskAccessGiven FullDiskAccessGiven = false;
  // Raw text; empty when the key was absent, "null" for a JSON null.
  kit::json::Raw ClientBackupMetrics;

  static constexpr const char* kKitName = "CommitStats";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(CommitStats, CumulatedStats).Json("cumulatedStats"),
                       KIT_FIELD(CommitStats, FullDiskAccessGiven).Json("fullDiskAccess"),
                       KIT_FIELD(CommitStats, ClientBackupMetrics).Json("clientBackupMetrics"));
  }
  bool HasClientBackupMetrics() const { return !ClientBackupMetrics.text.empty(); }
};

struct FsetsOngoingAggregationObj {
  std::string FsetName;

  static constexpr const char* kKitName = "FsetsOngoingAggregationObj";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(FsetsOngoingAggregationObj, FsetName).Json("folder_name"));
  }
};

// ---- Statistics answer.

struct AggregatedEstimationStats {
  bool EstimationDone = false;
  uint64_t EstimatedTotalFiles = 0;
  uint64_t EstimatedTotalSize = 0;
  uint64_t FileModifiedPrevSize = 0;
  uint64_t DataDeleted = 0;

  static constexpr const char* kKitName = "AggregatedEstimationStats";
  static constexpr auto kitFields() {
    using A = AggregatedEstimationStats;
    return kit::Fields(KIT_FIELD(A, EstimationDone).Json("estimationDone"),
                       KIT_FIELD(A, EstimatedTotalFiles).Json("estimatedTotalFiles"),
                       KIT_FIELD(A, EstimatedTotalSize).Json("estimatedTotalSize"),
                       KIT_FIELD(A, FileModifiedPrevSize).Json("fileModifiedPrevSize"),
                       KIT_FIELD(A, DataDeleted).Json("dataDeleted"));
  }
  friend bool operator==(const AggregatedEstimationStats&, const AggregatedEstimationStats&) = default;
};

// The file in progress.
struct FileSync {
  std::string FilePath;
  Operation FileSyncOperation = Operation::Write;

  static constexpr const char* kKitName = "FileSync";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(FileSync, FilePath).Json("filePath"),
                       KIT_FIELD(FileSync, FileSyncOperation).Json("fileSyncOperation"));
  }
  friend bool operator==(const FileSync&, const FileSync&) = default;
};

struct ProgressStats {
  uint64_t DataSyncedBytes = 0;
  uint64_t FolderSynced = 0;
  uint64_t FilesSynced = 0;
  uint64_t FilesMissed = 0;
  uint64_t IgnFilesMissed = 0;
  State BackupState = State::Unknown;
  models::JobError JobError;
  std::string ActiveSyncFset;
  spec::FileSync FileSyncInfo;
  bool LiveDataBackup = false;
  uint64_t BandwidthUsed = 0;
  bool SmapRebuildInProgress = false;
  uint64_t FilesAdded = 0;
  uint64_t FilesModified = 0;
  uint64_t FilesDeleted = 0;
  StringList InUseNetworkInterfaces;
  ::spec::NetworkAdapterInfo InUseDataNetwork;
  ::spec::NetworkAdapterInfo InUseMetaDataNetwork;
  bool MissedFilesWithSystemState = false;
  std::optional<std::map<std::string, uint64_t>> UnknownBackupErrors;  // null when no counters were read

  static constexpr const char* kKitName = "ProgressStats";
  static constexpr auto kitFields() {
    using P = ProgressStats;
    return kit::Fields(
        KIT_FIELD(P, DataSyncedBytes).Json("dataSyncedBytes"), KIT_FIELD(P, FolderSynced).Json("folderSynced"),
        KIT_FIELD(P, FilesSynced).Json("filesSynced"), KIT_FIELD(P, FilesMissed).Json("filesMissed"),
        KIT_FIELD(P, IgnFilesMissed).Json("ignFilesMissed"), KIT_FIELD(P, BackupState).Json("backupState"),
        KIT_FIELD(P, JobError).Json("jobError"), KIT_FIELD(P, ActiveSyncFset).Json("activeSyncFset"),
        KIT_FIELD(P, FileSyncInfo).Json("fileSyncInfo"), KIT_FIELD(P, LiveDataBackup).Json("liveDataBackup"),
        KIT_FIELD(P, BandwidthUsed).Json("bandwidthUsed"),
        KIT_FIELD(P, SmapRebuildInProgress).Json("smapRebuildInProgress"),
        KIT_FIELD(P, FilesAdded).Json("filesAdded"), KIT_FIELD(P, FilesModified).Json("filesModified"),
        KIT_FIELD(P, FilesDeleted).Json("filesDeleted"),
        KIT_FIELD(P, InUseNetworkInterfaces).Json("inUseNetworkInterfaces"),
        KIT_FIELD(P, InUseDataNetwork).Json("inUseDataNetwork"),
        KIT_FIELD(P, InUseMetaDataNetwork).Json("inUseMetaDataNetwork"),
        KIT_FIELD(P, MissedFilesWithSystemState).Json("missedFilesWithSystemState"),
        KIT_FIELD(P, UnknownBackupErrors).Json("unknownBackupErrors"));
  }
};

// The job statistics as the client reads them; keys equal the field names
// apart from the two nested records.
struct TelemetryCumulativeBackupStats {
  ::spec::LumarcBackupStats LumarcBackupStats;
  ::spec::SmapRebuildStats SmapRebuildStats;
  uint64_t FolderScanned = 0, FolderAdded = 0, FolderModified = 0, FolderStatModified = 0, FolderDeleted = 0,
           FolderMissed = 0, FolderSkipped = 0, FolderUnchanged = 0, FolderIneligible = 0, EmptyFolders = 0,
           AddedEmptyFolders = 0, ModifiedEmptyFolders = 0, StatModifiedEmptyFolders = 0, FileScanned = 0,
           FileAdded = 0, FileModified = 0, FileStatModified = 0, FileDeleted = 0, FileMissed = 0, FileSkipped = 0,
           FileUnchanged = 0, UploadFailedCount = 0, FileIneligible = 0, FileUnknown = 0, ReparsePointSkipped = 0,
           LargeFileSkipped = 0, SpecialFileAdded = 0, SpecialFileModified = 0, SpecialFileDeleted = 0,
           SpecialFileMissed = 0, SpecialFilesSkipped = 0, SpecialFileUnchanged = 0, FilesSynced = 0,
           FoldersSynced = 0, SpecialFilesSynced = 0, MaxWidth = 0, MaxDepth = 0, DataScan = 0, DataUnchanged = 0,
           DiskRate = 0, DataRead = 0;
  int64_t ReadTime = 0;  // ns
  uint64_t DirLookupCacheHit = 0, DirLookupCacheMiss = 0;

  static constexpr const char* kKitName = "TelemetryCumulativeBackupStats";
  static constexpr auto kitFields() {
    using T = TelemetryCumulativeBackupStats;
    return kit::Fields(
        KIT_FIELD(T, LumarcBackupStats).Json("lumarcBackupStats"),
        KIT_FIELD(T, SmapRebuildStats).Json("smapRebuildStats"), KIT_FIELD(T, FolderScanned),
        KIT_FIELD(T, FolderAdded), KIT_FIELD(T, FolderModified), KIT_FIELD(T, FolderStatModified),
        KIT_FIELD(T, FolderDeleted), KIT_FIELD(T, FolderMissed), KIT_FIELD(T, FolderSkipped),
        KIT_FIELD(T, FolderUnchanged), KIT_FIELD(T, FolderIneligible), KIT_FIELD(T, EmptyFolders),
        KIT_FIELD(T, AddedEmptyFolders), KIT_FIELD(T, ModifiedEmptyFolders), KIT_FIELD(T, StatModifiedEmptyFolders),
        KIT_FIELD(T, FileScanned), KIT_FIELD(T, FileAdded), KIT_FIELD(T, FileModified), KIT_FIELD(T, FileStatModified),
        KIT_FIELD(T, FileDeleted), KIT_FIELD(T, FileMissed), KIT_FIELD(T, FileSkipped), KIT_FIELD(T, FileUnchanged),
        KIT_FIELD(T, UploadFailedCount), KIT_FIELD(T, FileIneligible), KIT_FIELD(T, FileUnknown),
        KIT_FIELD(T, ReparsePointSkipped), KIT_FIELD(T, LargeFileSkipped), KIT_FIELD(T, SpecialFileAdded),
        KIT_FIELD(T, SpecialFileModified), KIT_FIELD(T, SpecialFileDeleted), KIT_FIELD(T, SpecialFileMissed),
        KIT_FIELD(T, SpecialFilesSkipped), KIT_FIELD(T, SpecialFileUnchanged), KIT_FIELD(T, FilesSynced),
        KIT_FIELD(T, FoldersSynced), KIT_FIELD(T, SpecialFilesSynced), KIT_FIELD(T, MaxWidth), KIT_FIELD(T, MaxDepth),
        KIT_FIELD(T, DataScan), KIT_FIELD(T, DataUnchanged), KIT_FIELD(T, DiskRate), KIT_FIELD(T, DataRead),
        KIT_FIELD(T, ReadTime), KIT_FIELD(T, DirLookupCacheHit), KIT_FIELD(T, DirLookupCacheMiss));
  }
};

// Never filled on this platform.
struct EfsStatus {
  StringList SuccessfulEncryptUsingSmap;
  StringList SuccessfulDecryptUsingSmap;
  int64_t Status = 0;

  static constexpr const char* kKitName = "EfsStatus";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(EfsStatus, SuccessfulEncryptUsingSmap).Json("successfulEncryptUsingSmap"),
                       KIT_FIELD(EfsStatus, SuccessfulDecryptUsingSmap).Json("successfulDecryptUsingSmap"),
                       KIT_FIELD(EfsStatus, Status).Json("status"));
  }
};

// One change-journal position; this platform fills the last three fields.
struct JournalStates {
  std::string DriveName;
  std::string UsnJournalId;
  uint64_t UsnJournalFirstUsn = 0, UsnJournalNextUsn = 0, UsnJournalSize = 0, UsnJournalMinVersion = 0,
           UsnJournalMaxVersion = 0, UsnJournalCurrentUsn = 0;
  std::string UsnJournalStateJournalId;
  uint64_t UsnJournalStateCurrentUsn = 0;
  bool UsnJournalStateInvalid = false;
  std::string FseventsGuid;
  std::string FseventsId;  // decimal event id
  uint64_t FseventsDevId = 0;

  static constexpr const char* kKitName = "JournalStates";
  static constexpr auto kitFields() {
    using J = JournalStates;
    return kit::Fields(
        KIT_FIELD(J, DriveName).Json("driveName"), KIT_FIELD(J, UsnJournalId).Json("usnJournalId"),
        KIT_FIELD(J, UsnJournalFirstUsn).Json("usnJournalFirstUsn"),
        KIT_FIELD(J, UsnJournalNextUsn).Json("usnJournalNextUsn"), KIT_FIELD(J, UsnJournalSize).Json("usnJournalSize"),
        KIT_FIELD(J, UsnJournalMinVersion).Json("usnJournalMinVersion"),
        KIT_FIELD(J, UsnJournalMaxVersion).Json("usnJournalMaxVersion"),
        KIT_FIELD(J, UsnJournalCurrentUsn).Json("usnJournalCurrentUsn"),
        KIT_FIELD(J, UsnJournalStateJournalId).Json("usnJournalStateJournalId"),
        KIT_FIELD(J, UsnJournalStateCurrentUsn).Json("usnJournalStateCurrentUsn"),
        KIT_FIELD(J, UsnJournalStateInvalid).Json("usnJournalStateInvalid"),
        KIT_FIELD(J, FseventsGuid).Json("fseventsGuid"), KIT_FIELD(J, FseventsId).Json("fseventsId"),
        KIT_FIELD(J, FseventsDevId).Json("fseventsDevId"));
  }
  friend bool operator==(const JournalStates&, const JournalStates&) = default;
};

struct ActiveFsetScanInfo {
  std::string FsetName;
  uint8_t ScanType = 0;
  bool LiveBackup = false;

  static constexpr const char* kKitName = "ActiveFsetScanInfo";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(ActiveFsetScanInfo, FsetName).Json("fsetName"),
                       KIT_FIELD(ActiveFsetScanInfo, ScanType).Json("scanType"),
                       KIT_FIELD(ActiveFsetScanInfo, LiveBackup).Json("liveBackup"));
  }
};

// The stats route's answer.
struct JobLevelStatsBackup {
  spec::AggregatedEstimationStats AggregatedEstimationStats;
  spec::ProgressStats ProgressStats;
  std::optional<spec::TelemetryCumulativeBackupStats> TelemetryCumulativeBackupStats;  // null without job statistics
  spec::EfsStatus EfsStatus;
  std::map<std::string, std::vector<std::string>> ForceResyncInfo;  // left out when empty
  kit::Slice<spec::JournalStates> JournalStates;
  std::optional<spec::ActiveFsetScanInfo> ActiveFsetScanInfo;  // left out until a read had set statistics
  int64_t LocationPermissionEnabled = 0;

  static constexpr const char* kKitName = "JobLevelStatsBackup";
  static constexpr auto kitFields() {
    using J = JobLevelStatsBackup;
    return kit::Fields(KIT_FIELD(J, AggregatedEstimationStats).Json("aggregatedEstimationStats"),
                       KIT_FIELD(J, ProgressStats).Json("progressStats"),
                       KIT_FIELD(J, TelemetryCumulativeBackupStats).Json("telemetryCumulativeBackupStats"),
                       KIT_FIELD(J, EfsStatus).Json("efsStatus"),
                       KIT_FIELD(J, ForceResyncInfo).Json("forceResyncInfoSuccessful").JsonOmitEmpty(),
                       KIT_FIELD(J, JournalStates).Json("journalStates"),
                       KIT_FIELD(J, ActiveFsetScanInfo).Json("activeFsetScanInfo").JsonOmitEmpty(),
                       KIT_FIELD(J, LocationPermissionEnabled).Json("locationPermissionEnabled"));
  }
};

// ---- The shape expected inside the commit's "clientBackupMetrics".

struct BackupInterval {
  int64_t SmapDownloadDuration = 0, EstimateDuration = 0, BackupDuration = 0;
  static constexpr const char* kKitName = "BackupInterval";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(BackupInterval, SmapDownloadDuration).Json("smapDownloadDuration"),
                       KIT_FIELD(BackupInterval, EstimateDuration).Json("estimateDuration"),
                       KIT_FIELD(BackupInterval, BackupDuration).Json("backupDuration"));
  }
};

struct BackupInfo {
  uint64_t BackedUpDataInBytes = 0, BackupRate = 0;
  kit::Slice<uint64_t> AdaptiveBandwidth;
  uint64_t AverageAdaptiveBandwidth = 0;
  static constexpr const char* kKitName = "BackupInfo";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(BackupInfo, BackedUpDataInBytes).Json("backedUpDataInBytes"),
                       KIT_FIELD(BackupInfo, BackupRate).Json("backupRate"),
                       KIT_FIELD(BackupInfo, AdaptiveBandwidth).Json("adaptiveBandwidth"),
                       KIT_FIELD(BackupInfo, AverageAdaptiveBandwidth).Json("averageAdaptiveBandwidth"));
  }
};

struct ResourceUtilizationDataplane {
  double CpuUsageMax = 0, CpuUsageAvg = 0, MemoryUsageMax = 0, MemoryUsageAvg = 0, DiskUsageMax = 0, DiskUsageAvg = 0;
  static constexpr const char* kKitName = "ResourceUtilizationDataplane";
  static constexpr auto kitFields() {
    using R = ResourceUtilizationDataplane;
    return kit::Fields(KIT_FIELD(R, CpuUsageMax).Json("cpuUsageMax"), KIT_FIELD(R, CpuUsageAvg).Json("cpuUsageAvg"),
                       KIT_FIELD(R, MemoryUsageMax).Json("memoryUsageMax"),
                       KIT_FIELD(R, MemoryUsageAvg).Json("memoryUsageAvg"),
                       KIT_FIELD(R, DiskUsageMax).Json("diskUsageMax"), KIT_FIELD(R, DiskUsageAvg).Json("diskUsageAvg"));
  }
};

struct FsetDetails {
  std::string FsetName, SourcePath, DestPath;
  uint64_t FsetType = 0;
  std::string ScanType;
  uint64_t LiveBackup = 0;
  bool Ignorable = false;
  static constexpr const char* kKitName = "FsetDetails";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(FsetDetails, FsetName).Json("fsetName"),
                       KIT_FIELD(FsetDetails, SourcePath).Json("sourcePath"),
                       KIT_FIELD(FsetDetails, DestPath).Json("destPath"),
                       KIT_FIELD(FsetDetails, FsetType).Json("fsetType"),
                       KIT_FIELD(FsetDetails, ScanType).Json("scanType"),
                       KIT_FIELD(FsetDetails, LiveBackup).Json("liveBackup"),
                       KIT_FIELD(FsetDetails, Ignorable).Json("ignorable"));
  }
};

struct LocationPermissions {
  int64_t DataPlane = 0, ControlPlane = 0;
  static constexpr const char* kKitName = "LocationPermissions";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(LocationPermissions, DataPlane).Json("dataPlane"),
                       KIT_FIELD(LocationPermissions, ControlPlane).Json("controlPlane"));
  }
};

struct ClientZareviDetails {
  bool ClientZareviPresent = false, ClientIsZareviBackupActive = false;
  static constexpr const char* kKitName = "ClientZareviDetails";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(ClientZareviDetails, ClientZareviPresent).Json("clientZareviPresent"),
                       KIT_FIELD(ClientZareviDetails, ClientIsZareviBackupActive).Json("clientIsZareviBackupActive"));
  }
};

using VzStats = TelemetryCumulativeBackupStats;

struct ClientBackupMetrics {
  BackupInterval ClientBackupIntervals;
  BackupInfo ClientBackupInfo;
  kit::Slice<spec::JournalStates> JournalStates;
  spec::ResourceUtilizationDataplane ResourceUtilizationDataplane;
  kit::Slice<spec::FsetDetails> FsetDetails;
  spec::VzStats VzStats;
  std::string ClientVersion;
  spec::LocationPermissions LocationPermissions;
  spec::ClientZareviDetails ClientZareviDetails;

  static constexpr const char* kKitName = "ClientBackupMetrics";
  static constexpr auto kitFields() {
    using C = ClientBackupMetrics;
    return kit::Fields(KIT_FIELD(C, ClientBackupIntervals).Json("clientBackupIntervals"),
                       KIT_FIELD(C, ClientBackupInfo).Json("clientBackupInfo"),
                       KIT_FIELD(C, JournalStates).Json("journalStates"),
                       KIT_FIELD(C, ResourceUtilizationDataplane).Json("resourceUtilizationDataplane"),
                       KIT_FIELD(C, FsetDetails).Json("fsetDetails"), KIT_FIELD(C, VzStats).Json("vzStats"),
                       KIT_FIELD(C, ClientVersion).Json("clientVersion"),
                       KIT_FIELD(C, LocationPermissions).Json("locationPermissions"),
                       KIT_FIELD(C, ClientZareviDetails).Json("clientZareviDetails"));
  }
};

// ---- Internal records (never written as JSON to the client).

// The job's own state, written by the upload phase and the estimation.
struct DataPlaneStats {
  State BackupState = State::Unknown;
  spec::AggregatedEstimationStats AggregatedEstimationStats;
  std::string ActiveSyncFset;
  models::JobError JobError;
};

struct FileSyncStats {
  uint64_t FilesAdded = 0;
  uint64_t FilesModified = 0;
  uint64_t FilesDeleted = 0;
  friend bool operator==(const FileSyncStats&, const FileSyncStats&) = default;
};

using MissedFileStats = logger::MissedFileStats;

struct BackupSessionStats {
  uint64_t EstimatedData = 0, EstimatedFiles = 0, SessionDataDone = 0, SessionFilesDone = 0, SessionFilesMissed = 0,
           SessionBandwidthUsed = 0;
  bool LargeFileSyncStatus = false;
  bool BackupFilterChanged = false;
  bool FullScanEnabled = false;
  std::string SyncError;
};

struct SystemStateStats {
  uint8_t SystemStateSyncStatus = 0;
  uint64_t SystemStateFileCurrent = 0;
  uint64_t SystemStateFsCurrent = 0;
};

struct ExtensionCategorizedStats {
  std::map<std::string, file_extension_stats::spec::ExtensionStats> CategorizedStats;
};

struct CommitEventStats {
  spec::CumulatedStats CumulatedStats;
  spec::FullDiskAccessGiven FullDiskAccessGiven = false;
  spec::BackupSessionStats BackupSessionStats;
  spec::SystemStateStats SystemStateStats;
  spec::ExtensionCategorizedStats ExtensionCategorizedStats;
  spec::MissedFileStats MissedFileStats;
};

}  // namespace brackwell::backup::spec
