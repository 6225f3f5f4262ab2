// The restore run: the engine restore of the job's paths, the tree below the
// pre-root with the parent folders prepared before it and finished after it,
// and the cloud copy of the checkpoint file while it runs.
#include <functional>
#include <utility>

#include "errors/errors.h"
#include "logger/panichandler.h"
#include "restore/file.h"
#include "restore/folder.h"
#include "restore/restore.h"
#include "types/utils.h"

namespace restore {

namespace {

// Runs its step when the scope ends; steps declared later run first.
class exitStep {
 public:
  exitStep() = default;
  exitStep(const exitStep&) = delete;
  exitStep& operator=(const exitStep&) = delete;
  ~exitStep() {
    if (fn_) fn_();
  }
  void set(std::function<void()> fn) { fn_ = std::move(fn); }

 private:
  std::function<void()> fn_;
};

constexpr std::chrono::minutes kDefaultSyncPeriod{15};

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(kit::Now().time_since_epoch()).count();
}

}  // namespace

std::vector<std::string> excludedAttrNames(types::AttrRestoreOption opt) {
  std::vector<std::string> out;
  if (opt & 1) {
    out.emplace_back("e");
    out.emplace_back("f");
  }
  if (opt & 2) out.emplace_back("j");
  if (opt & 4) out.emplace_back("b");
  return out;
}

kit::Error restoreJob::StartRestore() {
  kit::Error result;
  // The crash guard is the last exit step: every other one runs inside it.
  ostrand::panichandler::PanicHandler(logger.get(), [&] {
    auto rst = restoreOp();
    if (!rst) {
      result = kit::New("data pipeline restore object can't be nil");
      return;
    }

    std::string ckptName;
    exitStep deleteCopy;
    if (checkpointSyncer) {
      ckptName = rst->GetCheckpointFileName();
      if (ckptName.empty()) {
        result = kit::New("checkpoint file name is empty");
        return;
      }
      if (kit::Error e = checkpointSyncer->Get(ckptName, checkpointDir)) {
        result = kit::Wrap(e, "failed to get checkpoint");
        return;
      }
      // The local file stays for a resume on this machine; the cloud copy only
      // serves while the run lasts.
      deleteCopy.set([this, ckptName] {
        if (kit::Error e = checkpointSyncer->Delete(ckptName)) {
          logger->Error({"message", "Error while deleting checkpoint", "Error", e});
        }
      });
    }

    lumarc::StartRestoreParams sp;
    sp.Paths = restorePaths;
    sp.IncludeAttrs = {"*"};
    sp.ExcludeAttrs = excludedAttrNames(attrRestoreOption);
    auto root = rst->Start(sp);
    if (!root.ok()) {
      logger->Error({"message", "Failed to start restore", "Error", root.error()});
      result = errors::TranslateLuErr(root.error());
      return;
    }
    preroot = std::move(*root);
    runningFiles = std::make_shared<fileBound>(kRunningFiles);
    startTime = unixSeconds();
    progressLogger->Log("Data download started");

    exitStep stopSync;
    if (checkpointSyncer) {
      auto [stop, err] = startCheckpointSync(ckptName);
      if (err) {
        result = kit::Wrap(err, "failed to start checkpoint sync");
        return;
      }
      stopSync.set(std::move(stop));
    }

    kit::Error runErr;
    exitStep markRoot;
    markRoot.set([this, &runErr] {
      if (kit::Error e = preroot->Done(static_cast<bool>(runErr))) {
        logger->Error({"message", "Error in Done for preroot", "Error", e});
      }
    });

    runErr = processPreRoot();
    progressLogger->Log("Data download completed");
    if (kit::Error je = jobErr()) runErr = je;
    if (runErr) {
      result = runErr;
      return;
    }
    if (restoreParentPathStatAttrs) restoreStatsAndAttrsForUpwardDirs();
    result = jobErr();
  });
  return result;
}

kit::Error restoreJob::processPreRoot() {
  exitStep finishParents;
  finishParents.set([this] { processParentsPostDataRestore(); });
  if (kit::Error e = processParentsPreDataRestore()) {
    logger->Error({"message", "Error while processing parents pre data restore", "Error", e});
    if (auto rst = restoreOp()) rst->Abort();
    auto root = std::make_shared<folder>(shared_from_this(), preroot.get());
    if (kit::Error de = root->restoreFolder(true, {}, std::nullopt, {}, true)) {
      logger->Error({"message", "Error while restoring preroot", "Error", de});
    }
    return e;
  }
  logger->Info({"message", "Starting preroot data restore", "Count", restorePaths.size()});
  auto root = std::make_shared<folder>(shared_from_this(), preroot.get());
  return root->restoreFolder(false, {}, std::nullopt, {}, true);
}

std::pair<std::function<void()>, kit::Error> restoreJob::startCheckpointSync(const std::string& name) {
  kit::Chan<bool> stop(0);
  std::string local = utils::CleanPath(checkpointDir + "/" + name);
  kit::Duration period = checkpointSyncDuration.count() > 0 ? kit::Duration(checkpointSyncDuration)
                                                            : kit::Duration(kDefaultSyncPeriod);
  // The task keeps the job alive; the stop function waits for it, so no
  // upload runs once the run has returned.
  auto self = shared_from_this();
  auto t = kit::Thread::Start(
      [self, local, name, period, stop] {
        ostrand::panichandler::PanicHandler(self->logger.get(),
                                            [&] { self->syncCheckpoint(local, name, period, stop); });
      },
      kit::ThreadOptions::Named("rst-ckpt-sync"));
  if (!t.ok()) return {[] {}, t.error()};
  auto task = std::make_shared<kit::Thread>(std::move(*t));
  return {[stop, task]() mutable {
            stop.Close();
            task->Join();
          },
          nullptr};
}

void restoreJob::syncCheckpoint(const std::string& local, const std::string& name, kit::Duration period,
                                kit::Chan<bool> stop) {
  kit::Ticker ticker(period);
  for (;;) {
    kit::RecvCase<kit::Time> tick(ticker.C());
    kit::RecvCase<bool> stopped(stop);
    kit::RecvCase<bool> aborted(abortCh);
    switch (kit::Select(tick, stopped, aborted)) {
      case 0:
        if (kit::Error e = checkpointSyncer->Sync(local, name)) {
          logger->Error({"message", "Failed to sync checkpoint", "localCheckpointPath", local, "Error", e});
        }
        break;
      case 1:
        logger->Info({"message", "Stopping checkpoint sync"});
        ticker.Stop();
        return;
      default:
        logger->Info({"message", "Aborting checkpoint sync"});
        ticker.Stop();
        return;
    }
  }
}

}  // namespace restore
