// The change-list handler of one backup set over the journal layer: decides
// at Init whether the journal can be replayed for the set or a full scan is
// needed, and keeps the set's journal states.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fsevents/changelist.h"
#include "fsevents/fseventlib.h"
#include "logger/logger.h"
#include "metaio/handlers.h"
#include "types/types.h"

namespace changelist {

class ChangeListError : public kit::ErrorValue, public metaio::ChangeListError {
 public:
  ChangeListError(std::string msg, bool needFullScan) : msg_(std::move(msg)), needFullScan_(needFullScan) {}
  std::string Text() const override { return msg_; }
  bool IsFullScan() const override { return needFullScan_; }

 private:
  std::string msg_;
  bool needFullScan_;
};

// Asks the journal layer; no program is run.
bool IsDaemonRunning();

class MacChangeListHandler : public metaio::IChangeListHandler,
                             public std::enable_shared_from_this<MacChangeListHandler> {
 public:
  MacChangeListHandler(std::shared_ptr<logger::Logger> logger, std::vector<std::string> networkPaths)
      : networkPaths_(std::move(networkPaths)), logger_(std::move(logger)) {}

  kit::Result<std::shared_ptr<metaio::IChangeListValidator>> Init(types::Fset fset, const kit::Bytes& prevState,
                                                                  bool fullScan) override;
  kit::Result<kit::Bytes> GetPreWalkJournalState() override;
  kit::Result<kit::Bytes> GetPostWalkJournalState() override;
  // Registers and opens the replay stream at once (none after a full-scan
  // decision); never fails.
  kit::Result<std::shared_ptr<metaio::IChangeListItr>> GetIterator() override;

  bool fullScan() const { return fullScan_; }
  const std::string& uuid() const { return uuid_; }
  const types::Fset& fset() const { return fset_; }
  const std::vector<std::string>& networkPaths() const { return networkPaths_; }
  fseventlib::FSEventStreamEventId startSinceID() const { return startSinceID_; }
  const std::shared_ptr<logger::Logger>& logger() const { return logger_; }
  // The history-done event's id replaces the head seen at Init.
  void setInitialHeadID(fseventlib::FSEventStreamEventId id) { initialHeadID_ = id; }

 private:
  kit::Error fail(const std::string& msg);
  // Logged at the caller's line.
  void info(std::initializer_list<logger::Value> kv, logger::Site site = logger::Site::current());

  std::string uuid_;
  types::Fset fset_;
  std::vector<std::string> networkPaths_;
  fseventlib::FSEventStreamEventId startSinceID_ = 0;
  bool fullScan_ = false;
  fseventlib::FSEventStreamEventId initialHeadID_ = 0;
  std::shared_ptr<logger::Logger> logger_;
};

}  // namespace changelist
