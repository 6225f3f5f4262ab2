// The parts of a backup job that the statistics read, owned by a test, with
// a scripted data-mover job, a real missed-file log and a capturing logger.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/stats.h"
#include "svctest/capturing_logger.h"
#include "svctest/scripted_backup_job.h"

namespace brackwell::backup::testjob {

// Extension statistics handed out at commit; operations recorded.
class RecordingSyncer : public file_extension_stats::FileExtensionStatsSyncer {
 public:
  std::map<std::string, file_extension_stats::spec::ExtensionStats> commit;
  void CollectOperations(const file_extension_stats::spec::FileSyncOperation& op) override {
    std::lock_guard l(mu);
    ops.push_back(op);
  }
  void EndAndClose() override {}
  std::map<std::string, file_extension_stats::spec::ExtensionStats> GetFileExtensionStatsForCommit() override {
    return commit;
  }
  void SyncFileExtensionStats() override {}
  std::vector<file_extension_stats::spec::FileSyncOperation> Ops() {
    std::lock_guard l(mu);
    return ops;
  }

 private:
  std::mutex mu;
  std::vector<file_extension_stats::spec::FileSyncOperation> ops;
};

struct Parts {
  std::mutex lock;
  spec::DataPlaneStats dataPlaneStats;
  spec::JobLevelStatsBackup last;
  std::map<const ::spec::Fset*, bool> retryStateMap;
  bool syncDoneStatUpdated = false;
  SystemState sysState;
  kit::Slice<spec::JournalStates> journalStates;
  std::shared_ptr<svctest::ScriptedBackupJob> job;
  std::shared_ptr<::spec::Fset> current;
  FsetMap fsets;
  std::shared_ptr<logger::MissedFile> missed;
  std::shared_ptr<fileSyncInfo> sync;
  std::shared_ptr<file_extension_stats::FileExtensionStatsSyncer> syncer;
  spec::BackupRequest request;
  std::shared_ptr<svctest::CapturingLogger> log = std::make_shared<svctest::CapturingLogger>();

  JobView View() {
    JobView v;
    v.lock = &lock;
    v.dataPlaneStats = &dataPlaneStats;
    v.jobLevelStatsBackup = &last;
    v.retryStateMap = &retryStateMap;
    v.syncDoneStatUpdated = &syncDoneStatUpdated;
    v.sysState = &sysState;
    v.cachedJournalStates = &journalStates;
    v.backupJob = job;
    v.currentFsetObj = current;
    v.destPathShuttleFsetMap = fsets;
    v.missedFileLogger = missed;
    v.fileSyncLogger = sync;
    v.fesSyncer = syncer;
    v.backupRequest = &request;
    v.logger = log;
    return v;
  }
};

}  // namespace brackwell::backup::testjob
