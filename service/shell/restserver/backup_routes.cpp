// The backup routes: start, statistics, pause, resume, abort, commit,
// bandwidth, end, and the refusal of the Windows-only route.
#include "restserver/backup_routes.h"

#include "backup/job.h"
#include "folderstataggregator/fsa.h"
#include "kit/thread.h"
#include "logger/logger.h"
#include "restore/spec/job.h"
#include "restserver/restserver.h"
#include "security/gcm.h"
#include "svcerror/svcerror.h"

namespace restserver {

NewFolderStatsAggregatorFunc newFolderStatsAggregator = [] { return folderstataggregator::New(); };

namespace {

// Only the job id of a start body, for the refusal of a second start.
struct JobIDOnly {
  uint64_t JobId = 0;
  static constexpr const char* kKitName = "JobIDOnly";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(JobIDOnly, JobId).Json("jobId")); }
};

}  // namespace

kit::Error fetchDecryptQuennarParamsBackup(const std::string& body, const std::string& secret,
                                           brackwell::backup::spec::BackupRequest* out, uint64_t* jobId) {
  *jobId = 0;
  brackwell::backup::spec::DummyBackupRequest wire;
  if (kit::Error err = kit::json::Decode(body, wire)) return kit::Wrap(err, "error parsing backup request");
  *jobId = wire.JobId;
  models::SessionInfo session;
  if (kit::Error err = security::DecryptQuennarParamsGCM(wire.SessionInfo, secret, session)) {
    return kit::Wrap(err, "decryption of quennar params failed");
  }
  proxyutil::ProxyParams proxies;
  if (kit::Error err = security::DecryptProxyParamsGCM2(wire.ProxyParams, secret, proxies)) {
    return kit::Wrap(err, "decryption of proxy params failed");
  }
  *out = brackwell::backup::spec::ToBackupRequest(std::move(wire), std::move(session), std::move(proxies));
  return nullptr;
}

kit::Result<brackwell::backup::spec::CommitStats> fetchCommitStats(const std::string& body) {
  brackwell::backup::spec::CommitStats s;
  if (kit::Error err = kit::json::Decode(body, s)) return kit::Wrap(err, "error parsing commit stats");
  return s;
}

kit::Result<brackwell::backup::spec::BackupEndRequest> fetchBackupEndRequestParams(const std::string& body) {
  brackwell::backup::spec::BackupEndRequest e;
  if (kit::Error err = kit::json::Decode(body, e)) return kit::Wrap(err, "error parsing backup end request params");
  return e;
}

std::shared_ptr<brackwell::backup::spec::BackupJob> RestServer::backupJob() {
  std::lock_guard l(slotsMu_);
  return backupJob_;
}

std::shared_ptr<brackwell::restore::spec::RestoreJob> RestServer::restoreJob() {
  std::lock_guard l(slotsMu_);
  return restoreJob_;
}

void RestServer::setRestoreJob(std::shared_ptr<brackwell::restore::spec::RestoreJob> job) {
  std::lock_guard l(slotsMu_);
  restoreJob_ = std::move(job);
}

std::shared_ptr<folderstataggregator::spec::FolderStatsAggregator> RestServer::folderStatsAggregator() {
  std::lock_guard l(slotsMu_);
  return folderStatsAggregator_;
}

void RestServer::createOrUpdateFolderStatsAggregatorObj() {
  std::lock_guard l(folderStatsAggregatorLock_);
  if (folderStatsAggregator()) return;
  auto agg = newFolderStatsAggregator();
  if (!agg) return;
  std::lock_guard s(slotsMu_);
  folderStatsAggregator_ = std::move(agg);
}

bool RestServer::checkJobRunning(ResponseWriter& w, uint64_t newJobID) {
  if (auto job = backupJob()) {
    auto [id, state] = job->GetState();
    writeServiceError(svcerror::BackupJobAlreadyRunning, w,
                      {"newJobID", newJobID, "existingJobID", id, "existingState", static_cast<uint64_t>(state)});
    return false;
  }
  if (restoreJob()) {
    // The restore job has no id to report.
    writeServiceError(svcerror::RestoreAlreadyInProgress, w, {"newJobID", newJobID, "existingJobID", 0});
    return false;
  }
  return true;
}

void RestServer::doBackup(ResponseWriter& w, const Request& r) {
  std::lock_guard bl(backupLock_);
  JobIDOnly idOnly;
  (void)kit::json::Decode(r.Body, idOnly);
  if (!checkJobRunning(w, idOnly.JobId)) return;

  brackwell::backup::spec::BackupRequest req;
  uint64_t jobId = 0;
  if (kit::Error err = fetchDecryptQuennarParamsBackup(r.Body, secret_, &req, &jobId)) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed, err, w, {"JobID", jobId});
    return;
  }
  createOrUpdateFolderStatsAggregatorObj();

  // The names come from the request: each must stay inside the log folder.
  if (kit::Error err = brackwell::backup::validateLogFileNames(req)) {
    writeWrappedServiceError(svcerror::ParameterValidationFailed, err, w, {"JobID", jobId});
    return;
  }
  const auto& b = req.BackupParams;
  auto jobLog = logger::InitLogger(req.LogDirectory, b.LogFileName, static_cast<int>(b.DataPlaneMaxLogFilesCount),
                                   static_cast<int>(b.DataPlaneMaxSizePerLog), b.LogFilter);
  if (kit::Error err = jobLog->Log({"message", "Backup job log opened", "jobId", jobId})) {
    writeWrappedServiceError(svcerror::ParameterValidationFailed, kit::Wrap(err, "failed to open job log"), w,
                             {"JobID", jobId});
    return;
  }

  brackwell::backup::JobDeps deps;
  deps.logger = jobLog;
  deps.folderStatsAggregator = folderStatsAggregator();
  if (userTaskProcessor_) deps.userTaskChannel = userTaskProcessor_->TaskChan;
  deps.clientAuthToken = clientAuthToken_;
  deps.secret = secret_;
  auto job = brackwell::backup::newBackupJob(std::move(deps), std::move(req));
  if (!job.ok()) {
    writeWrappedServiceError(svcerror::ParameterValidationFailed, job.error(), w, {"JobID", jobId});
    return;
  }
  std::shared_ptr<brackwell::backup::backupJob> started = *job;
  {
    std::lock_guard l(slotsMu_);
    backupJob_ = started;
  }
  if (kit::Error err = kit::Go([started] { started->Init(); }, kit::ThreadOptions::Named("backup-init"))) {
    // No task for the upload: it runs on this one, so commit and end never
    // wait for an upload that was not started.
    logger_->Error({"error", "failed to start backup job task", "Error", err});
    started->Init();
  }
  if (kit::Error err = writeSuccess(w, nullptr)) {
    logger_->Info({"error", "failed to wrire stats", "error", err});
  }
}

void RestServer::getBackupStats(ResponseWriter& w, const Request&) {
  auto job = backupJob();
  if (!job) {
    writeServiceError(svcerror::BackupJobNotRunning, w);
    return;
  }
  brackwell::backup::spec::JobLevelStatsBackup rec;
  if (kit::Error err = job->GetStats(&rec)) {
    if (kit::Is(err, brackwell::backup::spec::ErrNoActiveBackup)) {
      writeServiceError(svcerror::BackupJobNotRunning, w);
    } else {
      writeWrappedServiceError(svcerror::InternalError, err, w);
    }
    return;
  }
  if (kit::Error err = writeSuccess(w, rec)) {
    logger_->Info({"error", "failed to wrire stats", "error", err});
  }
}

void RestServer::doBackupEnd(ResponseWriter& w, const Request& r) {
  auto job = backupJob();
  if (!job) {
    writeServiceError(svcerror::BackupJobNotRunning, w);
    return;
  }
  auto end = fetchBackupEndRequestParams(r.Body);
  if (!end.ok()) {
    writeWrappedServiceError(svcerror::InternalError, end.error(), w);
    return;
  }
  auto list = job->EndAndClose(end->State, dataplaneWG_.get());
  if (!list.ok()) {
    writeWrappedServiceError(svcerror::InternalError, list.error(), w);
    return;
  }
  (void)writeSuccess(w, BackupEndResponse{std::move(*list)});
}

namespace {

template <class F>
void simpleJobRoute(const std::shared_ptr<brackwell::backup::spec::BackupJob>& job, ResponseWriter& w, F&& op) {
  if (!job) {
    writeServiceError(svcerror::BackupJobNotRunning, w);
    return;
  }
  if (kit::Error err = op(*job)) {
    writeWrappedServiceError(svcerror::InternalError, err, w);
    return;
  }
  (void)writeSuccess(w, nullptr);
}

}  // namespace

void RestServer::doBackupPause(ResponseWriter& w, const Request&) {
  simpleJobRoute(backupJob(), w, [](auto& j) { return j.Pause(); });
}

void RestServer::doBackupResume(ResponseWriter& w, const Request&) {
  simpleJobRoute(backupJob(), w, [](auto& j) { return j.Resume(); });
}

void RestServer::doBackupAbort(ResponseWriter& w, const Request&) {
  simpleJobRoute(backupJob(), w, [](auto& j) { return j.Abort(); });
}

void RestServer::doBackupCommit(ResponseWriter& w, const Request& r) {
  simpleJobRoute(backupJob(), w, [&](auto& j) -> kit::Error {
    auto stats = fetchCommitStats(r.Body);
    if (!stats.ok()) return stats.error();
    return j.Commit(*stats);
  });
}

void RestServer::RefreshBandwidthLimit(ResponseWriter& w, const Request& r) {
  simpleJobRoute(backupJob(), w, [&](auto& j) -> kit::Error {
    brackwell::backup::spec::NetworkBandwidthParams p;
    if (kit::Error err = kit::json::Decode(r.Body, p)) return err;
    j.RefreshBandwidthLimit(p);
    return nullptr;
  });
}

void RestServer::updateWindowsSystemStateCopyStatus(ResponseWriter& w, const Request&) {
  writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed,
                           kit::New("wrong OS architecture for win-system copy update"), w);
}

}  // namespace restserver
