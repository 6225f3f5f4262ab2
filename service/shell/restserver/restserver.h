// The local REST interface of the service: one server per process on the
// loopback address, a router of exact paths (any method), the auth-token
// check and the service error replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kit/error.h"
#include "kit/fields.h"
#include "kit/json.h"
#include "logger/logger.h"
#include "logger/value.h"
#include "restserver/http.h"
#include "usertaskprocessor/usertaskprocessor.h"

namespace brackwell::backup::spec {
class BackupJob;
struct BackupRequest;
struct FsetsOngoingAggregationObj;
}  // namespace brackwell::backup::spec
namespace brackwell::restore::spec {
class RestoreJob;
}  // namespace brackwell::restore::spec
namespace folderstataggregator::spec {
class FolderStatsAggregator;
}  // namespace folderstataggregator::spec
namespace utils {
class DataplaneWG;
}  // namespace utils
namespace folderlist {
class SmapListing;
}  // namespace folderlist
namespace types {
struct Proxy;
}  // namespace types

namespace restserver {

struct StorageConnectivityRequest;

// Makes the shared folder statistics aggregator (tests may give none: the
// end then reports no aggregator).
using NewFolderStatsAggregatorFunc =
    std::function<std::shared_ptr<folderstataggregator::spec::FolderStatsAggregator>()>;
extern NewFolderStatsAggregatorFunc newFolderStatsAggregator;

// The start body decrypted; *jobId gets the body's "jobId" once it decoded
// (0 before), also when a token does not open.
kit::Error fetchDecryptQuennarParamsBackup(const std::string& body, const std::string& secret,
                                           brackwell::backup::spec::BackupRequest* out, uint64_t* jobId);

// Address the listener binds; the port is chosen by the system.
inline constexpr char kListenHost[] = "127.0.0.1";
inline constexpr char kListenPort[] = "0";

// Limits of one connection. A read that waits longer than the read time-out,
// or a kept-alive connection idle longer than the idle time-out, is closed.
inline constexpr int kReadTimeoutSeconds = 60;
inline constexpr int kWriteTimeoutSeconds = 60;
inline constexpr int kIdleTimeoutSeconds = 120;
// Larger request bodies are refused before they are read.
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024 * 1024;

// The health-check reply.
struct RestOutput {
  int Rc = 0;
  std::string Message;

  static constexpr const char* kKitName = "RestOutput";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(RestOutput, Rc).Json("rc"),
                       KIT_FIELD(RestOutput, Message).Json("message"));
  }
};

// Writes `value` as JSON and a newline with the given status.
template <class T>
kit::Error writeJSON(ResponseWriter& w, int status, const T& value) {
  auto text = kit::json::Marshal(value);
  if (!text.ok()) return text.error();
  w.WriteHeader(status);
  return w.Write(*text + "\n");
}

// A status 200 reply of `value`; routes without a result pass nullptr.
template <class T>
kit::Error writeSuccess(ResponseWriter& w, const T& value) {
  return writeJSON(w, 200, value);
}
kit::Error writeSuccess(ResponseWriter& w, std::nullptr_t);

// A service error record with the HTTP status of its code.
void writeServiceError(std::int64_t code, ResponseWriter& w,
                       std::span<const logger::Value> items = {});
inline void writeServiceError(std::int64_t code, ResponseWriter& w,
                              std::initializer_list<logger::Value> items) {
  writeServiceError(code, w, std::span<const logger::Value>(items.begin(), items.size()));
}
// As writeServiceError, with the message "<code text>: <cause>".
void writeWrappedServiceError(std::int64_t code, const kit::Error& cause, ResponseWriter& w,
                              std::span<const logger::Value> items = {});
inline void writeWrappedServiceError(std::int64_t code, const kit::Error& cause, ResponseWriter& w,
                                     std::initializer_list<logger::Value> items) {
  writeWrappedServiceError(code, cause, w,
                           std::span<const logger::Value>(items.begin(), items.size()));
}

// Writes a RestOutput record with status 200.
kit::Error writeResponse(ResponseWriter& w, int rc, const std::string& message);

class RestServer {
 public:
  // Ends the process; the keep-alive task calls it. Tests replace it.
  using ExitFunc = std::function<void(int status)>;

  RestServer();
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // Opens the listener on 127.0.0.1 with a system-chosen port, fills the
  // record and registers the routes. On failure the record stays unfilled.
  kit::Error InitRestServer(std::shared_ptr<logger::Logger> log, bool isAdminModeProcess,
                            std::string secret, std::string clientAuthToken);
  // REQUIRES: InitRestServer succeeded. Adds the runtime-profiling routes,
  // behind the auth-token check like every route but the health check.
  void CreateProfileServer();
  // REQUIRES: InitRestServer succeeded. Starts the serving task, announces
  // the port, makes the user-task processor and starts the keep-alive task
  // on the lock file `processKeeperObject`. Returns no error.
  kit::Error StartRestSrv(const std::string& processKeeperObject);

  // The listener's port; 0 before InitRestServer.
  int Port() const;

  // The auth-token check around one route.
  Handler basicAuth(Handler next);

  // Registers a route on the router (exact path, any method).
  // REQUIRES: StartRestSrv has not been called; the router is read unlocked.
  void Handle(const std::string& path, Handler h);

  // Routes one request by its exact path, as the serving task does; a crash
  // in the route ends only this request (status 500).
  void ServeRequest(ResponseWriter& w, const Request& r);

  // Closes the listener and waits for the serving task. The service never
  // does this; tests do.
  void Shutdown();

  void SetExitFunc(ExitFunc f) { exit_ = std::move(f); }

  // Routes.
  void healthcheck(ResponseWriter& w, const Request& r);
  void doBackup(ResponseWriter& w, const Request& r);
  void getBackupStats(ResponseWriter& w, const Request& r);
  void doBackupEnd(ResponseWriter& w, const Request& r);
  void doBackupPause(ResponseWriter& w, const Request& r);
  void doBackupResume(ResponseWriter& w, const Request& r);
  void doBackupAbort(ResponseWriter& w, const Request& r);
  void doBackupCommit(ResponseWriter& w, const Request& r);
  void RefreshBandwidthLimit(ResponseWriter& w, const Request& r);
  void updateWindowsSystemStateCopyStatus(ResponseWriter& w, const Request& r);
  void doRestore(ResponseWriter& w, const Request& r);
  void getRestoreStats(ResponseWriter& w, const Request& r);
  void doRestoreEnd(ResponseWriter& w, const Request& r);
  void canTerminate(ResponseWriter& w, const Request& r);
  void listFolder(ResponseWriter& w, const Request& r);
  void listSmap(ResponseWriter& w, const Request& r);
  void dirFilter(ResponseWriter& w, const Request& r);
  void startAggregation(ResponseWriter& w, const Request& r);
  void getFolderEstimationStats(ResponseWriter& w, const Request& r);
  void getFoldersSmapStats(ResponseWriter& w, const Request& r);
  void checkStorageConnectivity(ResponseWriter& w, const Request& r);

  // The proxies of a connectivity check, decrypted with the service secret;
  // passwords never reach the log.
  kit::Result<types::Proxy> getStorageCheckProxy(logger::Logger& log, const StorageConnectivityRequest& req);
  // The state-map listing every "/listsmap" call shares; made on first use.
  std::shared_ptr<folderlist::SmapListing> smapListing();

  // True when a new backup may start; otherwise the refusal is written.
  bool checkJobRunning(ResponseWriter& w, uint64_t newJobID);
  // Makes the shared aggregator once, when the factory gives one.
  void createOrUpdateFolderStatsAggregatorObj();

  // The job slots, each read and written whole. Nothing empties them.
  std::shared_ptr<brackwell::backup::spec::BackupJob> backupJob();
  std::shared_ptr<brackwell::restore::spec::RestoreJob> restoreJob();
  void setRestoreJob(std::shared_ptr<brackwell::restore::spec::RestoreJob> job);
  std::shared_ptr<folderstataggregator::spec::FolderStatsAggregator> folderStatsAggregator();
  utils::DataplaneWG& dataplaneWG() { return *dataplaneWG_; }

  bool isAdminModeProcess() const { return isAdminModeProcess_; }
  const std::string& clientAuthToken() const { return clientAuthToken_; }
  const userTaskProcessor::UserTaskProcessor* userTaskProcessor() const {
    return userTaskProcessor_.get();
  }

 private:
  struct Listener;

  // Matches every path that starts with `prefix` and has no exact route
  // (the profiling index and its named profiles).
  void HandlePrefix(const std::string& prefix, Handler h);
  void serveHttp();
  void RunKeepAlive(const std::string& path);

  std::unique_ptr<Listener> listener_;
  std::map<std::string, Handler> router_;
  std::vector<std::pair<std::string, Handler>> prefixRoutes_;
  std::string secret_;
  std::string clientAuthToken_;
  std::shared_ptr<logger::Logger> logger_;
  bool isAdminModeProcess_ = false;
  std::unique_ptr<userTaskProcessor::UserTaskProcessor> userTaskProcessor_;
  ExitFunc exit_;

  std::shared_ptr<utils::DataplaneWG> dataplaneWG_;
  std::mutex backupLock_;  // held by /backup for its whole handling
  std::mutex slotsMu_;     // guards the three slots below
  std::shared_ptr<brackwell::backup::spec::BackupJob> backupJob_;
  std::shared_ptr<brackwell::restore::spec::RestoreJob> restoreJob_;
  std::shared_ptr<folderstataggregator::spec::FolderStatsAggregator> folderStatsAggregator_;
  std::mutex folderStatsAggregatorLock_;
  std::mutex restoreLock_;  // held by /restore for its whole handling
  std::shared_ptr<std::atomic<bool>> restoreInitRunning_;  // the slot job's Init; under restoreLock_
  std::mutex smapListingMu_;  // guards smapListing_
  std::shared_ptr<folderlist::SmapListing> smapListing_;
};

}  // namespace restserver
