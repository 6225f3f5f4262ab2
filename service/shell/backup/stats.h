// The backup job's statistics: the answer of the stats route, refreshed on
// every read, the end statistics and the snapshot attributes of the commit,
// the estimation task and the journal position collected at the start.
//
// Everything works over a JobView, so it runs before (and without) the job
// that owns the parts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backup/filesyncinfo.h"
#include "backup/spec/spec.h"
#include "backup_stats/file_extension_stats.h"
#include "kit/error.h"
#include "kit/slice.h"
#include "logger/logger.h"
#include "logger/missed_file.h"
#include "spec/job.h"

namespace brackwell::backup {

// System-state bookkeeping of a job.
struct SystemState {
  bool SuspendBackup = false;  // "suspendSysStateBackup"
  bool CopySysState = false;
  uint8_t SysstateStatus = 1;     // 1 not evaluated, 2 backed up without misses, 0 misses
  uint64_t Sscurrentu = 0;        // bytes of the system-state sets
  uint64_t Ssfilescurrentu = 0;   // items of the system-state sets
  bool MissedFilePresent = false;
};

// Data-mover sets by destination path.
using FsetMap = std::map<std::string, std::shared_ptr<::spec::Fset>>;

// What the statistics read of a job. The job owns every part and builds a
// view per call, copying the shared handles under its lock; the parts marked
// "under lock" are touched only with *lock held.
struct JobView {
  std::mutex* lock = nullptr;                                    // the job's lock
  spec::DataPlaneStats* dataPlaneStats = nullptr;                // under lock
  spec::JobLevelStatsBackup* jobLevelStatsBackup = nullptr;      // under lock: the last answer
  std::map<const ::spec::Fset*, bool>* retryStateMap = nullptr;  // under lock
  bool* syncDoneStatUpdated = nullptr;                           // under lock
  SystemState* sysState = nullptr;                               // under lock
  // Collected before any upload starts; read-only afterwards.
  const kit::Slice<spec::JournalStates>* cachedJournalStates = nullptr;
  std::shared_ptr<::spec::BackupJob> backupJob;  // empty until the data-mover job exists
  std::shared_ptr<::spec::Fset> currentFsetObj;  // the set being uploaded, or none
  FsetMap destPathShuttleFsetMap;
  std::shared_ptr<logger::MissedFile> missedFileLogger;  // or none
  std::shared_ptr<fileSyncInfo> fileSyncLogger;          // or none
  std::shared_ptr<file_extension_stats::FileExtensionStatsSyncer> fesSyncer;  // or none
  const spec::BackupRequest* backupRequest = nullptr;
  std::shared_ptr<logger::Logger> logger;
};

// At most this many unknown backup errors reach an answer.
inline constexpr size_t kMaxUnknownBackupErrors = 50;
// The entry the interface list gains once location permission was requested.
inline constexpr std::string_view kLocationRequestCompleted = "locationrequestcompleted";

// True for the system-state set names, with or without one leading "/".
bool isSystemStateFset(std::string_view name);

// Progress from whatever inputs exist (null: absent). locationRequested is
// the process-wide location flag (1 when the request was made).
spec::ProgressStats getBackupProgressStats(const spec::DataPlaneStats& state, const ::spec::FsetBackupStats* fsetStats,
                                           const ::spec::CumulativeBackupStats* jobStats,
                                           const spec::MissedFileStats* missed, const spec::FileSyncStats* sync,
                                           int locationRequested);

// Null without job statistics.
std::optional<spec::TelemetryCumulativeBackupStats> convertToTelemetryStats(
    const ::spec::CumulativeBackupStats* jobStats);

// Rebuilds `rec` (the last answer) from the inputs.
void updateJobLevelStats(JobView& v, spec::JobLevelStatsBackup& rec, const spec::DataPlaneStats& state,
                         const ::spec::FsetBackupStats* fsetStats, const ::spec::CumulativeBackupStats* jobStats,
                         const spec::MissedFileStats* missed, const spec::FileSyncStats* sync);

// Fills the two adapters of `rec` from the data-mover job.
void updateInUseNetworks(JobView& v, spec::JobLevelStatsBackup& rec);
// The once-per-job folder-count correction at state 14.
void updateFolderSyncedCount(JobView& v, spec::JobLevelStatsBackup& rec);
// Applies the retry duration to the data-mover job and marks the set.
void updateFsetRetryDuration(JobView& v, const ::spec::Fset* fset, uint32_t seconds);

// The stats route's answer. *out gets the record also on failure (the last
// one); the error is spec::ErrNoActiveBackup while nothing runs yet.
kit::Error GetStats(JobView& v, spec::JobLevelStatsBackup* out);

// The commit's statistics; called once per job.
kit::Result<spec::CommitEventStats> getBackupEndStats(JobView& v, const spec::CommitStats& commit);
// "MissedFileErrorCountMap": error name to count; a code without a name
// counts under "", and of several codes with one name the last one wins.
std::string missedFileErrorCountMapText(const std::map<uint64_t, uint64_t>& byCode);
// The snapshot attributes of the commit: name to bytes.
kit::Result<std::map<std::string, std::string>> getCommitEventAttributes(JobView& v, const spec::CommitStats& commit);

// The estimation task: sums every set's estimate (the system-state set
// skipped when skipSysState) and stores the totals once, under the lock.
void doEstimate(JobView& v, const FsetMap& fsets, bool skipSysState);

// The journal position at the start of a job: zero or one record.
kit::Slice<spec::JournalStates> CollectJournalInfo(std::shared_ptr<logger::Logger> log,
                                                   const kit::Slice<spec::Fset>& fsets);

}  // namespace brackwell::backup
