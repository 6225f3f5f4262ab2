// The backup job front-end: one decrypted start request becomes a running
// backup. The job builds each set's file system, filter, change journal, MIME
// detector and read handle, drives the data-mover job set by set, and answers
// pause, resume, abort, statistics, commit and end from other tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup.h"  // the data-mover job's parameter record
#include "backup/filesyncinfo.h"
#include "backup/spec/spec.h"
#include "backup/stats.h"
#include "backup_stats/file_extension_stats.h"
#include "common/common.h"
#include "dataplanewg/dataplanewg.h"
#include "folderstataggregator/spec.h"
#include "kit/chan.h"
#include "kit/result.h"
#include "kit/slice.h"
#include "kit/sync.h"
#include "logger/logger.h"
#include "logger/missed_file.h"
#include "mime/magicmime.h"
#include "pauser/pauser.h"
#include "spec/job.h"
#include "usertaskprocessor/usertaskprocessor.h"

namespace brackwell::backup {

namespace spec {

using AggregationList = kit::Slice<FsetsOngoingAggregationObj>;

// The job the REST routes hold and steer.
class BackupJob {
 public:
  virtual ~BackupJob() = default;
  virtual kit::Error Abort() = 0;
  virtual kit::Error Commit(const CommitStats& stats) = 0;
  // The list of sets whose folder statistics were started; nil when none
  // were asked for (written as null), empty for jobs that never ask.
  virtual kit::Result<AggregationList> EndAndClose(uint8_t state, utils::DataplaneWG* wg) = 0;
  virtual std::pair<uint64_t, State> GetState() = 0;
  virtual kit::Error GetStats(JobLevelStatsBackup* out) = 0;
  virtual void Init() = 0;
  virtual kit::Error Pause() = 0;
  virtual void RefreshBandwidthLimit(const NetworkBandwidthParams& p) = 0;
  virtual kit::Error Resume() = 0;
};

}  // namespace spec

// Creates the data-mover job; tests put a scripted job in its place.
using NewShuttleBackupJobFunc = std::function<kit::Result<std::shared_ptr<::spec::BackupJob>>(::backup::Params&)>;
extern NewShuttleBackupJobFunc newShuttleBackupJob;

// Every job's own copy of the service parts it needs.
struct JobDeps {
  std::shared_ptr<logger::Logger> logger;  // the job log
  std::shared_ptr<folderstataggregator::spec::FolderStatsAggregator> folderStatsAggregator;  // or none
  kit::Chan<tasks::TaskChannel> userTaskChannel;
  std::string clientAuthToken;
  std::string secret;
};

// "http", "socks4" or "socks5" for a client's proxy type; letter case does
// not matter, and any other text is an HTTP proxy.
std::string proxyTypeOf(const std::string& clientType);
std::vector<types::ProxyInfo> convertProxies(const proxyutil::ProxyParams& p);
// The proxies as a log shows them: fields named, passwords "<Secret>".
std::string proxiesLogText(const std::vector<types::ProxyInfo>& proxies);
// The engine-session record in declaration order, for the filtered log line.
std::vector<common::FieldText> backupParamsFields(const ::backup::Params& p);
// True when a name the request gives is one file name inside a folder.
bool oneFileName(const std::string& name);
// The request's file names (job log, missed-file log, engine log prefix)
// each name one file inside the log folder.
kit::Error validateLogFileNames(const spec::BackupRequest& r);

class backupJob : public spec::BackupJob, public std::enable_shared_from_this<backupJob> {
 public:
  kit::Error Abort() override;
  kit::Error Commit(const spec::CommitStats& stats) override;
  kit::Result<spec::AggregationList> EndAndClose(uint8_t state, utils::DataplaneWG* wg) override;
  std::pair<uint64_t, spec::State> GetState() override;
  kit::Error GetStats(spec::JobLevelStatsBackup* out) override;
  void Init() override;
  kit::Error Pause() override;
  void RefreshBandwidthLimit(const spec::NetworkBandwidthParams& p) override;
  kit::Error Resume() override;

  // The upload phase without the journal collection, profiler and final state.
  kit::Error doBackup();
  // Gated changes wait in the pause gate while the job is paused.
  void updateBackupState(spec::State s, bool force);
  void updateJobError(const kit::Error& err);
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }

  // Set by newBackupJob.
  JobDeps deps;
  spec::BackupRequest backupRequest;
  uint64_t jobId = 0;
  std::string jobType;

 private:
  friend kit::Result<std::shared_ptr<backupJob>> newBackupJob(JobDeps deps, spec::BackupRequest request);

  JobView view();
  ::backup::Params getBackupParams();
  kit::Result<std::map<std::string, ::spec::FsetParams>> getDestPathFsetParamsMap();
  bool checkFsetPathIsAccessible(metaio::MetaIOHandler& meta, const types::Fset& fset);
  void updateBackupStatus();
  kit::Error handleSystemStateFset();
  void initFileExtensionStatsSyncer(file_extension_stats::StorePtr store);
  void startFileExtensionStatsRebuild(utils::DataplaneWG* wg);
  spec::AggregationList initiateFolderStatsAggregation();
  std::vector<std::string> networkPathsToExclude() const;
  void cleanup();

  std::shared_ptr<logger::MissedFile> missedFileLogger_;
  std::shared_ptr<magicmime::types::MagicMimePool> magicMimePool_;
  std::map<std::string, std::shared_ptr<types::MimeDetector>> fsetObjMap_;
  std::map<const ::spec::Fset*, bool> retryStateMap_;  // under lock_
  std::shared_ptr<fileSyncInfo> fileSyncLogger_;

  bool isPaused_ = false;                             // under pauseLock_
  spec::State stateBeforePause_ = spec::State::Unknown;  // under pauseLock_
  std::atomic<bool> aborted_{false};
  kit::Once once_;
  std::mutex pauseLock_;
  std::mutex lock_;
  std::shared_ptr<pauser::pauser> pauseController_;

  // The data-mover job: written under pauseLock_ and lock_, read under either.
  std::shared_ptr<::spec::BackupJob> backupJob_;
  spec::DataPlaneStats dataPlaneStats_;         // under lock_
  std::shared_ptr<::spec::Fset> currentFsetObj_;  // under lock_
  spec::JobLevelStatsBackup jobLevelStatsBackup_;  // under lock_
  FsetMap destPathShuttleFsetMap_;                 // under lock_
  kit::WaitGroup backupInitWg_;
  spec::CommitStats commitStats_;
  std::shared_ptr<file_extension_stats::FileExtensionStatsSyncer> fesSyncer_;  // under lock_
  SystemState sysState_;                          // under lock_
  bool syncDoneStatUpdated_ = false;              // under lock_
  kit::Slice<spec::JournalStates> cachedJournalStates_;  // written once, before the data-mover job exists
};

// Validates the session and makes a job in state 1; the route answers a
// failure with 1003.
kit::Result<std::shared_ptr<backupJob>> newBackupJob(JobDeps deps, spec::BackupRequest request);

}  // namespace brackwell::backup
