#include "restserver/keepalive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace restserver {

processKeepAliveLock::~processKeepAliveLock() {
  if (lockFileHandle_ >= 0) ::close(lockFileHandle_);
}

kit::Error processKeepAliveLock::acquireProcessLock() {
  logger_->Info({"error", "taking lock on lock file", "lockObjectName", lockObjectName_});
  // An existing file is neither truncated nor written.
  int fd = ::open(lockObjectName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    kit::Error cause = kit::NewPathError("open", lockObjectName_, errno);
    logger_->Error({"error", "failed to create / open process locker object at acquireProcessLock",
                    "error", cause});
    return kit::Wrap(cause, "failed to create / open process locker object at acquireProcessLock");
  }
  lockFileHandle_ = fd;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    kit::Error cause = kit::FromErrno(errno);
    logger_->Error({"error", "failed to acquire lock on locker object at acquireProcessLock",
                    "error", cause});
    return kit::Wrap(cause, "failed to acquire lock on locker object at acquireProcessLock");
  }
  return {};
}

kit::Error processKeepAliveLock::releaseProcessLock() {
  kit::Error err;
  if (lockFileHandle_ >= 0) {
    if (::flock(lockFileHandle_, LOCK_UN) != 0) {
      err = kit::FromErrno(errno);
      logger_->Error({"error", "failed to release lock on locker object at releaseProcessLock",
                      "error", err});
    }
    ::close(lockFileHandle_);
    lockFileHandle_ = -1;
  }
  return err;
}

void RunProcessKeepAlive(const std::string& lockObjectName,
                         const std::shared_ptr<logger::Logger>& log,
                         const std::function<void(int)>& exit) {
  log->Info({"message", "Starting process lock handler in background..."});
  processKeepAliveLock lock(lockObjectName, log);
  if (kit::Error err = lock.acquireProcessLock()) {
    log->Error({"error", "Failed to acquire keep-alive lock for process: " + err.Text()});
    exit(1);
    return;
  }
  log->Info({"message", "Process lock acquired. Releasing and exiting..."});
  if (kit::Error err = lock.releaseProcessLock()) {
    log->Error({"error", "Failed to release keep-alive lock: " + err.Text()});
  }
  exit(0);
}

}  // namespace restserver
