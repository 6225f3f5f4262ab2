#include "backup/stats.h"

#include <algorithm>
#include <chrono>

#include "kit/json.h"
#include "platform/mainthread.h"

namespace brackwell::backup {

namespace {

using ::spec::CumulativeBackupStats;
using ::spec::FsetBackupStats;

bool hasJobError(const models::JobError& e) { return e.JobErrorCode != 0 || !e.JobErrorMessage.empty(); }

std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::string byte1(uint8_t v) { return std::string(1, static_cast<char>(v)); }

// The names of a list that are not system-state names; nil stays nil.
spec::StringList withoutSystemState(const spec::StringList& names) {
  if (names.IsNil()) return {};
  spec::StringList out = spec::StringList::Empty();
  for (const auto& n : names) {
    if (!isSystemStateFset(n)) out.push_back(n);
  }
  return out;
}

template <class T>
std::string jsonText(const T& v) {
  auto r = kit::json::Marshal(v);
  return r.ok() ? *r : std::string("<unprintable>");
}

// The end statistics as one log text that names every field.
std::string describe(const spec::CommitEventStats& s) {
  const auto& b = s.BackupSessionStats;
  std::string out = "{CumulatedStats:" + jsonText(s.CumulatedStats);
  out += " FullDiskAccessGiven:" + std::string(s.FullDiskAccessGiven ? "true" : "false");
  out += " BackupSessionStats:{EstimatedData:" + std::to_string(b.EstimatedData) +
         " EstimatedFiles:" + std::to_string(b.EstimatedFiles) + " SessionDataDone:" + std::to_string(b.SessionDataDone) +
         " SessionFilesDone:" + std::to_string(b.SessionFilesDone) +
         " SessionFilesMissed:" + std::to_string(b.SessionFilesMissed) +
         " SessionBandwidthUsed:" + std::to_string(b.SessionBandwidthUsed) +
         " LargeFileSyncStatus:" + (b.LargeFileSyncStatus ? "true" : "false") +
         " BackupFilterChanged:" + (b.BackupFilterChanged ? "true" : "false") +
         " FullScanEnabled:" + (b.FullScanEnabled ? "true" : "false") + " SyncError:" + b.SyncError + "}";
  const auto& ss = s.SystemStateStats;
  out += " SystemStateStats:{SystemStateSyncStatus:" + std::to_string(ss.SystemStateSyncStatus) +
         " SystemStateFileCurrent:" + std::to_string(ss.SystemStateFileCurrent) +
         " SystemStateFsCurrent:" + std::to_string(ss.SystemStateFsCurrent) + "}";
  out += " ExtensionCategorizedStats:{CategorizedStats:" + jsonText(s.ExtensionCategorizedStats.CategorizedStats) + "}";
  const auto& m = s.MissedFileStats;
  out += " MissedFileStats:{IgnMissedCnt:" + std::to_string(m.IgnMissedCnt) + " MissedCnt:" + std::to_string(m.MissedCnt) +
         " MissedFileErrorCountMap:map[";
  bool first = true;
  for (const auto& [code, n] : m.MissedFileErrorCountMap) {
    out += (first ? "" : " ") + std::to_string(code) + ":" + std::to_string(n);
    first = false;
  }
  out += "] UnknownBackupErrors:" + jsonText(m.UnknownBackupErrors) + "}}";
  return out;
}

}  // namespace

bool isSystemStateFset(std::string_view name) {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name == spec::WinSysStateFsetName) return true;
  return std::find(spec::MacSystemStateFsets.begin(), spec::MacSystemStateFsets.end(), name) !=
         spec::MacSystemStateFsets.end();
}

spec::ProgressStats getBackupProgressStats(const spec::DataPlaneStats& state, const FsetBackupStats* fsetStats,
                                           const CumulativeBackupStats* jobStats,
                                           const spec::MissedFileStats* missed, const spec::FileSyncStats* sync,
                                           int locationRequested) {
  spec::ProgressStats p;
  p.ActiveSyncFset = state.ActiveSyncFset;
  p.BackupState = state.BackupState;
  p.JobError = state.JobError;
  if (fsetStats) {
    p.FileSyncInfo.FilePath = fsetStats->FileInProcess.FileName;
    p.FileSyncInfo.FileSyncOperation =
        fsetStats->FileInProcess.Deletion ? spec::Operation::Delete : spec::Operation::Write;
    p.LiveDataBackup = !fsetStats->ScanStats.SnapshotSuccess;
  }
  if (jobStats) {
    const auto& l = jobStats->LumarcBackupStats;
    p.DataSyncedBytes = l.HcacheDeduped + l.SrcDataTransferredToCloud + l.ProbeDeduped;
    p.BandwidthUsed = l.S3BytesTransferedOutbound + l.QNBytesTransferedOutbound;
    p.SmapRebuildInProgress = jobStats->SmapRebuildInProgress;
    p.FolderSynced = jobStats->FoldersSynced;
    p.FilesSynced = jobStats->FilesSynced + jobStats->SpecialFilesSynced;
    // A copy: the engine's own list never gains the entry.
    if (!l.InUseNWInterfaceStats.empty()) p.InUseNetworkInterfaces = spec::StringList(l.InUseNWInterfaceStats);
    if (locationRequested == 1) p.InUseNetworkInterfaces.push_back(std::string(kLocationRequestCompleted));
  }
  if (missed) {
    p.FilesMissed = missed->MissedCnt;
    p.IgnFilesMissed = missed->IgnMissedCnt;
    auto& errs = p.UnknownBackupErrors.emplace();
    // The first ones by key, so that the answer does not change between reads.
    for (const auto& [text, n] : missed->UnknownBackupErrors) {
      if (errs.size() == kMaxUnknownBackupErrors) break;
      errs.emplace(text, n);
    }
  }
  if (sync) {
    p.FilesAdded = sync->FilesAdded;
    p.FilesModified = sync->FilesModified;
    p.FilesDeleted = sync->FilesDeleted;
  }
  return p;
}

std::optional<spec::TelemetryCumulativeBackupStats> convertToTelemetryStats(const CumulativeBackupStats* s) {
  if (!s) return std::nullopt;
  spec::TelemetryCumulativeBackupStats t;
  t.LumarcBackupStats = s->LumarcBackupStats;
  t.SmapRebuildStats = s->SmapRebuildStats;
#define COPY(f) t.f = s->f
  COPY(FolderScanned); COPY(FolderAdded); COPY(FolderModified); COPY(FolderStatModified); COPY(FolderDeleted);
  COPY(FolderMissed); COPY(FolderSkipped); COPY(FolderUnchanged); COPY(FolderIneligible); COPY(EmptyFolders);
  COPY(AddedEmptyFolders); COPY(ModifiedEmptyFolders); COPY(StatModifiedEmptyFolders); COPY(FileScanned);
  COPY(FileAdded); COPY(FileModified); COPY(FileStatModified); COPY(FileDeleted); COPY(FileMissed);
  COPY(FileSkipped); COPY(FileUnchanged); COPY(UploadFailedCount); COPY(FileIneligible); COPY(FileUnknown);
  COPY(ReparsePointSkipped); COPY(LargeFileSkipped); COPY(SpecialFileAdded); COPY(SpecialFileModified);
  COPY(SpecialFileDeleted); COPY(SpecialFileMissed); COPY(SpecialFilesSkipped); COPY(SpecialFileUnchanged);
  COPY(FilesSynced); COPY(FoldersSynced); COPY(SpecialFilesSynced); COPY(MaxWidth); COPY(MaxDepth);
  COPY(DataScan); COPY(DataUnchanged); COPY(DiskRate); COPY(DataRead); COPY(ReadTime);
  COPY(DirLookupCacheHit); COPY(DirLookupCacheMiss);
#undef COPY
  return t;
}

void updateJobLevelStats(JobView& v, spec::JobLevelStatsBackup& rec, const spec::DataPlaneStats& state,
                         const FsetBackupStats* fsetStats, const CumulativeBackupStats* jobStats,
                         const spec::MissedFileStats* missed, const spec::FileSyncStats* sync) {
  bool missedSysState = false;
  if (v.sysState) {
    std::lock_guard l(*v.lock);
    missedSysState = v.sysState->MissedFilePresent;
  }
  rec.AggregatedEstimationStats = state.AggregatedEstimationStats;
  rec.ProgressStats =
      getBackupProgressStats(state, fsetStats, jobStats, missed, sync, platform::locationPermissionRequestCompleted());
  if (v.fileSyncLogger) {
    auto done = v.fileSyncLogger->GetForceResyncInfoSuccessful();
    rec.ForceResyncInfo = done ? std::move(*done) : std::map<std::string, std::vector<std::string>>{};
  }
  rec.ProgressStats.MissedFilesWithSystemState = missedSysState;
  rec.TelemetryCumulativeBackupStats = convertToTelemetryStats(jobStats);
  if (fsetStats && !state.ActiveSyncFset.empty()) {
    rec.ActiveFsetScanInfo = spec::ActiveFsetScanInfo{state.ActiveSyncFset,
                                                      static_cast<uint8_t>(fsetStats->ScanStats.ScanType),
                                                      !fsetStats->ScanStats.SnapshotSuccess};
  }
}

void updateInUseNetworks(JobView& v, spec::JobLevelStatsBackup& rec) {
  if (!v.backupJob) return;
  auto data = v.backupJob->GetDataAdapterInfo();
  if (!data.ok()) {
    v.logger->Error({"message", "Failed to get data adapter info", "Error", data.error()});
  } else {
    rec.ProgressStats.InUseDataNetwork = *data;
  }
  auto meta = v.backupJob->GetMetaAdapterInfo();
  if (!meta.ok()) {
    v.logger->Error({"message", "Failed to get meta data adapter info", "Error", meta.error()});
  } else {
    rec.ProgressStats.InUseMetaDataNetwork = *meta;
  }
}

void updateFolderSyncedCount(JobView& v, spec::JobLevelStatsBackup& rec) {
  if (rec.ProgressStats.BackupState != spec::State::UploadDone) return;
  {
    // Marked before the reads, so two reads at once cannot both correct.
    std::lock_guard l(*v.lock);
    if (*v.syncDoneStatUpdated) return;
    *v.syncDoneStatUpdated = true;
  }
  for (const auto& [dest, fset] : v.destPathShuttleFsetMap) {
    auto st = fset->GetStats();
    if (!st.ok()) {
      v.logger->Error({"message", "Error Retrieving fsetStats", "error", st.error()});
      continue;
    }
    // An incremental run counts its root folder, which it did not upload.
    if (st->ScanStats.ScanType == types::ScanType::Incremental && rec.ProgressStats.FolderSynced > 0) {
      --rec.ProgressStats.FolderSynced;
    }
  }
}

void updateFsetRetryDuration(JobView& v, const ::spec::Fset* fset, uint32_t seconds) {
  if (kit::Error e = v.backupJob->SetRetryDuration(seconds)) {
    v.logger->Error({"message", "Failed to update retry duration", "error", e});
  }
  std::string active;
  {
    std::lock_guard l(*v.lock);
    (*v.retryStateMap)[fset] = true;
    active = v.dataPlaneStats->ActiveSyncFset;
  }
  v.logger->Info({"message", "Updated retry duration", "Fset", active, "Retry Duration", seconds});
}

kit::Error GetStats(JobView& v, spec::JobLevelStatsBackup* out) {
  spec::DataPlaneStats state;
  spec::JobLevelStatsBackup rec;
  {
    std::lock_guard l(*v.lock);
    state = *v.dataPlaneStats;
    rec = *v.jobLevelStatsBackup;
  }
  auto keep = [&](const spec::JobLevelStatsBackup& r) {
    std::lock_guard l(*v.lock);
    *v.jobLevelStatsBackup = r;
  };

  if (!v.backupJob) {
    if (!hasJobError(state.JobError)) {
      *out = rec;
      return spec::ErrNoActiveBackup;
    }
    // The job failed before the data-mover job existed: an answer of zeros
    // that carries the state and the error.
    v.logger->Info({"message", "Job Error Code in GetStats", "JobErrorCode", state.JobError.JobErrorCode});
    CumulativeBackupStats jobStats;
    FsetBackupStats fsetStats;
    fsetStats.ScanStats.ScanType = static_cast<types::ScanType>(0);
    spec::MissedFileStats missed;
    spec::FileSyncStats sync;
    updateJobLevelStats(v, rec, state, &fsetStats, &jobStats, &missed, &sync);
    keep(rec);
    *out = rec;
    return nullptr;
  }

  auto jobStats = v.backupJob->GetStats();
  if (!jobStats.ok()) {
    *out = rec;
    return kit::Wrap(jobStats.error(), "failed to get job stats from VZ");
  }

  std::optional<FsetBackupStats> fsetStats;
  if (v.currentFsetObj) {
    auto st = v.currentFsetObj->GetStats();
    if (!st.ok()) {
      v.logger->Error({"message", "Error Retrieving fsetStats", "error", st.error()});
    } else {
      fsetStats = std::move(*st);
    }
  } else {
    v.logger->Debug({"message", "No fset Object is in process for fset stat"});
  }

  if (fsetStats && fsetStats->ScanStats.ScanType == types::ScanType::Full) {
    bool applied;
    {
      std::lock_guard l(*v.lock);
      auto it = v.retryStateMap->find(v.currentFsetObj.get());
      applied = it != v.retryStateMap->end() && it->second;
    }
    if (!applied) {
      updateFsetRetryDuration(v, v.currentFsetObj.get(),
                              v.backupRequest ? v.backupRequest->BackupParams.RetryDurationForFullScan : 0);
    }
  }

  std::optional<spec::MissedFileStats> missed;
  if (v.missedFileLogger) missed = v.missedFileLogger->GetStats();
  std::optional<spec::FileSyncStats> sync;
  if (v.fileSyncLogger) sync = v.fileSyncLogger->GetFileSyncStats();

  updateJobLevelStats(v, rec, state, fsetStats ? &*fsetStats : nullptr, &*jobStats, missed ? &*missed : nullptr,
                      sync ? &*sync : nullptr);
  updateInUseNetworks(v, rec);
  rec.LocationPermissionEnabled = !rec.ProgressStats.InUseDataNetwork.ConnectedWifiSSID.empty() ||
                                          !rec.ProgressStats.InUseMetaDataNetwork.ConnectedWifiSSID.empty()
                                      ? 1
                                      : 0;
  updateFolderSyncedCount(v, rec);
  rec.JournalStates = v.cachedJournalStates ? *v.cachedJournalStates : kit::Slice<spec::JournalStates>();
  keep(rec);
  *out = rec;
  return nullptr;
}

kit::Result<spec::CommitEventStats> getBackupEndStats(JobView& v, const spec::CommitStats& commit) {
  spec::JobLevelStatsBackup stats;
  kit::Error err = GetStats(v, &stats);
  spec::MissedFileStats missed;
  if (v.missedFileLogger) missed = v.missedFileLogger->GetStats();
  if (err) return kit::Wrap(err, "failed to get job stats from VZ");

  spec::CommitEventStats out;
  out.CumulatedStats = commit.CumulatedStats;
  out.CumulatedStats.FsetAdded = withoutSystemState(commit.CumulatedStats.FsetAdded);
  out.CumulatedStats.FsetDeleted = withoutSystemState(commit.CumulatedStats.FsetDeleted);

  bool fullScan = false, filterChanged = false;
  uint64_t items = 0, bytes = 0;
  for (const auto& [dest, fset] : v.destPathShuttleFsetMap) {
    auto st = fset->GetStats();
    if (!st.ok()) return kit::Wrap(st.error(), "failed to get fset stats from shuttle");
    const types::ScanStats& s = st->ScanStats;
    if (!isSystemStateFset(dest)) {
      fullScan = fullScan || s.ScanType == types::ScanType::Full;
      filterChanged = filterChanged || st->IsFsetModified;
      continue;
    }
    items += s.FolderModified + s.FolderAdded + s.FolderUnchanged + s.FileAdded + s.FileModified + s.FileUnchanged +
             s.SpecialFileAdded + s.SpecialFileModified + s.SpecialFileUnchanged;
    bytes += s.DataUnchanged + s.DataScan;
  }
  {
    std::lock_guard l(*v.lock);
    v.sysState->Ssfilescurrentu += items;
    v.sysState->Sscurrentu += bytes;
    out.SystemStateStats = {v.sysState->SysstateStatus, v.sysState->Ssfilescurrentu, v.sysState->Sscurrentu};
  }

  const auto& p = stats.ProgressStats;
  auto& b = out.BackupSessionStats;
  b.EstimatedData = stats.AggregatedEstimationStats.EstimatedTotalSize;
  b.EstimatedFiles = stats.AggregatedEstimationStats.EstimatedTotalFiles;
  b.SessionDataDone = p.DataSyncedBytes;
  b.SessionFilesDone = p.FilesSynced;
  b.SessionFilesMissed = p.FilesMissed;
  b.SessionBandwidthUsed = p.BandwidthUsed;
  b.LargeFileSyncStatus = !(v.backupRequest && v.backupRequest->BackupParams.SkipLargeFiles);
  b.FullScanEnabled = fullScan;
  b.BackupFilterChanged = filterChanged;
  b.SyncError = p.JobError.JobErrorMessage;

  if (v.fesSyncer) out.ExtensionCategorizedStats.CategorizedStats = v.fesSyncer->GetFileExtensionStatsForCommit();
  out.FullDiskAccessGiven = commit.FullDiskAccessGiven;
  out.MissedFileStats = std::move(missed);
  return out;
}

std::string missedFileErrorCountMapText(const std::map<uint64_t, uint64_t>& byCode) {
  std::map<std::string, uint64_t> byName;
  for (const auto& [code, n] : byCode) {
    auto it = logger::MissedErrorString.find(static_cast<int64_t>(code));
    byName[it == logger::MissedErrorString.end() ? std::string() : it->second] = n;
  }
  auto text = kit::json::Marshal(byName);
  return text.ok() ? *text : "{}";
}

kit::Result<std::map<std::string, std::string>> getCommitEventAttributes(JobView& v, const spec::CommitStats& commit) {
  auto end = getBackupEndStats(v, commit);
  if (!end.ok()) return kit::Wrap(end.error(), "failed to get commit event attributes");
  const spec::CommitEventStats& s = *end;
  v.logger->Info({"message", "backup end stats", "Stats", describe(s)});

  const auto& c = s.CumulatedStats;
  const auto& b = s.BackupSessionStats;
  const auto& ss = s.SystemStateStats;
  std::map<std::string, std::string> a;
  a["TotalFilesSynced"] = be64(c.TotalFilesSynced);
  a["TotalFilesMissed"] = be64(c.TotalFilesMissed);
  a["TotalIgnoreFilesMissed"] = be64(c.TotalIgnoreFilesMissed);
  a["TotalBandwidthUsed"] = be64(c.TotalBandwidthUsed);
  a["EstimatedData"] = be64(b.EstimatedData);
  a["EstimatedFiles"] = be64(b.EstimatedFiles);
  a["SessionDataDone"] = be64(b.SessionDataDone);
  a["SessionFileDone"] = be64(b.SessionFilesDone);
  a["SessionFilesMissed"] = be64(b.SessionFilesMissed);
  a["SessionBandwidthUsed"] = be64(b.SessionBandwidthUsed);
  a["SystemStateSyncStatus"] = byte1(ss.SystemStateSyncStatus);
  a["LargeFileSyncStatus"] = byte1(b.LargeFileSyncStatus);
  a["BackupFilterChanged"] = byte1(b.BackupFilterChanged);
  a["FullScanEnabled"] = byte1(b.FullScanEnabled);
  a["NumberOfFsetAdded"] = be64(c.FsetAdded.size());
  a["NumberOfFsetDeleted"] = be64(c.FsetDeleted.size());
  a["NumberOfFilesAdded"] = be64(c.NumberOfFilesAdded);
  a["NumberOfFilesUpdated"] = be64(c.NumberOfFilesUpdated);
  a["NumberOfFilesDeleted"] = be64(c.NumberOfFilesDeleted);
  a["SystemStateFileCurrent"] = be64(ss.SystemStateFileCurrent);
  a["SystemStateFsCurrent"] = be64(ss.SystemStateFsCurrent);

  std::string ext = "{}";
  if (!(v.backupRequest && v.backupRequest->IsADCBackupJob())) {
    auto text = kit::json::Marshal(s.ExtensionCategorizedStats.CategorizedStats);
    if (text.ok()) {
      ext = *text;
    } else {
      v.logger->Error({"message", "Failed to marshal file extension stats", "Error", text.error()});
    }
  }
  a["FileExtensionStats"] = ext;
  a["Error"] = b.SyncError;
  a["FullDiskAccess"] = byte1(s.FullDiskAccessGiven);

  a["MissedFileErrorCountMap"] = missedFileErrorCountMapText(s.MissedFileStats.MissedFileErrorCountMap);

  if (commit.HasClientBackupMetrics()) {
    spec::ClientBackupMetrics metrics;
    if (kit::Error e = kit::json::Unmarshal(commit.ClientBackupMetrics.text, metrics)) {
      v.logger->Error({"message", "Failed to unmarshal client backup metrics", "Error", e});
      a["ClientBackupMetrics"] = "{}";
    } else {
      v.logger->Info({"message", "backup telemetry", "telemetry", jsonText(metrics)});
      a["ClientBackupMetrics"] = commit.ClientBackupMetrics.text;
    }
  }
  return a;
}

void doEstimate(JobView& v, const FsetMap& fsets, bool skipSysState) {
  uint64_t files = 0, size = 0, prevSize = 0, deleted = 0;
  for (const auto& [dest, fset] : fsets) {
    if (skipSysState && dest == spec::WinSysStateDestPath) {
      v.logger->Info({"message", "Skipping estimation for system state fset"});
      continue;
    }
    auto est = fset->Estimate();
    if (!est.ok()) {
      // Partial sums would read as a finished estimate: nothing is stored.
      v.logger->Error({"error", "Failed to estimate backup", "Cause", est.error()});
      return;
    }
    files += est->FileAdded + est->SpecialFileAdded;
    size += est->DataScan;
    prevSize += est->FileModifiedPrevSize;
    deleted += est->DataDeleted;
  }
  std::lock_guard l(*v.lock);
  auto& e = v.dataPlaneStats->AggregatedEstimationStats;
  e.EstimatedTotalFiles += files;
  e.EstimatedTotalSize += size;
  e.FileModifiedPrevSize += prevSize;
  e.DataDeleted += deleted;
  e.EstimationDone = true;
}

}  // namespace brackwell::backup
