// Replays the volume journal for one backup set from its stored event id and
// hands the screener batches of changed paths with resume cookies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fsevents/fseventlib.h"
#include "journal/journal.h"
#include "logger/logger.h"
#include "metaio/handlers.h"

namespace changelist {

class MacChangeListHandler;

inline constexpr size_t kMaxBatch = 1000;
inline constexpr const char* kQueueLabel = "com.zorvik.Halvo";

// Where an event path lies against the set's source path.
enum class PathClass { Unrelated, Ancestor, Inside };
PathClass processEventPath(const std::string& sourcePath, const std::string& eventPath, std::string* rel);

class MacChangeListIterator : public metaio::IChangeListItr {
 public:
  // Registers and opens the stream at once unless fullScan.
  MacChangeListIterator(std::shared_ptr<MacChangeListHandler> handler, bool fullScan);
  ~MacChangeListIterator() override;
  kit::Result<metaio::ChangeListBatch> NextBatch() override;

  uintptr_t registration() const { return eventChanIndex_; }

 private:
  kit::Error setupStream();
  void cleanupResources();
  metaio::ChangeListBatch handleFullScanRequest();
  // The item of one event, if any.
  bool processEventItem(const fseventlib::Event& e, metaio::IChangeListItem* item);
  void sendFullScanForNetworkPaths(std::vector<metaio::IChangeListItem>* items);
  // Logged at the caller's line.
  void info(std::initializer_list<logger::Value> kv, logger::Site site = logger::Site::current());

  std::shared_ptr<MacChangeListHandler> handler_;
  uintptr_t eventChanIndex_ = 0;
  kit::Chan<fseventlib::Event> eventChan_;
  bool fullScan_;
  std::unique_ptr<journal::Stream> stream_;
  fseventlib::FSEventStreamEventId lastEventID_;
  bool historyDone_ = false;
  bool fullScanSent_ = false;
  std::vector<std::string> sourcePathComps_;
  std::string sourcePath_;
  std::shared_ptr<logger::Logger> logger_;
};

}  // namespace changelist
