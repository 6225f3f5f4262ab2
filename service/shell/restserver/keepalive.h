// The keep-alive protocol with the desktop client: the client holds an
// exclusive flock on a file for as long as it wants the service to live; the
// service waits for the same lock and ends once it gets it.
#pragma once

#include <memory>
#include <string>

#include "kit/error.h"
#include "logger/logger.h"

namespace restserver {

class processKeepAliveLock {
 public:
  processKeepAliveLock(std::string lockObjectName, std::shared_ptr<logger::Logger> log)
      : lockObjectName_(std::move(lockObjectName)), logger_(std::move(log)) {}
  ~processKeepAliveLock();
  processKeepAliveLock(const processKeepAliveLock&) = delete;
  processKeepAliveLock& operator=(const processKeepAliveLock&) = delete;

  // Opens (creating with mode 0644) the lock file and waits for an exclusive
  // lock on it.
  kit::Error acquireProcessLock();
  // Releases the lock and closes the file; the release error, if any.
  kit::Error releaseProcessLock();

 private:
  int lockFileHandle_ = -1;  // -1 until opened
  std::string lockObjectName_;
  std::shared_ptr<logger::Logger> logger_;
};

// The keep-alive task: waits for the lock, then ends the process through
// `exit` with status 0, or with 1 when the lock cannot be taken.
void RunProcessKeepAlive(const std::string& lockObjectName,
                         const std::shared_ptr<logger::Logger>& log,
                         const std::function<void(int)>& exit);

}  // namespace restserver
