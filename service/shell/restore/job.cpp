#include "restore/job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "backup/job.h"  // the proxy conversion both front-ends share
#include "common/common.h"
#include "errors/errors.h"
#include "fs/linuxfs.h"
#include "kit/json.h"
#include "logger/panichandler.h"
#include "lumarc/lumarc_error.h"
#include "proxyutil/proxyauth.h"
#include "restore/restore_fs.h"
#include "svcerror/svcerror.h"
#include "troubleshoot/profiler.h"
#include "types/utils.h"

namespace brackwell::restore {

NewShuttleRestoreJobFunc newShuttleRestoreJob = [](::restore::Params& p) { return ::restore::NewRestoreJob(p); };

namespace {

constexpr int64_t kNotFound = 300001;
constexpr int64_t kNotAccessible = 300002;
constexpr int64_t kAccessDenied = 300004;

std::string join(const std::string& a, const std::string& b) { return utils::CleanPath(a + "/" + b); }

// What a run cut short by the client's end reports: a cancelled session, so
// the job ends aborted rather than completed or failed.
kit::Error endedError() {
  return kit::Make<errors::Error>(kit::New("restore job was ended"), lumarc::ErrSessionAlreadyCancelled, true);
}

std::string fmtPath(const char* text, const std::string& path) { return std::string(text) + path; }

std::string statsText(const ::spec::RestoreStats& s) {
  auto n = [](auto v) { return std::to_string(v); };
  return "{RestoreMissed:" + n(s.RestoreMissed) + " ColdBlockRestore:" + n(s.ColdBlockRestore) +
         " RestoredData:" + n(s.RestoredData) + " RestoredFile:" + n(s.RestoredFile) +
         " RestoredFolder:" + n(s.RestoredFolder) + " DataTransferred:" + n(s.DataTransferred) +
         " DiskRate:" + n(s.DiskRate) + " Bandwidth:" + n(s.Bandwidth) + " WriteTime:" + n(s.WriteTime) +
         " FileStatFailed:" + n(s.FileStatFailed) + " FolderStatFailed:" + n(s.FolderStatFailed) + "}";
}

std::string estimationText(const ::spec::EstimationStats& e) {
  std::string out = "{Size:" + std::to_string(e.Size) + " FileCount:" + std::to_string(e.FileCount) +
                    " FolderCount:" + std::to_string(e.FolderCount) + " SizeBuckets:[";
  for (size_t i = 0; i < e.SizeBuckets.size(); ++i) {
    const auto& b = e.SizeBuckets[i];
    if (i) out += " ";
    out += "{RangeStartExclusive:" + std::to_string(b.RangeStartExclusive) +
           " RangeEndInclusive:" + std::to_string(b.RangeEndInclusive) + " Count:" + std::to_string(b.Count) +
           " Size:" + std::to_string(b.Size) + "}";
  }
  return out + "]}";
}

// Makes one folder with mode 0700, or accepts a folder that is there (a
// resumed job's). A symbolic link or any other kind of file is refused.
kit::Error makePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return nullptr;
  int e = errno;
  if (e != EEXIST) return kit::NewPathError("mkdir", path, e);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kit::NewPathError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return kit::NewPathError("mkdir", path, ENOTDIR);
  return nullptr;
}

// Makes `path` and its missing parents, each with mode 0700. A parent may
// be reached through a link (system folders often are); the last folder may not.
kit::Error makePrivateFolders(const std::string& path) {
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::string built = path.substr(0, end);
      struct stat st {};
      if (end == path.size() || ::stat(built.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (kit::Error err = makePrivateFolder(built)) return err;
      }
    }
    start = end + 1;
  }
  return nullptr;
}

}  // namespace

// ---- Path helpers.

BaseDir getBaseDir(const std::string& path, const std::map<std::string, std::string>& baseDirMap) {
  BaseDir out;
  std::string prefix;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string comp = path.substr(start, end - start);
    prefix = (prefix.empty() || prefix == "/") ? "/" + comp : prefix + "/" + comp;
    if (auto it = baseDirMap.find(prefix); it != baseDirMap.end()) {
      out = {it->second, prefix, true};
    }
    start = end + 1;
  }
  return out;
}

kit::Result<std::string> getMountPoint(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return kit::New("failed to make " + path + " absolute: " + ec.message());
  std::string cur = utils::CleanPath(abs.string());
  struct stat st {};
  if (::lstat(cur.c_str(), &st) != 0) return kit::NewPathError("lstat", cur, errno);
  const dev_t dev = st.st_dev;
  while (cur != "/") {
    std::string parent = utils::DirPath(cur);
    if (parent == cur) break;
    struct stat pst {};
    if (::lstat(parent.c_str(), &pst) != 0) return kit::NewPathError("lstat", parent, errno);
    if (pst.st_dev != dev) break;
    cur = parent;
  }
  return cur;
}

// ---- Creation.

kit::Result<std::shared_ptr<restoreJob>> newRestore(std::shared_ptr<logger::Logger> log, std::string clientAuthToken,
                                                    std::string secret, spec::RestoreRequest request) {
  if (kit::Error err = spec::ValidateRestoreRequest(request)) {
    return kit::Wrap(kit::Wrap(err, "invalid restore request"), "failed to validate restore params");
  }
  auto job = std::make_shared<restoreJob>();
  job->logger = std::move(log);
  job->jobId = request.JobID;
  job->restoreRequest = std::move(request);
  job->clientAuthToken = std::move(clientAuthToken);
  job->secret = std::move(secret);
  // Counted here rather than when Init starts, so an end that comes before
  // the Init task runs still waits for it.
  job->initWg_.Add(1);
  return job;
}

// ---- State and error.

void restoreJob::setState(spec::State s) {
  std::lock_guard l(mu_);
  restoreStats_.State = static_cast<uint8_t>(s);
}

void restoreJob::updateJobErrorLocked(const kit::Error& err, const std::string& path) {
  svcerror::SvcErrorCode code = svcerror::GetJobErrorCode(err);
  std::string msg;
  if (code == svcerror::InternalError) {
    code = svcerror::GetFileLevelErrorCode(err);
    msg = err.Text();
  } else {
    msg = svcerror::ErrorText(code) + ":" + err.Text();
  }
  restoreStats_.JobError.JobErrorCode = code;
  restoreStats_.JobError.JobErrorMessage = msg;
  restoreStats_.JobError.ExtraData = std::map<std::string, std::string>{{"path", path}, {"mount_loc", currentMountLoc_}};
}

void restoreJob::updateJobError(const kit::Error& err, const std::string& path) {
  std::lock_guard l(mu_);
  updateJobErrorLocked(err, path);
}

void restoreJob::updateMountLocation(const std::string& restorePath) {
  std::string base;
  {
    std::lock_guard l(mu_);
    base = getBaseDir(restorePath, validBaseDirMap_).baseDir;
    currentOngoingRestorePath_ = join(base, restorePath);
  }
  auto mount = getMountPoint(base);
  if (!mount.ok()) logger->Error({"Error", "Failed to get mount point", "Reason", mount.error()});
  std::lock_guard l(mu_);
  currentMountLoc_ = mount.ok() ? *mount : "";
}

// ---- Operations the routes call.

kit::Error restoreJob::Abort() { return nullptr; }

kit::Error restoreJob::GetStats(spec::RestoreStatsObj* out) {
  std::lock_guard l(mu_);
  if (!restoreStats_.EstimationDone || closed_) {
    *out = restoreStats_;
    return nullptr;
  }
  spec::RestoreStatsUpdate sum;
  for (const auto& job : restoreJob_) {
    auto s = job->GetStats();
    if (!s.ok()) {
      logger->Error({"Error", "Failed to get stats.", "Reason", s.error()});
      *out = restoreStats_;
      return kit::Wrap(s.error(), "failed to get stats from restore");
    }
    sum.NumQNApiNetworkRetries += s->NumQNApiNetworkRetries;
    sum.QNApiNetworkRetryDuration += s->QNApiNetworkRetryDuration;
    sum.NumS3ApiNetworkRetries += s->NumS3ApiNetworkRetries;
    sum.S3ApiNetworkRetryDuration += s->S3ApiNetworkRetryDuration;
    sum.DataTransferred += s->DataTransferred;
    sum.RestoreMissed += s->RestoreMissed;
    sum.ColdBlockRestore += s->ColdBlockRestore;
    sum.RestoredData += s->RestoredData;
    sum.RestoredFile += s->RestoredFile;
    sum.RestoredFolder += s->RestoredFolder;
    sum.DiskRate = std::max(sum.DiskRate, s->DiskRate);
    sum.Bandwidth = std::max(sum.Bandwidth, s->Bandwidth);
    sum.WriteTime += s->WriteTime;
    sum.FolderStatFailed += s->FolderStatFailed;
    sum.FileStatFailed += s->FileStatFailed;
  }
  restoreStats_.Update() = sum;
  restoreStats_.DataRestoredInBytes = sum.RestoredData;
  restoreStats_.FilesRestored = sum.RestoredFile;
  restoreStats_.FilesMissed = sum.RestoreMissed;
  if (mlogger_) {
    auto [perr, ppath] = mlogger_->GetPriorityError();
    if (perr) updateJobErrorLocked(perr, ppath);
  }
  *out = restoreStats_;
  return nullptr;
}

kit::Error restoreJob::EndAndClose(uint8_t state) {
  std::shared_ptr<::spec::RestoreJob> running;
  {
    std::lock_guard l(mu_);
    if (ended_) return nullptr;
    ended_ = true;
    running = running_;
  }
  logger->Info({"message", "Restore end requested", "state", static_cast<uint64_t>(state)});
  // Engine handles must not close under a running restore: stop the job at
  // work and let Init come to its end first.
  if (running) {
    logger->Info({"message", "Ending restore while it runs: aborting the running restore job"});
    running->Abort();
  }
  initWg_.Wait();

  const int8_t engineState = state == static_cast<uint8_t>(spec::State::Completed) ? 4 : 5;
  std::lock_guard l(mu_);
  closed_ = true;
  kit::Error result;
  if (restoreJob_.empty()) {
    logger->Error({"Error", "Restore job is not present"});
    // The estimation's session would stay open otherwise.
    if (estimationJob_) (void)estimationJob_->Close();
  } else {
    std::vector<std::string> failures;
    if (estimationJob_) {
      if (kit::Error e = estimationJob_->Close()) {
        logger->Error({"Error", "Error from estimation restore EndAndClose. Reason: " + e.Text()});
        failures.push_back("failed to end estimation restore job and close process");
      }
    }
    for (size_t i = 0; i + 1 < restoreJob_.size(); ++i) {
      if (kit::Error e = restoreJob_[i]->Close()) {
        logger->Error({"Error", "Error from restore Close. Reason: " + e.Text()});
        failures.push_back("failed to close restore job");
      }
    }
    if (kit::Error e = restoreJob_.back()->EndAndClose(engineState)) {
      logger->Error({"Error", "Error from restore EndAndClose. Reason: " + e.Text()});
      failures.push_back("failed to EndAndClose restore job");
    }
    if (!failures.empty()) {
      std::string text;
      for (size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
      result = kit::Wrap(kit::New(text), "failed to end one or more restore jobs");
    } else if (!jobCheckpointPath_.empty()) {
      // remove_all takes a link away without following it.
      std::error_code ec;
      std::filesystem::remove_all(jobCheckpointPath_, ec);
      if (ec) logger->Error({"Error", "Failed to cleanup checkpoint path", "Reason", ec.message()});
    }
  }
  if (mlogger_) {
    if (kit::Error e = mlogger_->Rotate()) {
      logger->Error({"Error", "Failed in rollover of missed file logger", "Error", e});
    }
  }
  return result;
}

// ---- Init.

void restoreJob::Init() {
  const auto& ts = restoreRequest.TroubleshootParams;
  std::unique_ptr<troubleshoot::Profiler> profiler;
  if (ts.IsProfilingEnabled) {
    profiler = troubleshoot::NewProfiler("restore", logger, ts);
    if (kit::Error err = profiler->Start()) {
      logger->Error({"Error", "Error in starting restore troubleshooting (continuing without profiling)", "Error", err});
    }
  }
  kit::Error err;
  ostrand::panichandler::PanicHandler(logger.get(), [&] { err = doRestore(); });
  if (profiler) (void)profiler->Stop();

  if (!err) {
    setState(spec::State::Completed);
  } else {
    std::lock_guard l(mu_);
    spec::State s = svcerror::CheckIfAborted(err) ? spec::State::Aborted
                    : restoreStarted_             ? spec::State::FailedWhileRestoring
                                                  : spec::State::FailedBeforeRestore;
    restoreStats_.State = static_cast<uint8_t>(s);
    if (kit::Is(err, spec::ErrAllInvalidRestorePathString)) {
      if (mlogger_) {
        auto [perr, ppath] = mlogger_->GetPriorityError();
        if (perr) updateJobErrorLocked(perr, ppath);
      }
    } else {
      updateJobErrorLocked(err, currentOngoingRestorePath_);
    }
  }
  spec::RestoreStatsObj final;
  {
    std::lock_guard l(mu_);
    final = restoreStats_;
  }
  logger->Info({"message", "Restore Init completed", "jobId", jobId, "state", static_cast<uint64_t>(final.State),
                "JobErrorCode", final.JobError.JobErrorCode});
  initWg_.Done();
}

kit::Error restoreJob::doRestore() {
  const auto& rp = restoreRequest.RestoreParams;
  setState(spec::State::Preparing);
  logger->Info({"message", rp.AdminContextRestore ? "Creating FileSystem in admin mode"
                                                  : "Creating FileSystem in user mode"});
  fsys = io::NewRestoreFs(std::make_shared<linuxfs::LinuxFS>(), rp.CustomRestoreUid, rp.CustomRestoreGid, logger);
  auto missed = logger::NewMissedFileLogger(rp.LogFilePath, rp.MissedLogFileName, 1, {});
  {
    std::lock_guard l(mu_);
    mlogger_ = missed;
  }

  auto checked = CheckRestorePaths();
  if (!checked.ok()) {
    logger->Error({"Error", "Failed to check restore paths", "Cause", checked.error()});
    return kit::Wrap(checked.error(), "failed to check restore paths");
  }
  {
    std::lock_guard l(mu_);
    validBaseDirMap_ = checked->baseDirMap;
  }
  validRestorePathOptions_ = checked->options;

  fillParams();

  writeConfig_ = {};
  writeConfig_.BaseDirMap = validBaseDirMap_;
  for (const auto& o : validRestorePathOptions_) writeConfig_.RestorePaths.push_back(o.RestorePath);
  writeConfig_.PreserveUpwardDirectoryPath = rp.PreserveUpwardDirectoryPath;
  writeConfig_.SkipFset = rp.SkipFset;
  writeConfig_.FileRestoreOption = dataio::Overwrite;
  writeConfig_.AttrRestoreOption = 0;

  auto estimationHandler = dataio::NewWriteHandler(fsys, logger, spec::EstimationWriteIOConfig());
  if (!estimationHandler.ok()) {
    logger->Error({"Error", "failed to get write handle", "Cause", estimationHandler.error()});
    return kit::Wrap(estimationHandler.error(), "failed to get write handle");
  }

  if (kit::Error err = makeJobCheckpointFolder()) {
    logger->Error({"Error", "failed to create checkpoint path", "CheckPointPath", jobCheckpointPath_, "Cause", err});
    jobCheckpointPath_.clear();
  }

  vzRestoreParams_.WriteHandler = *estimationHandler;
  vzRestoreParams_.RestorePaths = writeConfig_.RestorePaths;
  vzRestoreParams_.CheckpointPath = jobCheckpointPath_;

  if (kit::Error err = estimate()) {
    logger->Error({"Error", "failed to do estimation", "Cause", err});
    return kit::Wrap(err, "failed to do estimation");
  }

  setState(spec::State::Restoring);
  logger->Info({"message", "Starting restore"});
  if (kit::Error err = sequentialRestore()) return kit::Wrap(err, "failed to do sequential restore");

  auto [perr, ppath] = mlogger_->GetPriorityError();
  if (perr) {
    logger->Info({"message", "Restore done with errors", "error", perr});
  } else {
    logger->Info({"message", "Restore successfully completed"});
  }
  return nullptr;
}

kit::Result<CheckedPaths> restoreJob::CheckRestorePaths() {
  const auto& rp = restoreRequest.RestoreParams;
  CheckedPaths out;
  auto logMissed = [&](const std::string& path, const kit::Error& err) {
    if (mlogger_) (void)mlogger_->Log(path, "", err);
  };
  for (const auto& opt : rp.RestorePathOptions) {
    BaseDir bd = getBaseDir(opt.RestorePath, rp.BaseDirMap);
    if (!bd.found) return kit::New("base dir not found for restore path " + opt.RestorePath);

    std::string setFolder = common::ExtractFirstDir(bd.prefix);
    std::string rel = opt.RestorePath.starts_with(setFolder) ? opt.RestorePath.substr(setFolder.size())
                                                             : opt.RestorePath;

    auto st = fsys->Lstat(bd.baseDir, true);
    if (st.err) {
      int64_t code = svcerror::GetErrorCode(st.err);
      std::string parent = utils::DirPath(bd.baseDir);
      if (!opt.CreateDestPath && code == kNotFound) {
        if (parent == ".") {
          logMissed(bd.baseDir, st.err);
          continue;
        }
        auto pst = fsys->Lstat(parent, true);
        if (svcerror::GetErrorCode(pst.err) == kNotFound || (rp.RestoreToOriginal && !rel.empty())) {
          logMissed(bd.baseDir, pst.err ? pst.err : st.err);
          continue;
        }
      } else if (code == kAccessDenied || code == kNotAccessible) {
        logMissed(bd.baseDir, st.err);
        continue;
      }
    }

    if (rp.RestoreToOriginal && !rel.empty()) {
      std::string parent = utils::DirPath(join(bd.baseDir, rel));
      auto pst = fsys->Lstat(parent, true);
      if (pst.err && svcerror::GetErrorCode(pst.err) == kNotFound && !opt.CreateDestPath) {
        logger->Error({"Error", "Parent path does not exist", "path", parent, "Cause", pst.err});
        logMissed(parent, pst.err);
        continue;
      }
    }
    out.options.push_back(opt);
    out.baseDirMap[bd.prefix] = bd.baseDir;
  }
  if (out.options.empty()) return spec::ErrAllInvalidRestorePathString;
  return out;
}

void restoreJob::fillParams() {
  const auto& r = restoreRequest;
  const auto& rp = r.RestoreParams;
  ::restore::Params& p = vzRestoreParams_;
  p = {};
  if (!rp.ProxyParams.Proxies.empty()) {
    p.Proxy.Proxies = brackwell::backup::convertProxies(rp.ProxyParams);
    logger->Info({"[PROXY]", "Using proxies from restore params", "proxies",
                  brackwell::backup::proxiesLogText(p.Proxy.Proxies)});
    auto auth = proxyutil::NewProxyAuth(secret, clientAuthToken, p.Proxy.Proxies, rp.ProxyParams.ClientAPIServerURL,
                                        jobId, logger);
    p.Proxy.NTLMAuthHandler = auth;
    p.Proxy.KerberosAuthHandler = auth;
  } else {
    logger->Info({"[PROXY]", "No proxies provided in restore params"});
  }
  p.Proxy.AllowWithoutProxy = true;

  p.Host = r.SessionInfo.QuennarAddr;
  p.StorageID = r.SessionInfo.StorageID;
  p.CSetID = r.SessionInfo.CsetID;
  p.RefreshToken = r.SessionInfo.RefreshToken;
  p.SessionID = r.SessionInfo.SessionID;
  p.TenantID = r.SessionInfo.TenantID;

  p.SnapshotID = rp.SnapshotID;
  p.DiffBaseSnapshotID = rp.DiffBaseSnapshotID;
  p.LogFilePath = rp.LogFilePath;
  p.SSLInsecure = rp.SSLInsecure;
  if (rp.SSLInsecure) logger->Warn({"message", "TLS certificate verification is off for this restore (sslInsecure)"});
  if (rp.Efs) {
    logger->Info({"message", "Efs parameters ignored: this platform has no encrypted-file-system database"});
  }
  p.LumarcLogFileNamePrefix = rp.LumarcLogFileNamePrefix;
  p.LumarcMaxSizePerLog = rp.LumarcMaxSizePerLog;
  p.LumarcMaxLogFilesCount = rp.LumarcMaxLogFilesCount;
  p.LogFilter = rp.LogFilter;
  p.UseLocalTimeStamp = rp.UseLocalTimeStamp;
  p.ConnectTimeout = rp.ConnectTimeout;
  p.DataTimeout = rp.DataTimeout;
  p.MetaTimeout = rp.MetaTimeout;
  p.CheckpointAfter = rp.CheckpointAfter;
  p.MemLimit = rp.MemLimit;
  p.BWLimit = rp.BWLimit;
  p.IOThreads = rp.IOThreads;
  p.CPUThreads = rp.CPUThreads;
  p.DataInFlight = rp.DataInFlight;
  p.FileLimit = rp.FileLimit;

  p.JobID = r.JobID;
  p.LumarcLogDir = r.LogDirectory;

  p.BlockingThreads = 50;
  p.IPCChannelCap = 50;
  p.WorkloadType = ::spec::WorkloadEndPoint;
  p.ExcludeQuarantined = true;
  p.SkipAbortOnDiskSpaceFullError = true;

  std::vector<std::string> paths;
  for (const auto& o : validRestorePathOptions_) paths.push_back(o.RestorePath);
  p.RestorePaths = paths;
  p.ProgressLogger = std::make_shared<logger::NoopProgressLog>();
  p.MLogger = mlogger_;
  p.Logger = logger;
  p.Ctx = kit::Context::Background();
}

kit::Error restoreJob::makeJobCheckpointFolder() {
  const std::string& parent = restoreRequest.RestoreParams.CheckpointPath;
  // Without an absolute parent there are no checkpoints: never a folder in
  // the process's working folder.
  if (parent.empty() || parent[0] != '/') {
    jobCheckpointPath_.clear();
    logger->Info({"message", "No checkpoint folder: the checkpoint path is empty or relative", "CheckPointPath",
                  parent});
    return nullptr;
  }
  jobCheckpointPath_ = join(parent, std::to_string(jobId));
  return makePrivateFolders(jobCheckpointPath_);
}

bool restoreJob::wasEnded() {
  std::lock_guard l(mu_);
  return ended_;
}

kit::Result<std::shared_ptr<::spec::RestoreJob>> restoreJob::createEngineJob(bool estimation) {
  if (wasEnded()) return endedError();
  auto job = newShuttleRestoreJob(vzRestoreParams_);
  if (!job.ok()) return job.error();
  std::lock_guard l(mu_);
  if (estimation) {
    estimationJob_ = *job;
  } else {
    restoreJob_.push_back(*job);
    restoreStarted_ = true;
  }
  // Kept in the lists either way, so the end closes it.
  if (ended_) return endedError();
  running_ = *job;
  return *job;
}

void restoreJob::engineJobReturned() {
  std::lock_guard l(mu_);
  running_.reset();
}

kit::Error restoreJob::estimate() {
  auto log = [this](std::string_view level, const std::vector<std::pair<std::string, std::string>>& kv) {
    std::vector<logger::Value> items;
    for (const auto& [k, v] : kv) {
      items.emplace_back(k);
      items.emplace_back(v);
    }
    auto site = logger::Site::current();
    if (level == "error") {
      logger->ErrorAt(site, items);
    } else {
      logger->InfoAt(site, items);
    }
  };
  auto sanitized = utils::SanitizeRestorePaths(log, *vzRestoreParams_.RestorePaths);
  vzRestoreParams_.RestorePaths = sanitized.ok() ? *sanitized : std::vector<std::string>{};
  if (!sanitized.ok()) {
    logger->Error({"Error", "Failed to sanitize restore paths", "Cause", sanitized.error()});
    setState(spec::State::FailedBeforeRestore);
    return kit::Wrap(sanitized.error(), "failed to sanitize restore paths");
  }

  auto job = createEngineJob(true);
  if (!job.ok()) {
    logger->Error({"Error", "failed to create restore job for estimation", "Cause", job.error()});
    setState(spec::State::FailedBeforeRestore);
    return kit::Wrap(job.error(), "failed to create restore job for estimation");
  }
  setState(spec::State::Estimating);
  auto est = (*job)->Estimate(spec::EstimationSizeBucketRange);
  engineJobReturned();
  if (wasEnded()) return kit::Wrap(endedError(), "Failed Estimation at restore");
  if (!est.ok()) return kit::Wrap(est.error(), "Failed Estimation at restore");

  logger->Info({"message", "Estimation done. Stats: " + estimationText(*est)});
  {
    std::lock_guard l(mu_);
    restoreStats_.EstimatedTotalFiles = est->FileCount;
    restoreStats_.EstimatedTotalSizeInBytes = est->Size;
    restoreStats_.EstimationDone = true;
    restoreStats_.State = static_cast<uint8_t>(spec::State::Estimated);
  }
  if (kit::Error err = (*job)->Done()) return kit::Wrap(err, "failed to mark restore as done");
  return nullptr;
}

kit::Error restoreJob::sequentialRestore() {
  const size_t n = validRestorePathOptions_.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& opt = validRestorePathOptions_[i];
    const std::string& rPath = opt.RestorePath;
    updateMountLocation(rPath);

    dataio::WriteConfig wc = writeConfig_;
    wc.RestorePaths = {rPath};
    wc.AttrRestoreOption = opt.AttrRestoreOption;
    auto wh = dataio::NewWriteHandler(fsys, logger, wc);
    if (!wh.ok()) {
      logger->Error({"Error", "failed to get write handle", "Cause", wh.error()});
      return kit::Wrap(wh.error(), fmtPath("failed to get write handle for rPath: ", rPath));
    }

    std::string folder;
    if (!jobCheckpointPath_.empty()) {
      folder = join(jobCheckpointPath_, std::to_string(opt.ID));
      if (kit::Error err = makePrivateFolder(folder)) {
        logger->Error({"Error", "failed to create checkpoint folder for restore path", "restorePath", rPath, "Cause",
                       err});
        return kit::Wrap(err, fmtPath("failed to create checkpoint folder for restore path ", rPath));
      }
    }

    vzRestoreParams_.WriteHandler = *wh;
    vzRestoreParams_.RestorePaths = std::vector<std::string>{rPath};
    vzRestoreParams_.CheckpointPath = folder;
    auto job = createEngineJob(false);
    if (!job.ok()) {
      logger->Error({"Error", "failed to create restore", "Cause", job.error()});
      return kit::Wrap(job.error(), fmtPath("failed to create restore job for restore: rPath: ", rPath));
    }

    kit::Error err = (*job)->StartRestore();
    engineJobReturned();
    // An aborted path may still return success with its items missed.
    if (wasEnded()) {
      if (err) logger->Info({"message", "Restore stopped by the end", "Reason", err});
      err = endedError();
    }
    if (err) {
      logger->Error({"Error", "Failed to restore", "Reason", err});
      return kit::Wrap(err, fmtPath("failed to restore. rPath: ", rPath));
    }

    auto stats = (*job)->GetStats();
    if (!stats.ok()) {
      logger->Error({"Error", "Failed to get restore stats", "Reason", stats.error()});
    } else {
      logger->Info({"message", "Restore stats, path: " + rPath + " stats: " + statsText(*stats)});
    }

    if (i + 1 < n) {
      logger->Info({"message", "Marking restore done", "path", rPath});
      if (kit::Error e = (*job)->Done()) {
        logger->Error({"Error", "Failed to mark restore as done", "Reason", e});
        return kit::Wrap(e, fmtPath("failed to mark restore as done, rPath: ", rPath));
      }
    }
  }
  return nullptr;
}

}  // namespace brackwell::restore
