#include "fsevents/handler.h"

#include "fsevents/iterator.h"
#include "journal/journal.h"

namespace changelist {

bool IsDaemonRunning() { return journal::GetLayer()->ServiceRunning(); }

void MacChangeListHandler::info(std::initializer_list<logger::Value> kv, logger::Site site) {
  if (logger_) logger_->InfoAt(site, {kv.begin(), kv.size()});
}

kit::Error MacChangeListHandler::fail(const std::string& msg) {
  fullScan_ = true;
  return kit::Make<ChangeListError>(msg, true);
}

kit::Result<std::shared_ptr<metaio::IChangeListValidator>> MacChangeListHandler::Init(types::Fset fset,
                                                                                     const kit::Bytes& prevState,
                                                                                     bool fullScan) {
  fset_ = std::move(fset);
  info({"FSEvents", "Initializing MacChangeListHandler with path:", "Fset", fset_.SourcePath});
  auto dev = fseventlib::GetDevIDOfPath("/");
  if (!dev.ok()) {
    if (logger_) logger_->Error({"FSEvents", "Failed to get device ID:", "error", dev.error().Text()});
    return fail("Failed to get device ID: " + dev.error().Text());
  }
  std::string uuid = fseventlib::FSEventsCopyUUIDForDeviceWrapper(*dev);
  if (uuid.empty()) {
    if (logger_) logger_->Error({"FSEvents", "Failed to get device UUID"});
    return fail("Failed to get device UUID");
  }
  uuid_ = uuid;
  initialHeadID_ = fseventlib::FSEventsGetCurrentEventId();
  // An odd number of values: the logger writes the last one on its own.
  info({"FSEvents", "initialHeadID:", initialHeadID_});
  if (fullScan) {
    info({"FSEvents", "Full scan requested, skipping FSEvents setup"});
    return fail("Full scan requested");
  }
  if (!IsDaemonRunning()) {
    if (logger_) logger_->Warn({"FSEvents", "FSEvents daemon is not running, falling back to full scan"});
    return fail("FSEvents daemon is not running");
  }
  if (prevState.empty()) {
    info({"FSEvents", "No previous journal state, falling back to full scan"});
    return fail("No previous journal state");
  }
  auto prev = UnmarshalJournalState(prevState.view());
  if (!prev.ok()) {
    info({"FSEvents", "Failed to parse old journal state:", "error", prev.error().Text()});
    return fail("Failed to parse old journal state: " + prev.error().Text());
  }
  info({"FSEvents", "Old journal state: &{UUID:" + prev->UUID + " EventID:" + std::to_string(prev->EventID) + "}"});
  if (prev->UUID != uuid_) {
    if (logger_) {
      logger_->Error({"FSEvents", "Device UUID has changed, falling back to full scan", "old", prev->UUID, "current",
                      uuid_});
    }
    return fail("Device UUID has changed");
  }
  startSinceID_ = prev->EventID;
  info({"FSEvents", "Using previous event ID:", "startSinceID", startSinceID_});
  info({"FSEvents", "Init journal state uuid=" + uuid_ + ", startSinceID=" + std::to_string(startSinceID_) +
                        ", initialHeadID=" + std::to_string(initialHeadID_)});
  return std::shared_ptr<metaio::IChangeListValidator>(
      std::make_shared<MacChangeListValidator>(uuid_, startSinceID_, initialHeadID_));
}

kit::Result<kit::Bytes> MacChangeListHandler::GetPreWalkJournalState() {
  // Empty, not absent: the set list stores it as the set's journal state.
  if (fullScan_) return kit::Bytes::Empty();
  auto b = MarshalJournalState(uuid_, startSinceID_);
  if (!b.ok()) {
    if (logger_) logger_->Error({"FSEvents", "Failed to marshal pre-walk journal state:", "error", b.error().Text()});
    return b.error();
  }
  info({"FSEvents", "Prewalk journal state", "journalState", b->str()});
  return b;
}

kit::Result<kit::Bytes> MacChangeListHandler::GetPostWalkJournalState() {
  auto b = MarshalJournalState(uuid_, initialHeadID_);
  if (!b.ok()) {
    if (logger_) logger_->Error({"FSEvents", "Failed to marshal post-walk journal state:", "error", b.error().Text()});
    return b.error();
  }
  info({"FSEvents", "PostWalk journal state", "journalState", b->str()});
  return b;
}

kit::Result<std::shared_ptr<metaio::IChangeListItr>> MacChangeListHandler::GetIterator() {
  return std::shared_ptr<metaio::IChangeListItr>(std::make_shared<MacChangeListIterator>(shared_from_this(), fullScan_));
}

}  // namespace changelist
