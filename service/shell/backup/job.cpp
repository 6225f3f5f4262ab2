#include "backup/job.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include "backup/forcedresync.h"
#include "backup/scanmetaio.h"
#include "dataio/read_handler.h"
#include "filter/halvo.h"
#include "fs/linuxfs.h"
#include "fsevents/handler.h"
#include "kit/json.h"
#include "kit/thread.h"
#include "logger/panichandler.h"
#include "metaio/case_sensitive.h"
#include "metaio/metaio.h"
#include "mime/mime.h"
#include "proxyutil/proxyauth.h"
#include "svcerror/svcerror.h"
#include "svcerror/validator.h"
#include "troubleshoot/profiler.h"

namespace brackwell::backup {

NewShuttleBackupJobFunc newShuttleBackupJob = [](::backup::Params& p) { return ::backup::NewBackupJob(p); };

namespace {

using Clock = std::chrono::steady_clock;

int64_t elapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The text form of a record in log lines: its fields named.
template <class T>
std::string plusV(const T& v) {
  if constexpr (kit::Record<T>) {
    auto text = kit::json::Marshal(v);
    if (text.ok()) return *text;
  }
  return "{}";
}

std::string boolText(bool b) { return b ? "true" : "false"; }

template <class T>
std::string listText(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += " ";
    if constexpr (std::is_same_v<T, std::string>) {
      out += v[i];
    } else {
      out += std::to_string(v[i]);
    }
  }
  return out + "]";
}

std::string setText(const std::shared_ptr<void>& p) { return p ? "set" : "<nil>"; }

// The local zone's current offset from UTC in seconds.
int64_t utcOffsetSeconds(time_t now) {
  struct tm local {};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

}  // namespace

bool oneFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string proxyTypeOf(const std::string& clientType) {
  std::string upper = clientType;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "SOCKS4") return "socks4";
  if (upper == "SOCKS5") return "socks5";
  return "http";
}

std::vector<types::ProxyInfo> convertProxies(const proxyutil::ProxyParams& p) {
  std::vector<types::ProxyInfo> out;
  for (const auto& c : p.Proxies) {
    out.push_back({proxyTypeOf(c.ProxyType), c.ProxyAddress, c.ProxyUserName, c.ProxyPassword, c.ProxyAuth});
  }
  return out;
}

std::string proxiesLogText(const std::vector<types::ProxyInfo>& proxies) {
  std::string out = "[";
  for (size_t i = 0; i < proxies.size(); ++i) {
    const auto& p = proxies[i];
    if (i) out += " ";
    out += "{ProxyType:" + p.ProxyType + " ProxyAddress:" + p.ProxyAddress + " ProxyUserName:" + p.ProxyUserName +
           " ProxyPassword:" + proxyutil::kSecretPlaceholder + " ProxyAuth:" + boolText(p.ProxyAuth) + "}";
  }
  return out + "]";
}

std::vector<common::FieldText> backupParamsFields(const ::backup::Params& p) {
  auto n = [](auto v) { return std::to_string(v); };
  const auto& ls = p.LocalStateParams;
  std::string proxy = "{Proxies:" + proxiesLogText(p.Proxy.Proxies) +
                      " AllowWithoutProxy:" + boolText(p.Proxy.AllowWithoutProxy) + "}";
  return {
      {"Host", p.Host},
      {"CSetID", n(p.CSetID)},
      {"StorageID", n(p.StorageID)},
      {"TenantID", p.TenantID},
      {"SessionID", p.SessionID},
      {"RefreshToken", p.RefreshToken},
      {"LogFilter", p.LogFilter},
      {"UseLocalTimeStamp", boolText(p.UseLocalTimeStamp)},
      {"StdoutLogger", boolText(p.StdoutLogger)},
      {"LogFilePath", p.LogFilePath},
      {"LumarcLogDir", p.LumarcLogDir},
      {"LumarcLogFileNamePrefix", p.LumarcLogFileNamePrefix},
      {"LumarcMaxSizePerLog", n(p.LumarcMaxSizePerLog)},
      {"LumarcMaxLogFilesCount", n(p.LumarcMaxLogFilesCount)},
      {"JobID", n(p.JobID)},
      {"SqliteHCRootDir", p.SqliteHCRootDir},
      {"SSLInsecure", boolText(p.SSLInsecure)},
      {"KWSSLInsecure", boolText(p.KWSSLInsecure)},
      {"MemLimit", n(p.MemLimit)},
      {"BWLimit", n(p.BWLimit)},
      {"BWLimitUnit", n(p.BWLimitUnit)},
      {"KWBWLimit", n(p.KWBWLimit)},
      {"KWBWLimitUnit", n(p.KWBWLimitUnit)},
      {"BatchCommitLimit", n(p.BatchCommitLimit)},
      {"BatchStartLimit", n(p.BatchStartLimit)},
      {"BatchCommitWait", n(p.BatchCommitWait)},
      {"BatchStartWait", n(p.BatchStartWait)},
      {"FailedOpLimit", n(p.FailedOpLimit)},
      {"BlockingThreads", n(p.BlockingThreads)},
      {"IPCChannelCap", n(p.IPCChannelCap)},
      {"IOThreads", n(p.IOThreads)},
      {"CPUThreads", n(p.CPUThreads)},
      {"Expiry", n(p.Expiry)},
      {"Proxy", proxy},
      {"ConnectTimeout", n(p.ConnectTimeout)},
      {"MetaTimeout", n(p.MetaTimeout)},
      {"DataTimeout", n(p.DataTimeout)},
      {"WorkloadType", n(p.WorkloadType)},
      {"DataRetryDuration", n(p.DataRetryDuration)},
      {"DataRetryInitInterval", n(p.DataRetryInitInterval)},
      {"DataRetryMaxInterval", n(p.DataRetryMaxInterval)},
      {"DataRetryExponent", n(p.DataRetryExponent)},
      {"DataRetryJitter", n(p.DataRetryJitter)},
      {"MetaRetryDuration", n(p.MetaRetryDuration)},
      {"MetaRetryInitInterval", n(p.MetaRetryInitInterval)},
      {"MetaRetryMaxInterval", n(p.MetaRetryMaxInterval)},
      {"MetaRetryExponent", n(p.MetaRetryExponent)},
      {"MetaRetryJitter", n(p.MetaRetryJitter)},
      {"DataInFlight", n(p.DataInFlight)},
      {"UseNetworkFiltering", boolText(p.UseNetworkFiltering)},
      {"NetworkBlacklist", listText(p.NetworkBlacklist)},
      {"NetworkWhitelist", listText(p.NetworkWhitelist)},
      {"IsUnlistedWhitelist", boolText(p.IsUnlistedWhitelist)},
      {"SSIDDetectionTimeout", n(p.SSIDDetectionTimeout)},
      {"Logger", setText(p.Logger)},
      {"ConfigDirPath", p.ConfigDirPath},
      {"SmapBulkInsertSize", n(p.SmapBulkInsertSize)},
      {"SmapWriterChSize", n(p.SmapWriterChSize)},
      {"SmapRebuildAttrs", listText(p.SmapRebuildAttrs)},
      {"ProgressLogger", setText(p.ProgressLogger)},
      {"FileSyncLogger", setText(p.FileSyncLogger)},
      {"FileReaderConfigHandler", setText(p.FileReaderConfigHandler)},
      {"AbortOnAPIError", boolText(p.AbortOnAPIError)},
      {"SkipBlobHCache", boolText(p.SkipBlobHCache)},
      {"LocalStateParams", "{HCacheType:" + n(ls.HCacheType) + " HCacheConfigDir:" + ls.HCacheConfigDir +
                               " RebuildDirtyFilesWorkers:" + n(ls.RebuildDirtyFilesWorkers) +
                               " RebuildHCacheWorkers:" + n(ls.RebuildHCacheWorkers) +
                               " TriggerMapRebuild:" + boolText(ls.TriggerMapRebuild) + "}"},
  };
}

kit::Error validateLogFileNames(const spec::BackupRequest& r) {
  const auto& b = r.BackupParams;
  if (!oneFileName(b.LogFileName)) return kit::New("invalid log file name '" + b.LogFileName + "'");
  if (!oneFileName(b.MissedLogFileName)) {
    return kit::New("invalid missed file log name '" + b.MissedLogFileName + "'");
  }
  if (!b.LumarcLogFileNamePrefix.empty() && !oneFileName(b.LumarcLogFileNamePrefix)) {
    return kit::New("invalid engine log file name prefix '" + b.LumarcLogFileNamePrefix + "'");
  }
  return nullptr;
}

// ---- Construction.

kit::Result<std::shared_ptr<backupJob>> newBackupJob(JobDeps deps, spec::BackupRequest request) {
  if (kit::Error err = validator::ValidateSessionInfo(request.SessionInfo)) {
    deps.logger->Error({"message", "Failed session info", "error", err});
    return kit::Wrap(err, "validation failed");
  }
  auto job = std::make_shared<backupJob>();
  job->pauseController_ = std::make_shared<pauser::pauser>(deps.logger);
  job->jobId = request.JobId;
  job->jobType = request.JobType;
  job->sysState_.SuspendBackup = request.BackupParams.SuspendSysStateBackup;
  job->sysState_.SysstateStatus = 1;
  job->deps = std::move(deps);
  job->backupRequest = std::move(request);
  // Counted here rather than when Init starts, so an end or commit that
  // arrives before the Init task runs still waits for it.
  job->backupInitWg_.Add(1);
  job->updateBackupState(spec::State::Initializing, true);
  return job;
}

JobView backupJob::view() {
  JobView v;
  v.lock = &lock_;
  v.dataPlaneStats = &dataPlaneStats_;
  v.jobLevelStatsBackup = &jobLevelStatsBackup_;
  v.retryStateMap = &retryStateMap_;
  v.syncDoneStatUpdated = &syncDoneStatUpdated_;
  v.sysState = &sysState_;
  v.cachedJournalStates = &cachedJournalStates_;
  v.backupRequest = &backupRequest;
  v.logger = deps.logger;
  std::lock_guard l(lock_);
  v.backupJob = backupJob_;
  v.currentFsetObj = currentFsetObj_;
  v.destPathShuttleFsetMap = destPathShuttleFsetMap_;
  v.missedFileLogger = missedFileLogger_;
  v.fileSyncLogger = fileSyncLogger_;
  v.fesSyncer = fesSyncer_;
  return v;
}

// ---- State and error.

void backupJob::updateBackupState(spec::State s, bool force) {
  if (!force) pauseController_->Enforce("updateBackupState : " + std::to_string(static_cast<uint64_t>(s)));
  spec::State old;
  {
    std::lock_guard l(lock_);
    old = dataPlaneStats_.BackupState;
    dataPlaneStats_.BackupState = s;
  }
  if (old != s) {
    deps.logger->Info({"message", "Backup state changed", "from", static_cast<uint64_t>(old), "to",
                       static_cast<uint64_t>(s)});
  }
}

void backupJob::updateJobError(const kit::Error& err) {
  svcerror::SvcErrorCode code;
  if (aborted()) {
    code = svcerror::UserCancelledBackup;
  } else {
    code = svcerror::GetJobErrorCode(err);
    deps.logger->Info({"message", "Job Error Code", "JobErrorCode", code});
  }
  std::string msg = svcerror::ErrorText(code) + ":" + err.Text();
  deps.logger->Info({"message", "Updating job Error", "JobErrorCode", code, "JobErrorMessage", msg});
  std::lock_guard l(lock_);
  dataPlaneStats_.JobError.JobErrorCode = code;
  dataPlaneStats_.JobError.JobErrorMessage = msg;
  dataPlaneStats_.JobError.ExtraData.reset();
}

std::pair<uint64_t, spec::State> backupJob::GetState() {
  std::lock_guard l(lock_);
  return {jobId, dataPlaneStats_.BackupState};
}

kit::Error backupJob::GetStats(spec::JobLevelStatsBackup* out) {
  JobView v = view();
  return brackwell::backup::GetStats(v, out);
}

// ---- Upload phase.

void backupJob::Init() {
  brackwell::panichandler::PanicHandler(deps.logger.get(), [&] {
    auto start = Clock::now();
    deps.logger->Info({"message", "CollectJournalInfo START", "fsetCount", backupRequest.Fsets.size()});
    auto journal = CollectJournalInfo(deps.logger, backupRequest.Fsets);
    {
      std::lock_guard l(lock_);
      cachedJournalStates_ = std::move(journal);
    }
    deps.logger->Info({"message", "CollectJournalInfo completed", "journalStatesCount", cachedJournalStates_.size(),
                       "elapsed_ms", elapsedMs(start)});

    std::unique_ptr<troubleshoot::Profiler> profiler;
    if (backupRequest.TroubleshootParams.IsProfilingEnabled) {
      profiler = troubleshoot::NewProfiler("backup", deps.logger, backupRequest.TroubleshootParams);
      if (kit::Error err = profiler->Start()) {
        deps.logger->Error({"error", "Error in starting backup troubleshooting (continuing without profiling)",
                            "Error", err});
      }
    }

    if (kit::Error err = doBackup()) updateJobError(err);
    if (profiler) (void)profiler->Stop();

    bool failed;
    {
      std::lock_guard l(lock_);
      failed = dataPlaneStats_.JobError.JobErrorCode != 0 || !dataPlaneStats_.JobError.JobErrorMessage.empty();
    }
    updateBackupState(failed ? (aborted() ? spec::State::Aborted : spec::State::Failed) : spec::State::UploadDone,
                      true);
    auto [id, state] = GetState();
    svcerror::SvcErrorCode code;
    std::shared_ptr<file_extension_stats::FileExtensionStatsSyncer> syncer;
    {
      std::lock_guard l(lock_);
      code = dataPlaneStats_.JobError.JobErrorCode;
      syncer = fesSyncer_;
    }
    deps.logger->Info({"message", "Backup Init completed", "jobId", id, "state", static_cast<uint64_t>(state),
                       "JobErrorCode", code, "elapsed_ms", elapsedMs(start)});
    deps.logger->Info({"message", "Backup terminal state reached closing file extension stats syncer routine"});
    if (syncer) syncer->EndAndClose();
  });
  backupInitWg_.Done();
}

::backup::Params backupJob::getBackupParams() {
  const auto& r = backupRequest;
  const auto& b = r.BackupParams;
  ::backup::Params p;
  p.Host = r.SessionInfo.QuennarAddr;
  p.CSetID = r.SessionInfo.CsetID;
  p.StorageID = r.SessionInfo.StorageID;
  p.TenantID = r.SessionInfo.TenantID;
  p.SessionID = r.SessionInfo.SessionID;
  p.RefreshToken = r.SessionInfo.RefreshToken;
  p.LogFilter = b.LogFilter;
  p.SqliteHCRootDir = (std::filesystem::path(b.ConfigDBDirPath) / "hcache").string();
  p.ConfigDirPath = (std::filesystem::path(b.ConfigDBDirPath) / "smap").string();
  p.SSLInsecure = b.SSLInsecure;
  p.MemLimit = b.MemLimit;
  p.UseLocalTimeStamp = b.UseLocalTimeStamp;
  p.ConnectTimeout = b.ConnectTimeout;
  p.DataTimeout = b.DataTimeout;
  p.MetaTimeout = b.MetaTimeout;
  p.IOThreads = b.IOThreads;
  p.CPUThreads = b.CPUThreads;
  p.DataInFlight = b.DataInFlight;
  p.LogFilePath = r.LogDirectory;
  p.LumarcLogDir = r.LogDirectory;
  p.LumarcLogFileNamePrefix = b.LumarcLogFileNamePrefix;
  p.LumarcMaxSizePerLog = b.LumarcMaxSizePerLog;
  p.LumarcMaxLogFilesCount = b.LumarcMaxLogFilesCount;
  p.JobID = r.JobId;
  p.WorkloadType = 11;
  p.BWLimit = b.NetworkBandwidthParams.NetworkBandwidthLimit;
  p.BWLimitUnit = b.NetworkBandwidthParams.NetworkBandwidthLimitType;
  p.NetworkBlacklist = b.NetworkFilterParams.NetworkBlackList;
  p.NetworkWhitelist = b.NetworkFilterParams.NetworkWhiteList;
  p.IsUnlistedWhitelist = b.NetworkFilterParams.IsUnlistedWhiteList;
  p.UseNetworkFiltering = b.NetworkFilterParams.UseNetworkFiltering;
  p.AbortOnAPIError = true;
  p.Proxy.AllowWithoutProxy = true;
  p.Logger = deps.logger;
  p.ProgressLogger = std::make_shared<logger::NoopProgressLog>();
  return p;
}

kit::Error backupJob::doBackup() {
  const auto& req = backupRequest;
  deps.logger->Info({"message", "Starting backup at", "QuennarAddr", req.SessionInfo.QuennarAddr});
  {
    // A pause that came before the upload started keeps its state 9.
    std::lock_guard pl(pauseLock_);
    if (!isPaused_) updateBackupState(spec::State::Initializing, true);
  }

  ::backup::Params params = getBackupParams();
  const auto& proxyParams = req.BackupParams.ProxyParams;
  if (!proxyParams.Proxies.empty()) {
    params.Proxy.Proxies = convertProxies(proxyParams);
    deps.logger->Info({"[PROXY]", "Using proxies from backup params", "proxies", proxiesLogText(params.Proxy.Proxies)});
    auto auth = proxyutil::NewProxyAuth(deps.secret, deps.clientAuthToken, params.Proxy.Proxies,
                                        proxyParams.ClientAPIServerURL, jobId, deps.logger);
    params.Proxy.NTLMAuthHandler = auth;
    params.Proxy.KerberosAuthHandler = auth;
  } else {
    deps.logger->Info({"[PROXY]", "No proxies provided in backup params"});
  }
  deps.logger->Info({"message", "Lumarc backup params", "Value",
                     common::PrintStructFiltered(backupParamsFields(params), spec::ExcludeLogKeywords)});

  auto paramMap = getDestPathFsetParamsMap();
  if (!paramMap.ok()) {
    deps.logger->Error({"message", "Error creating Dest Path Fset Params", "error", paramMap.error()});
    return paramMap.error();
  }

  if (!req.IsADCBackupJob()) {
    file_extension_stats::StorePtr store;
    bool rebuildRequired = false;
    auto path = (std::filesystem::path(req.BackupParams.ConfigDBDirPath) / "BackupStats.db").string();
    (void)file_extension_stats::InitBackupStatsDL(path, deps.logger, &store, &rebuildRequired);
    if (store) {
      if (kit::Error err = file_extension_stats::InitFesRebuildTracker(*store, rebuildRequired, deps.logger.get())) {
        deps.logger->Error({"message", "Error in InitFesRebuildTracker", "error", err});
      } else {
        initFileExtensionStatsSyncer(store);
      }
    }
  }

  std::shared_ptr<file_extension_stats::FileExtensionStatsSyncer> syncer;
  {
    std::lock_guard l(lock_);
    syncer = fesSyncer_;
  }
  auto sync = std::make_shared<fileSyncInfo>(req.BackupParams.ForceResyncInfo, syncer);
  {
    std::lock_guard l(lock_);
    fileSyncLogger_ = sync;
  }
  params.FileSyncLogger = sync;

  deps.logger->Info({"message", "Creating shuttle backup object"});
  auto shuttleJob = newShuttleBackupJob(params);
  if (!shuttleJob.ok()) {
    deps.logger->Error({"message", "Error from Shuttle NewBackup", "error", shuttleJob.error()});
    return shuttleJob.error();
  }
  deps.logger->Info({"message", "Shuttle backup object created successfully"});
  std::shared_ptr<::spec::BackupJob> job = *shuttleJob;
  {
    std::lock_guard pl(pauseLock_);
    std::lock_guard l(lock_);
    backupJob_ = job;
  }
  updateBackupStatus();

  deps.logger->Info({"message", "InitFsets START", "fsetCount", paramMap->size()});
  auto fsets = job->InitFsets(*paramMap);
  if (!fsets.ok()) {
    deps.logger->Error({"message", "Error from InitFsets", "error", fsets.error()});
    return fsets.error();
  }
  deps.logger->Info({"message", "InitFsets completed"});
  FsetMap sets(fsets->begin(), fsets->end());
  {
    std::lock_guard l(lock_);
    destPathShuttleFsetMap_ = sets;
  }
  updateBackupState(spec::State::FsetsInitialized, false);

  if (req.BackupParams.DoEstimation) {
    deps.logger->Info({"message", "[BACKUP] Starting estimation routine"});
    auto self = shared_from_this();
    bool skip = sysState_.SuspendBackup;
    kit::Error err = kit::Go(
        [self, sets, skip] {
          brackwell::panichandler::PanicHandler(self->deps.logger.get(), [&] {
            JobView v = self->view();
            doEstimate(v, sets, skip);
          });
        },
        kit::ThreadOptions::Named("estimate"));
    if (err) deps.logger->Error({"message", "Failed to start estimation", "error", err});
  } else {
    deps.logger->Info({"message", "[BACKUP] Estimation disabled"});
    std::lock_guard l(lock_);
    dataPlaneStats_.AggregatedEstimationStats = {};
  }
  updateBackupState(spec::State::BackingUp, false);

  for (const auto& [dest, fset] : sets) {
    if (sysState_.SuspendBackup && dest == spec::WinSysStateDestPath) continue;
    deps.logger->Info({"message", "Starting backup of fset", "fset", dest});
    {
      std::lock_guard l(lock_);
      dataPlaneStats_.ActiveSyncFset = dest.substr(std::min(dest.find_first_not_of('/'), dest.size()));
      currentFsetObj_ = fset;
    }
    (void)job->SetRetryDuration(0);
    if (aborted()) {
      deps.logger->Info({"message", "Backup job aborted during StartBackup of", "Fset", dest});
      return kit::New("backup job aborted during StartBackup");
    }
    auto start = Clock::now();
    if (kit::Error err = fset->StartBackup()) {
      deps.logger->Error({"error", "Error from start backup " + err.Text(), "fset", dest, "elapsed_ms",
                          elapsedMs(start)});
      return err;
    }
    deps.logger->Info({"message", "StartBackup completed", "fset", dest, "elapsed_ms", elapsedMs(start)});
    auto st = fset->GetStats();
    if (!st.ok()) {
      deps.logger->Error({"error", "Failed to get fset stats", "Reason", st.error()});
    } else {
      deps.logger->Info({"message", "Fset " + dest + " stats after backup " + plusV(st->ScanStats)});
    }
  }

  if (kit::Error err = handleSystemStateFset()) {
    if (svcerror::GetJobErrorCode(err) == svcerror::SessionCancelled) return err;
    deps.logger->Error({"error", "Error from handle system state fset " + err.Text()});
  }

  auto total = job->GetStats();
  if (!total.ok()) {
    deps.logger->Error({"error", "Failed to get backup stats", "Reason", total.error()});
  } else {
    deps.logger->Info({"message", "Cumulative stats for all Fsets after backup " + plusV(*total)});
  }
  updateBackupState(spec::State::UploadDone, false);
  deps.logger->Info({"message", "Upload of all fset is completed waiting for backup job commit"});
  return nullptr;
}

std::vector<std::string> backupJob::networkPathsToExclude() const {
  const auto& b = backupRequest.BackupParams;
  if (b.NetworkPathExclusion == spec::ExcludeInFilter) return b.NetworkPaths;
  return {};
}

kit::Result<std::map<std::string, ::spec::FsetParams>> backupJob::getDestPathFsetParamsMap() {
  const auto& req = backupRequest;
  const auto& b = req.BackupParams;
  auto& log = *deps.logger;
  log.Info({"message", "getDestPathFsetParamsMap START", "fsetCount", req.Fsets.size()});

  std::vector<std::string> nonIgnorable(b.NonIgnorableErrorCodes.begin(), b.NonIgnorableErrorCodes.end());
  auto missed = logger::NewMissedFileLogger(req.LogDirectory, b.MissedLogFileName, logger::kBackupLog, nonIgnorable);
  {
    std::lock_guard l(lock_);
    missedFileLogger_ = missed;
  }

  auto start = Clock::now();
  log.Info({"message", "NewMagicPool START", "poolSize", 1});
  auto pool = magicmime::NewMagicPool(1, req.MimeConfig.MagicDLLPath, req.MimeConfig.MagicDBPath);
  if (!pool.ok()) {
    log.Error({"error", "Failed to get magic mime library", "Cause", pool.error(), "elapsed_ms", elapsedMs(start)});
  } else {
    magicMimePool_ = *pool;
    log.Info({"message", "NewMagicPool completed", "elapsed_ms", elapsedMs(start)});
  }
  log.Info({"message", "User Info: " + plusV(req.UserInformation)});

  std::optional<forcedresync::ResyncMap> resync;
  if (b.ForceResyncInfo) {
    resync.emplace();
    for (const auto& [name, paths] : *b.ForceResyncInfo) (*resync)[name] = std::vector<std::string>(paths);
  }
  const std::vector<std::string> excluded = networkPathsToExclude();

  std::map<std::string, ::spec::FsetParams> out;
  for (const auto& reqSet : req.Fsets) {
    auto tf = std::make_shared<types::Fset>(spec::ToTypesFset(reqSet, b.NetworkPathExclusion));
    log.Info({"message", "Creating fset", "fset", reqSet.Name, "fsetConfig", plusV(reqSet)});
    log.Debug({"message", "Shuttle Fset : " + tf->Name + " " + tf->SourcePath + " " + tf->DestPath});

    auto fsys = std::make_shared<linuxfs::LinuxFS>();
    auto ref = std::make_shared<metaio::refMetaIoHandler>();
    ref->fs = fsys;
    ref->ml = missed;
    ref->fset = tf;
    ref->logger = deps.logger;
    auto screenerMeta = std::make_shared<scanmetaio::screenerMetaIOHandler>(ref, deps.logger, tf);
    auto meta = metaio::NewCaseSensitiveMetaIO(screenerMeta);

    // Every set but a full-scan one gets the change journal; on this
    // platform it reports itself unavailable and the set is walked whole.
    std::shared_ptr<metaio::IChangeListHandler> changeList;
    if (reqSet.ScanType != types::ScanType::Full) {
      log.Info({"FSEvents", "Creating new change list for MAC"});
      std::vector<std::string> journalPaths;
      if (b.NetworkPathExclusion == spec::ExcludeInJournal) journalPaths = b.NetworkPaths;
      changeList = std::make_shared<changelist::MacChangeListHandler>(deps.logger, std::move(journalPaths));
    }

    auto filter = halvo::NewFilter(deps.logger, tf->SourcePath, excluded, tf->BackupContents);
    if (!filter.ok()) {
      log.Error({"error", "Error creating filters", "Cause", filter.error()});
      return filter.error();
    }

    std::shared_ptr<types::MimeDetector> detector;
    auto mimeDetector = mime::NewMimeTypeDetector({deps.logger, fsys, nullptr, magicMimePool_, tf});
    if (!mimeDetector.ok()) {
      log.Error({"error", "Error creating mime detector", "Cause", mimeDetector.error()});
    } else {
      detector = *mimeDetector;
    }

    std::shared_ptr<metaio::IForceResyncHandler> forced;
    if (changeList) {
      forced = forcedresync::NewForceResyncHandler(deps.logger, resync, tf->Name, tf->SourcePath, fsys);
    }

    ::spec::FeatureParams fp;
    fp.LiveBackupOnSnapshotError = true;
    fp.SupportEncrypted = true;
    fp.StatBeforeUpload = false;
    fp.SkipLargeFiles = b.SkipLargeFiles;
    fp.AttrBackupOption = 0;
    fp.SyncAdditionalAttrs = true;
    fp.SyncSourcePath = true;
    fp.LargeFileSize = 134217728;
    fp.ForceResyncHandle = forced;
    fp.BackupSpecialFiles = types::SpecialFileType::KeepAll;
    fp.UseEstimate = b.DoEstimation;
    fp.SkipEmptyDir = true;
    fp.ProcessParent = true;
    fp.MimeDetector = detector;
    fp.ParallelFileReaders = 0;
    fp.CTimeInSec = true;
    fp.ForceDeleteOnSourcePathChange = true;
    fp.OverrideSyncMethodTo8M = false;
    fp.SkipScreenerLookupErrors.assign(spec::SkipScreenerLookupErrors.begin(), spec::SkipScreenerLookupErrors.end());
    fp.LogFileStatAndMetadata = true;
    fp.MaxAllowedPathLength = 8000;
    fp.UsePagedSourceListing = false;

    if (!checkFsetPathIsAccessible(*meta, *tf)) tf->IsIgnorable = true;

    ::spec::FsetParams p;
    p.FsetInfo = tf;
    p.ReadHandler = dataio::NewReadHandler(fsys, tf, deps.logger);
    p.MLogger = missed;
    p.MetaHandle = meta;
    p.ChangeListHandle = changeList;
    p.WalkType = types::WalkType::PathWalk;
    p.FilterHandle = std::shared_ptr<filter::Filter>(std::move(*filter));
    p.FeatureParams = std::move(fp);
    p.FileWorkerCount = b.FileWorkerCount;
    p.ScanWorkersCount = b.ScanWorkersCount;
    p.DoneQueueCountThreshold = b.DoneQueueCountThreshold;
    p.DoneQueueSize = b.DoneQueueSize;
    out[tf->DestPath] = std::move(p);
    fsetObjMap_[tf->DestPath] = detector;
  }
  log.Info({"message", "getDestPathFsetParamsMap completed"});
  return out;
}

bool backupJob::checkFsetPathIsAccessible(metaio::MetaIOHandler& meta, const types::Fset& fset) {
  if (fset.IsIgnorable) return true;
  auto& log = *deps.logger;
  auto start = Clock::now();
  log.Info({"message", "checkFsetPathIsAccessible START", "fset", fset.Name, "SourcePath", fset.SourcePath});
  auto look = meta.LookupPath(".", false);
  auto lookupMs = elapsedMs(start);
  if (look.err) {
    log.Error({"error", "Cannot stat fset root directory. Skipping fset from backup", "fset", fset.Name, "SourcePath",
               fset.SourcePath, "Cause", look.err, "elapsed_ms", elapsedMs(start)});
    return false;
  }
  auto listStart = Clock::now();
  auto list = meta.ListDir(".");
  if (!list.ok()) {
    log.Error({"error", "Cannot list fset root directory. Skipping fset from backup", "fset", fset.Name,
               "SourcePath", fset.SourcePath, "Cause", list.error(), "elapsed_ms", elapsedMs(start)});
    return false;
  }
  log.Info({"message", "checkFsetPathIsAccessible completed", "fset", fset.Name, "lookupPath_elapsed_ms", lookupMs,
            "listDir_elapsed_ms", elapsedMs(listStart), "elapsed_ms", elapsedMs(start)});
  return true;
}

void backupJob::updateBackupStatus() {
  std::lock_guard pl(pauseLock_);
  if (!backupJob_) return;
  if (aborted()) {
    deps.logger->Info({"message", "Abort detected after shuttle initiation. Aborting shuttle backup job"});
    backupJob_->Abort();
  } else if (isPaused_) {
    deps.logger->Info({"message", "Pause detected after shuttle initiation. Pausing shuttle backup job"});
    backupJob_->Pause();
  }
}

kit::Error backupJob::handleSystemStateFset() {
  FsetMap sets;
  {
    std::lock_guard l(lock_);
    sets = destPathShuttleFsetMap_;
  }
  uint8_t status = 2;
  for (const auto& [dest, fset] : sets) {
    std::string name = dest.starts_with("/") ? dest.substr(1) : dest;
    if (!isSystemStateFset(name)) continue;
    auto st = fset->GetStats();
    if (!st.ok()) {
      deps.logger->Error({"error", "System state fset stats failed. Error: " + st.error().Text()});
      return st.error();
    }
    if (st->ScanStats.FolderMissed != 0 || st->ScanStats.FileMissed != 0 || st->ScanStats.SpecialFileMissed != 0) {
      deps.logger->Error({"error", "System state backup has Missed files/folders"});
      std::lock_guard l(lock_);
      sysState_.MissedFilePresent = true;
      status = 0;
      break;
    }
  }
  deps.logger->Info({"message", "System state fset upload state: " + std::to_string(status)});
  std::lock_guard l(lock_);
  sysState_.SysstateStatus = status;
  return nullptr;
}

void backupJob::initFileExtensionStatsSyncer(file_extension_stats::StorePtr store) {
  std::map<std::string, std::vector<std::string>> catalogue;
  if (backupRequest.BackupParams.ExtCatalogue) {
    for (const auto& [k, v] : *backupRequest.BackupParams.ExtCatalogue) catalogue[k] = std::vector<std::string>(v);
  }
  auto syncer = std::make_shared<file_extension_stats::FileExtensionStats>(deps.logger, std::move(store),
                                                                           std::move(catalogue));
  deps.logger->Info({"message", "Starting FileExtensionStatsSyncer Routine"});
  if (kit::Error err = syncer->Start()) {
    deps.logger->Error({"message", "Failed to start FileExtensionStatsSyncer", "error", err});
    return;
  }
  std::lock_guard l(lock_);
  fesSyncer_ = std::move(syncer);
}

// ---- Control.

kit::Error backupJob::Pause() {
  deps.logger->Info({"message", "Pausing backup job"});
  std::lock_guard pl(pauseLock_);
  if (aborted()) {
    deps.logger->Info({"message", "Backup already cancelled. Not pausing backup job"});
    return nullptr;
  }
  if (backupJob_) backupJob_->Pause();
  isPaused_ = true;
  pauseController_->Pause();
  auto [id, cur] = GetState();
  if (cur != spec::State::Paused) stateBeforePause_ = cur;
  updateBackupState(spec::State::Paused, true);
  return nullptr;
}

kit::Error backupJob::Resume() {
  deps.logger->Info({"message", "Resuming backup job"});
  std::lock_guard pl(pauseLock_);
  if (backupJob_) backupJob_->Resume();
  isPaused_ = false;
  // The state goes back before the gate opens, so a change the upload made
  // while it waited at the gate is not overwritten by the remembered one.
  updateBackupState(stateBeforePause_ == spec::State::Unknown ? spec::State::Resumed : stateBeforePause_, true);
  pauseController_->Resume();
  return nullptr;
}

kit::Error backupJob::Abort() {
  deps.logger->Info({"message", "Aborting backup job"});
  once_.Do([&] {
    // Under pauseLock_ so that a data-mover job handed over at the same
    // moment is aborted exactly once: here or by updateBackupStatus.
    std::lock_guard pl(pauseLock_);
    if (backupJob_) backupJob_->Abort();
    pauseController_->Resume();
    aborted_.store(true, std::memory_order_release);
  });
  updateJobError(kit::New("User aborted backup"));
  updateBackupState(spec::State::Aborted, true);
  return nullptr;
}

void backupJob::RefreshBandwidthLimit(const spec::NetworkBandwidthParams& p) {
  deps.logger->Info({"message", "RefreshBandwidthLimit is received", "param", plusV(p)});
  std::shared_ptr<::spec::BackupJob> job;
  {
    std::lock_guard l(lock_);
    job = backupJob_;
  }
  if (job) job->RefreshBandwidthLimit(p.NetworkBandwidthLimit, p.NetworkBandwidthLimitType);
  deps.logger->Info({"message", "Done Refreshing Bandwidth Limit"});
}

kit::Error backupJob::Commit(const spec::CommitStats& stats) {
  if (GetState().second != spec::State::UploadDone) return kit::New("backup of all fset is not completed yet");
  auto start = Clock::now();
  deps.logger->Info({"message", "Commit: waiting for backup Init to complete"});
  backupInitWg_.Wait();
  deps.logger->Info({"message", "Commit: backup Init wait completed", "elapsed_ms", elapsedMs(start)});

  auto fail = [&](const kit::Error& err) {
    updateBackupState(spec::State::Failed, true);
    updateJobError(err);
    return err;
  };
  JobView v = view();
  if (!v.backupJob) return fail(kit::New("backup job object is not available for commit"));
  auto attrs = getCommitEventAttributes(v, stats);
  if (!attrs.ok()) {
    deps.logger->Error({"message", "failed to commit attributes", "error", attrs.error()});
    return fail(attrs.error());
  }
  static const std::pair<const char*, const char*> kSnapshotKeys[] = {{"TotalFilesSynced", "filesSynced"},
                                                                      {"TotalFilesMissed", "filesMissed"},
                                                                      {"TotalIgnoreFilesMissed", "ignFileMissed"},
                                                                      {"SystemStateSyncStatus", "sysStateSuccess"}};
  for (const auto& [attrKey, snapKey] : kSnapshotKeys) {
    auto it = attrs->find(attrKey);
    if (it == attrs->end()) continue;
    if (kit::Error err = v.backupJob->SetSnapshotAttr(snapKey, it->second)) {
      deps.logger->Error({"message", "Error setting snapshot attribute", "key", snapKey, "error", err});
    } else {
      deps.logger->Info({"message", "Successfully set snapshot attribute", "key", snapKey});
    }
  }
  time_t now = ::time(nullptr);
  if (kit::Error err = v.backupJob->CommitV2(static_cast<int64_t>(now), utcOffsetSeconds(now), *attrs, {})) {
    deps.logger->Error({"message", "Error from backup commit", "error", err});
    return fail(err);
  }
  commitStats_ = stats;
  std::string attrText = "map[";
  bool first = true;
  for (const auto& [k, val] : *attrs) {
    if (!first) attrText += " ";
    first = false;
    attrText += k + ":" + val;
  }
  attrText += "]";
  deps.logger->Info({"message", "Backup commit executed successfully", "commitAttributes", attrText});
  updateBackupState(spec::State::Committed, true);
  return nullptr;
}

kit::Result<spec::AggregationList> backupJob::EndAndClose(uint8_t state, utils::DataplaneWG* wg) {
  deps.logger->Info({"message", "EndAndClose is received", "param", static_cast<uint64_t>(state)});
  bool paused;
  {
    std::lock_guard pl(pauseLock_);
    paused = isPaused_;
  }
  if (paused) {
    deps.logger->Info({"message", "EndAndClose is received while backup is in paused state resuming backup"});
    (void)Resume();
  }
  auto start = Clock::now();
  deps.logger->Info({"message", "EndAndClose: waiting for backup Init to complete"});
  backupInitWg_.Wait();
  deps.logger->Info({"message", "EndAndClose: backup Init wait completed", "elapsed_ms", elapsedMs(start)});
  struct Cleanup {
    backupJob* j;
    ~Cleanup() { j->cleanup(); }
  } cleanupOnExit{this};

  std::shared_ptr<::spec::BackupJob> job;
  {
    std::lock_guard l(lock_);
    job = backupJob_;
  }
  if (!job) return spec::AggregationList::Nil();

  int8_t engineState = state == static_cast<uint8_t>(spec::State::Committed) ? 4 : 5;
  deps.logger->Info({"message", "Ending backup job", "state", static_cast<int64_t>(engineState)});
  auto endStart = Clock::now();
  if (kit::Error err = job->EndAndClose(engineState)) {
    deps.logger->Error({"message", "Failed EndAndClose", "jobid", jobId, "error", err, "elapsed_ms",
                        elapsedMs(endStart)});
    return err;
  }
  deps.logger->Info({"message", "Shuttle EndAndClose completed", "jobid", jobId, "elapsed_ms", elapsedMs(endStart)});
  deps.logger->Info({"message", "closing Dataplane job"});

  if (!backupRequest.IsADCBackupJob()) startFileExtensionStatsRebuild(wg);
  if (GetState().second == spec::State::Committed) {
    if (backupRequest.IsADCBackupJob()) return spec::AggregationList::Empty();
    return initiateFolderStatsAggregation();
  }
  return spec::AggregationList::Nil();
}

void backupJob::cleanup() {
  if (magicMimePool_) magicMimePool_->Close();
  std::shared_ptr<logger::MissedFile> missed;
  {
    std::lock_guard l(lock_);
    missed = missedFileLogger_;
  }
  if (missed) {
    if (kit::Error err = missed->Rotate()) {
      deps.logger->Error({"error", "Failed in rollover of missed file logger", "error", err});
    }
  }
}

spec::AggregationList backupJob::initiateFolderStatsAggregation() {
  if (!deps.folderStatsAggregator) {
    deps.logger->Error({"error", "Found folder stats aggregator as nil"});
    return spec::AggregationList::Nil();
  }
  std::shared_ptr<logger::MissedFile> missed;
  {
    std::lock_guard l(lock_);
    missed = missedFileLogger_;
  }
  spec::AggregationList out = spec::AggregationList::Empty();
  for (const auto& reqSet : backupRequest.Fsets) {
    folderstataggregator::spec::StartAggregationParameters p;
    p.Logger = deps.logger;
    p.Fset = spec::ToTypesFset(reqSet, backupRequest.BackupParams.NetworkPathExclusion);
    p.ConfigDirPath = (std::filesystem::path(backupRequest.BackupParams.ConfigDBDirPath) / "smap").string();
    p.UseEstimate = false;
    p.Mlogger = missed;
    p.MimeConfig = backupRequest.MimeConfig;
    p.BackupAllUsersData = false;
    p.UserTaskChan = deps.userTaskChannel;
    p.ScanWorkerCount = 0;
    p.TroubleshootParams = backupRequest.TroubleshootParams;
    p.NetworkPathsToExclude = networkPathsToExclude();
    auto r = deps.folderStatsAggregator->StartAggregation(p);
    spec::FsetsOngoingAggregationObj obj;
    if (!r.ok()) {
      deps.logger->Error({"error", "Failed to start folder stats calculation", "fset", reqSet.Name, "Reason",
                          r.error()});
    } else {
      obj.FsetName = r->FsetName;
    }
    out.push_back(std::move(obj));
  }
  return out;
}

void backupJob::startFileExtensionStatsRebuild(utils::DataplaneWG* wg) {
  const auto& b = backupRequest.BackupParams;
  file_extension_stats::StorePtr store;
  bool rebuildRequired = false;
  auto path = (std::filesystem::path(b.ConfigDBDirPath) / "BackupStats.db").string();
  if (kit::Error err = file_extension_stats::InitBackupStatsDL(path, deps.logger, &store, &rebuildRequired);
      err || !store) {
    deps.logger->Error({"message", "Error creating backup stats dl", "error", err ? err : kit::New("no store")});
    return;
  }
  file_extension_stats::spec::FesRebuildTrackerEntry tracker;
  if (store->GetFesRebuildTracker(file_extension_stats::spec::kFesTableName, &tracker) || !tracker.RebuildRequired ||
      !wg) {
    store->Close();
    return;
  }
  std::vector<smapreader::spec::FsetSmapParams> params;
  for (const auto& reqSet : backupRequest.Fsets) {
    smapreader::spec::FsetSmapParams p;
    p.Logger = deps.logger;
    p.ConfigDirPath = (std::filesystem::path(b.ConfigDBDirPath) / "smap").string();
    p.FsetName = reqSet.Name;
    p.ConnectionTimeout = 0;
    p.CacheSize = 1000;
    params.push_back(std::move(p));
  }
  deps.logger->Info({"message", "Starting FileExtensionStatsRebuild"});
  auto rebuild = std::make_shared<file_extension_stats::fileExtensionStatsRebuild>(std::move(params), wg, deps.logger,
                                                                                    store);
  wg->Add(1);
  kit::Error err = kit::Go(
      [rebuild, log = deps.logger] {
        brackwell::panichandler::PanicHandler(log.get(), [&] { rebuild->RebuildStats(); });
      },
      kit::ThreadOptions::Named("fes-rebuild"));
  if (err) {
    deps.logger->Error({"message", "Failed to start FileExtensionStatsRebuild", "error", err});
    wg->Done();
  }
}

}  // namespace brackwell::backup
