// The restore job front-end: one validated start request becomes a run of
// data-mover restore jobs. The job checks every restore path against the
// base-directory map and the disk, estimates all valid paths with one job,
// then restores them one after another, each with its own write handler and
// checkpoint folder, and keeps the statistics record the client polls.
//
// It runs as root on paths and names from the request: nothing it creates or
// removes leaves the folders the request names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dataio/write_handler.h"
#include "fs/fs.h"
#include "kit/result.h"
#include "kit/sync.h"
#include "logger/logger.h"
#include "logger/missed_file.h"
#include "restore/restore.h"  // the data-mover job's parameter record
#include "restore/spec/job.h"
#include "restore/spec/spec.h"

namespace brackwell::restore {

// Creates a data-mover restore job; tests put a scripted job in its place.
using NewShuttleRestoreJobFunc = std::function<kit::Result<std::shared_ptr<::spec::RestoreJob>>(::restore::Params&)>;
extern NewShuttleRestoreJobFunc newShuttleRestoreJob;

struct BaseDir {
  std::string baseDir;  // the local folder
  std::string prefix;   // the snapshot prefix that matched
  bool found = false;
};
// The deepest prefix of `path` that is a key of `baseDirMap`: /a/b tries /,
// /a and /a/b; a relative a/b tries /a and /a/b.
BaseDir getBaseDir(const std::string& path, const std::map<std::string, std::string>& baseDirMap);

// The folder at the top of the file system that holds `path` (device ids of
// lstat compared while walking up).
kit::Result<std::string> getMountPoint(const std::string& path);

// The valid paths of a request, in request order, and the prefixes they use.
struct CheckedPaths {
  std::vector<spec::RestorePathOptions> options;
  std::map<std::string, std::string> baseDirMap;
};

class restoreJob : public spec::RestoreJob, public std::enable_shared_from_this<restoreJob> {
 public:
  kit::Error Abort() override;
  // Ends the data-mover jobs once; later calls do nothing. While Init runs
  // it aborts the data-mover job at work and waits for Init to return.
  // REQUIRES: Init is called (the start route does so on a task of its own).
  kit::Error EndAndClose(uint8_t state) override;
  kit::Error GetStats(spec::RestoreStatsObj* out) override;
  void Init() override;

  kit::Result<CheckedPaths> CheckRestorePaths();

  // Set by newRestore.
  std::shared_ptr<logger::Logger> logger;
  spec::RestoreRequest restoreRequest;
  uint64_t jobId = 0;
  std::string clientAuthToken;
  std::string secret;
  std::shared_ptr<fs::FileSystem> fsys;  // the restore file system, made by Init

 private:
  friend kit::Result<std::shared_ptr<restoreJob>> newRestore(std::shared_ptr<logger::Logger> log,
                                                            std::string clientAuthToken, std::string secret,
                                                            spec::RestoreRequest request);

  kit::Error doRestore();
  void fillParams();
  kit::Error makeJobCheckpointFolder();
  kit::Error estimate();
  kit::Error sequentialRestore();
  // Creates a data-mover job from vzRestoreParams_ and records it; refused
  // once the job was ended.
  kit::Result<std::shared_ptr<::spec::RestoreJob>> createEngineJob(bool estimation);
  void engineJobReturned();
  bool wasEnded();
  void setState(spec::State s);
  void updateJobError(const kit::Error& err, const std::string& path);
  void updateJobErrorLocked(const kit::Error& err, const std::string& path);
  void updateMountLocation(const std::string& restorePath);

  std::mutex mu_;  // guards everything below that Init shares with the REST calls
  std::vector<std::shared_ptr<::spec::RestoreJob>> restoreJob_;
  std::shared_ptr<::spec::RestoreJob> estimationJob_;
  std::shared_ptr<::spec::RestoreJob> running_;  // the data-mover job at work, for the end's abort
  spec::RestoreStatsObj restoreStats_;
  bool restoreStarted_ = false;
  std::string currentOngoingRestorePath_;
  std::string currentMountLoc_;
  bool ended_ = false;   // EndAndClose was called: no new data-mover job
  bool closed_ = false;  // the data-mover jobs are closed: statistics stay as they were

  // Written by Init only (EndAndClose reads them after Init returned).
  dataio::WriteConfig writeConfig_;
  ::restore::Params vzRestoreParams_;
  std::shared_ptr<logger::MissedFile> mlogger_;
  std::map<std::string, std::string> validBaseDirMap_;
  std::vector<spec::RestorePathOptions> validRestorePathOptions_;
  std::string jobCheckpointPath_;

  kit::WaitGroup initWg_;  // counted at creation, done when Init returns
};

// Validates the request and makes a job in state 0; the route answers a
// failure with 1003.
kit::Result<std::shared_ptr<restoreJob>> newRestore(std::shared_ptr<logger::Logger> log, std::string clientAuthToken,
                                                    std::string secret, spec::RestoreRequest request);

}  // namespace brackwell::restore
