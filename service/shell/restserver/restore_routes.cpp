// The restore routes: start, statistics and end.
#include "restserver/restore_routes.h"

#include "kit/thread.h"
#include "logger/logger.h"
#include "restore/job.h"
#include "restore/spec/job.h"
#include "restserver/restserver.h"
#include "security/gcm.h"
#include "svcerror/svcerror.h"

namespace restserver {

namespace {

// Only the job id of a start body, for the refusal while a restore runs.
struct RestoreJobIDOnly {
  uint64_t JobID = 0;
  static constexpr const char* kKitName = "RestoreJobIDOnly";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(RestoreJobIDOnly, JobID).Json("jobId")); }
};

}  // namespace

kit::Error fetchDecryptQuennarParamsRestore(const std::string& body, const std::string& secret,
                                            brackwell::restore::spec::RestoreRequest* out) {
  brackwell::restore::spec::DummyRestoreRequest wire;
  if (kit::Error err = kit::json::Decode(body, wire)) return kit::Wrap(err, "failed to read request");
  models::SessionInfo session;
  if (kit::Error err = security::DecryptQuennarParamsGCM(wire.SessionInfo, secret, session)) {
    return kit::Wrap(err, "failed to decrypt quennar params");
  }
  proxyutil::ProxyParams proxies;
  if (kit::Error err = security::DecryptProxyParamsGCM2(wire.ProxyParams, secret, proxies)) {
    return kit::Wrap(err, "decryption of proxy params failed");
  }
  *out = brackwell::restore::spec::ToRestoreRequest(std::move(wire), std::move(session), std::move(proxies));
  return nullptr;
}

kit::Result<brackwell::restore::spec::RestoreEndRequest> fetchRestoreEndRequestParams(const std::string& body) {
  brackwell::restore::spec::RestoreEndRequest e;
  // The backup route's text, as the client knows it.
  if (kit::Error err = kit::json::Decode(body, e)) return kit::Wrap(err, "error parsing backup end request params");
  return e;
}

void RestServer::doRestore(ResponseWriter& w, const Request& r) {
  // One start at a time: the check of a running Init and the slot change
  // must not interleave with another start.
  std::lock_guard rl(restoreLock_);
  if (restoreInitRunning_ && restoreInitRunning_->load()) {
    // Two restores at once could write the same targets.
    RestoreJobIDOnly idOnly;
    (void)kit::json::Decode(r.Body, idOnly);
    writeServiceError(svcerror::RestoreAlreadyInProgress, w, {"newJobID", idOnly.JobID, "existingJobID", 0});
    return;
  }

  brackwell::restore::spec::RestoreRequest req;
  if (kit::Error err = fetchDecryptQuennarParamsRestore(r.Body, secret_, &req)) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed, err, w);
    return;
  }
  const uint64_t jobId = req.JobID;
  // The names come from the request: the log must stay inside its folder.
  if (kit::Error err = brackwell::restore::spec::ValidateJobLogLocation(req)) {
    writeWrappedServiceError(svcerror::ParameterValidationFailed,
                             kit::Wrap(kit::Wrap(err, "invalid restore request"), "failed to validate restore params"),
                             w, {"JobID", jobId});
    return;
  }
  const auto& p = req.RestoreParams;
  auto jobLog = logger::InitLogger(req.LogDirectory, p.LogFileName, static_cast<int>(p.DataPlaneMaxLogFilesCount),
                                   static_cast<int>(p.DataPlaneMaxSizePerLog), p.LogFilter);
  if (kit::Error err = jobLog->Log({"message", "Restore job log opened", "jobId", jobId})) {
    writeWrappedServiceError(svcerror::ParameterValidationFailed, kit::Wrap(err, "failed to open job log"), w,
                             {"JobID", jobId});
    return;
  }

  auto job = brackwell::restore::newRestore(jobLog, clientAuthToken_, secret_, std::move(req));
  if (!job.ok()) {
    writeWrappedServiceError(svcerror::ParameterValidationFailed, job.error(), w, {"JobID", jobId});
    return;
  }

  // An earlier job the client never ended is ended with its final state, so
  // its engine sessions close; ending an ended job does nothing.
  if (auto old = restoreJob()) {
    brackwell::restore::spec::RestoreStatsObj last;
    (void)old->GetStats(&last);
    if (kit::Error err = old->EndAndClose(last.State)) {
      logger_->Error({"error", "failed to end the replaced restore job", "Error", err});
    }
  }
  std::shared_ptr<brackwell::restore::restoreJob> started = *job;
  auto running = std::make_shared<std::atomic<bool>>(true);
  restoreInitRunning_ = running;
  setRestoreJob(started);
  auto init = [started, running] {
    started->Init();
    running->store(false);
  };
  if (kit::Error err = kit::Go(init, kit::ThreadOptions::Named("restore-init"))) {
    logger_->Error({"error", "failed to start restore job task", "Error", err});
    init();
  }
  (void)writeSuccess(w, nullptr);
}

void RestServer::getRestoreStats(ResponseWriter& w, const Request&) {
  auto job = restoreJob();
  if (!job) {
    writeServiceError(svcerror::RestoreJobNotRunning, w);
    return;
  }
  brackwell::restore::spec::RestoreStatsObj rec;
  if (kit::Error err = job->GetStats(&rec)) {
    writeWrappedServiceError(svcerror::InternalError, err, w);
    return;
  }
  if (kit::Error err = writeSuccess(w, rec)) {
    logger_->Info({"error", "failed to wrire stats", "error", err});
  }
}

void RestServer::doRestoreEnd(ResponseWriter& w, const Request& r) {
  auto job = restoreJob();
  if (!job) {
    writeServiceError(svcerror::RestoreJobNotRunning, w);
    return;
  }
  auto end = fetchRestoreEndRequestParams(r.Body);
  if (!end.ok()) {
    writeWrappedServiceError(svcerror::InternalError, end.error(), w);
    return;
  }
  if (kit::Error err = job->EndAndClose(end->State)) {
    writeWrappedServiceError(svcerror::InternalError, err, w);
    return;
  }
  (void)writeSuccess(w, nullptr);
}

}  // namespace restserver
