#include "restore/restore.h"

#include <cstdlib>

#include "errors/errors.h"
#include "lumarc/read.h"
#include "types/utils.h"
#include "utils/utils.h"

namespace restore {

NewReadFunc NewRead = [](const lumarc::ReadParams& p) -> kit::Result<std::shared_ptr<lumarc::ReadOp>> {
  auto r = lumarc::NewRead(p);
  if (!r.ok()) return r.error();
  return std::shared_ptr<lumarc::ReadOp>(*r);
};

namespace {

constexpr int8_t kSessionFailed = 5;

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(kit::Now().time_since_epoch()).count();
}

// What construction opened so far; released unless the job is handed out.
struct opened {
  std::shared_ptr<lumarc::ReadOp> rd;
  std::shared_ptr<lumarc::RestoreOp> rst;
  std::shared_ptr<logger::Logger> log;
  bool handedOut = false;

  ~opened() {
    if (handedOut) return;
    if (rst) {
      if (kit::Error e = rst->Close(); e && log) {
        log->Error({"message", "Failed to close restore after a failed job start", "Error", e});
      }
    }
    if (rd) {
      if (kit::Error e = rd->End(kSessionFailed); e && log) {
        log->Error({"message", "Failed to end data pipeline read after a failed job start", "Error", e});
      }
      rd->Close();
    }
  }
};

}  // namespace

kit::Result<std::shared_ptr<spec::FileSyncerBL>> newCheckpointSyncer(const Params& p) {
  const char* v = std::getenv("VZ_CLOUD_VENDOR");
  std::string vendor = v ? v : "";
  if (vendor.empty()) return kit::New("env var VZ_CLOUD_VENDOR is not set");
  if (vendor == "azure") {
    auto c = utils::GetAzureConfigForCheckpoint(p.Logger, p.StorageID, p.CSetID);
    if (!c.ok()) return kit::Wrap(c.error(), "failed to get azure checkpoint config");
    return cloudstorage::NewAzureFileSyncerBL(&*c);
  }
  if (vendor == "aws") {
    auto c = utils::GetAWSConfigForCheckpoint(p.Logger, p.StorageID, p.CSetID);
    if (!c.ok()) return kit::Wrap(c.error(), "failed to get aws checkpoint config");
    return cloudstorage::NewAWSFileSyncerBL(&*c);
  }
  return kit::New("unsupported cloud vendor: " + vendor);
}

kit::Result<std::shared_ptr<spec::RestoreJob>> NewRestoreJob(Params& p) {
  setDefaultParams(p);
  if (kit::Error e = validateParams(p)) return errors::New(e, true);
  printRestoreParams(p);

  auto job = std::make_shared<restoreJob>();
  if (p.ParentLookupScope != spec::NoParentLookup) {
    job->itemInfoCache.emplace();
    job->itemInfoCache->sortedParentPaths =
        utils::GetParentPathList(*p.RestorePaths, p.ParentLookupScope == spec::ImmediateParent);
  }
  int8_t mode = checkpointMode(p);
  if (p.CheckpointTarget == spec::CloudCheckpoint && mode != kCheckpointNone) {
    auto s = newCheckpointSyncer(p);
    if (!s.ok()) return kit::Wrap(s.error(), "failed to initialize checkpoint syncer");
    job->checkpointSyncer = *s;
    job->checkpointSyncDuration = std::chrono::minutes(p.CheckpointSyncDuration);
  }

  job->fileWriterWorkerCount = p.FileWriterWorkerCount;
  job->writeHandler = p.WriteHandler;
  job->restorePaths = *p.RestorePaths;
  job->progressLogger = p.ProgressLogger;
  job->mLogger = p.MLogger;
  job->logger = p.Logger;
  job->ctx = *p.Ctx;
  job->skipAbortOnDiskSpaceFullError = p.SkipAbortOnDiskSpaceFullError;
  job->blkSize1MFlushThreshold = p.BlkSize1MFlushThreshold;
  job->blkSize4MFlushThreshold = p.BlkSize4MFlushThreshold;
  job->isDifferentialRestore = !p.DiffBaseSnapshotID.empty();
  job->restoreParentPathStatAttrs = p.RestoreParentPathStatAttrs;
  job->parentLookupScope = p.ParentLookupScope;
  job->attrApplicationStage = p.AttrApplicationStage;
  job->ordering = p.Ordering;
  job->fileWriterConfigHandler = p.FileWriterConfigHandler;
  job->checkpointDir = p.CheckpointPath;
  job->attrRestoreOption = p.AttrRestoreOption;

  opened o;
  o.log = p.Logger;
  auto rd = NewRead(getLumarcParams(p));
  if (!rd.ok()) {
    p.Logger->Error({"message", "Failed to init data pipeline", "Error", rd.error()});
    return errors::TranslateLuErr(rd.error());
  }
  o.rd = *rd;
  auto rst = o.rd->InitRestore(getLumarcRestoreParams(p));
  if (!rst.ok()) {
    p.Logger->Error({"message", "Failed to init restore", "Error", rst.error()});
    return errors::TranslateLuErr(rst.error());
  }
  o.rst = std::move(*rst);
  auto cached = o.rd->InitCache(getLumarcCacheParams());
  if (!cached.ok()) {
    p.Logger->Error({"message", "Failed to init read cache", "Error", cached.error()});
    return errors::TranslateLuErr(cached.error());
  }
  {
    std::lock_guard l(job->handlesMu_);
    job->luRead_ = o.rd;
    job->rst_ = o.rst;
    job->luCachedRd_ = std::move(*cached);
  }
  o.handedOut = true;
  return std::shared_ptr<spec::RestoreJob>(job);
}

restoreJob::~restoreJob() = default;

std::shared_ptr<lumarc::ReadOp> restoreJob::readOp() {
  std::lock_guard l(handlesMu_);
  return luRead_;
}

std::shared_ptr<lumarc::RestoreOp> restoreJob::restoreOp() {
  std::lock_guard l(handlesMu_);
  return rst_;
}

void restoreJob::takeHandles(std::shared_ptr<lumarc::RestoreOp>& rst, std::shared_ptr<lumarc::CachedReadOp>& cached,
                             std::shared_ptr<lumarc::ReadOp>& rd) {
  std::lock_guard l(handlesMu_);
  rst = std::move(rst_);
  cached = std::move(luCachedRd_);
  rd = std::move(luRead_);
  rst_ = nullptr;
  luCachedRd_ = nullptr;
  luRead_ = nullptr;
}

void restoreJob::Abort() {
  once.Do([this] {
    logger->Info({"message", "Aborting data pipeline"});
    if (auto rst = restoreOp()) rst->Abort();
    logger->Info({"message", "Aborting ostrand", "Trace", logger::CallStack(1)});
    abortCh.Close();
  });
}

kit::Error restoreJob::Done() {
  doneOnce.Do([this] {
    logger->Info({"message", "Calling Done on restore instance"});
    if (auto rd = readOp()) rd->Done();
  });
  return nullptr;
}

kit::Error restoreJob::Close() {
  endAndCloseOnce.Do([this] {
    logger->Info({"message", "Closing restore instance"});
    std::shared_ptr<lumarc::RestoreOp> rst;
    std::shared_ptr<lumarc::CachedReadOp> cached;
    std::shared_ptr<lumarc::ReadOp> rd;
    takeHandles(rst, cached, rd);
    if (rst) {
      if (kit::Error e = rst->Close()) logger->Debug({"message", "failed to do restore close", "Error", e});
    }
    if (cached) (void)cached->Close();
    if (rd) rd->Close();
  });
  return nullptr;
}

kit::Error restoreJob::EndAndClose(int8_t state) {
  endAndCloseOnce.Do([this, state] {
    logger->Info({"message", "Closing restore instance and ending the session"});
    std::shared_ptr<lumarc::RestoreOp> rst;
    std::shared_ptr<lumarc::CachedReadOp> cached;
    std::shared_ptr<lumarc::ReadOp> rd;
    takeHandles(rst, cached, rd);
    if (rst) {
      if (kit::Error e = rst->Close()) logger->Debug({"message", "failed to do restore close", "Error", e});
    }
    if (cached) (void)cached->Close();
    if (rd) {
      if (kit::Error e = rd->End(state)) logger->Debug({"message", "Failed to end data pipeline read", "Error", e});
      rd->Close();
    }
  });
  return nullptr;
}

kit::Result<spec::EstimationStats> restoreJob::Estimate(const std::vector<uint64_t>& keys) {
  auto rst = restoreOp();
  if (!rst) return kit::New("data pipeline restore instance is nil");
  auto est = rst->Estimate(restorePaths, keys);
  if (!est.ok()) return errors::TranslateLuErr(est.error());
  spec::EstimationStats out;
  out.Size = est->Size;
  out.FileCount = est->FileCount;
  out.FolderCount = est->FolderCount;
  const auto& dist = est->FileDistribution;
  if (!dist.empty() && dist[0].KeyRange == 0) return kit::New("estimation distribution cannot have range key as 0");
  uint64_t prev = 0;
  for (const auto& d : dist) {
    out.SizeBuckets.push_back({prev, d.KeyRange, d.FileCountStat, d.FileSizeStat});
    prev = d.KeyRange;
  }
  {
    std::lock_guard l(estimateMu_);
    estimate_ = out;
  }
  return out;
}

kit::Result<spec::RestoreStats> restoreJob::GetStats() {
  int64_t now = unixSeconds();
  auto rd = readOp();
  if (!rd) return kit::New("data pipeline read object can't be nil");
  lumarc::ReadStats es = rd->GetStats();
  spec::RestoreStats s;
  {
    std::lock_guard l(estimateMu_);
    s.EstimationStats = estimate_;
  }
  s.NumQNApiNetworkRetries = es.NumQNApiNetworkRetries;
  s.QNApiNetworkRetryDuration = es.QNApiNetworkRetryDuration;
  s.NumS3ApiNetworkRetries = es.NumS3ApiNetworkRetries;
  s.S3ApiNetworkRetryDuration = es.S3ApiNetworkRetryDuration;
  s.DataTransferred = es.DataTransferred;
  s.DataTransferredKW = es.DataTransferredKW;
  s.RestoreMissed = stats.RestoreMissed.load();
  s.ColdBlockRestore = stats.ColdBlockRestore.load();
  s.RestoredData = stats.RestoredData.load();
  s.RestoredFile = stats.RestoredFile.load();
  s.RestoredFolder = stats.RestoredFolder.load();
  s.WriteTime = stats.WriteTime.load();
  s.LookupTime = stats.LookupTime.load();
  s.FolderStatFailed = stats.FolderStatFailed.load();
  s.FileStatFailed = stats.FileStatFailed.load();
  s.FileFailedCacheError = stats.FileFailedCacheError.load();
  int64_t writeSecs = s.WriteTime / 1000000000;
  s.DiskRate = s.RestoredData / static_cast<uint64_t>(writeSecs < 1 ? 1 : writeSecs);
  int64_t elapsed = now - startTime.load();
  s.Bandwidth = s.DataTransferred / static_cast<uint64_t>(elapsed < 1 ? 1 : elapsed);
  return s;
}

kit::Result<std::string> restoreJob::GetTarnholdState() { return kit::New("not supported by a restore job"); }

kit::Result<std::string> restoreJob::GetMetadata(const std::string&, const std::string&) {
  return kit::New("not supported by a restore job");
}

void restoreJob::setRestoreJobErr(const kit::Error& err) {
  const errors::Error* je = errors::AsJobError(err);
  if (!je || !je->IsAbortable()) return;
  std::lock_guard l(errMu_);
  if (err_) return;
  logger->Info({"message", "Setting error to restoreJob", "Error", err});
  err_ = err;
}

void restoreJob::setJobLevelErrorAndAbortPipeline(const kit::Error& err) {
  const errors::Error* je = errors::AsJobError(err);
  if (!je || !je->IsAbortable()) return;
  logger->Error({"message", "Setting job level error and aborting data pipeline", "Error", err});
  setRestoreJobErr(err);
  if (auto rst = restoreOp()) rst->Abort();
}

kit::Error restoreJob::jobErr() {
  std::lock_guard l(errMu_);
  return err_;
}

}  // namespace restore
