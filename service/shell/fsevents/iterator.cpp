#include "fsevents/iterator.h"

#include "fsevents/handler.h"
#include "kit/clock.h"
#include "types/utils.h"
#include "unicode/unicode.h"

namespace changelist {

namespace {

constexpr auto kWait = std::chrono::seconds(30);
constexpr uint32_t kMustScanSubDirs = 0x1, kRootSyncMask = 0x2e, kHistoryDone = 0x10, kMount = 0x40,
                   kUnmount = 0x80, kCreated = 0x100, kRemoved = 0x200, kRenamed = 0x800, kChangeOwner = 0x4000,
                   kIsDir = 0x20000;

std::vector<std::string> comps(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

PathClass processEventPath(const std::string& sourcePath, const std::string& eventPath, std::string* rel) {
  const std::string ev = utils::CleanPath(eventPath), src = utils::CleanPath(sourcePath);
  if (ev == src) {
    *rel = ".";
    return PathClass::Inside;
  }
  const auto e = comps(ev), s = comps(src);
  for (size_t i = 0; i < std::min(e.size(), s.size()); ++i) {
    if (unicode::fold_simple(e[i]) != unicode::fold_simple(s[i])) return PathClass::Unrelated;
  }
  if (e.size() < s.size()) return PathClass::Ancestor;
  if (e.size() == s.size()) {
    *rel = ".";
    return PathClass::Inside;
  }
  rel->clear();
  for (size_t i = s.size(); i < e.size(); ++i) *rel += (i == s.size() ? "" : "/") + e[i];
  return PathClass::Inside;
}

MacChangeListIterator::MacChangeListIterator(std::shared_ptr<MacChangeListHandler> handler, bool fullScan)
    : handler_(std::move(handler)),
      fullScan_(fullScan),
      lastEventID_(handler_->startSinceID()),
      logger_(handler_->logger()) {
  if (fullScan_) return;
  auto [id, ch] = fseventlib::ChannelRegistryObj().Register();
  eventChanIndex_ = id;
  eventChan_ = ch;
  sourcePath_ = utils::CleanPath(handler_->fset().SourcePath);
  sourcePathComps_ = comps(sourcePath_);
  if (kit::Error e = setupStream()) {
    if (logger_) logger_->Error({"FSEvents", "Failed to setup FSEvents stream:", "error", e.Text()});
    fullScan_ = true;
  }
}

MacChangeListIterator::~MacChangeListIterator() { cleanupResources(); }

void MacChangeListIterator::info(std::initializer_list<logger::Value> kv, logger::Site site) {
  if (logger_) logger_->InfoAt(site, {kv.begin(), kv.size()});
}

kit::Error MacChangeListIterator::setupStream() {
  if (handler_->fset().SourcePath.empty()) return kit::New("source path is empty for FSEvents stream");
  journal::StreamParams p;
  p.info = eventChanIndex_;
  p.paths = {"/"};
  p.sinceID = handler_->startSinceID();
  p.latency = 1.0;
  p.flags = 16;
  p.queueLabel = kQueueLabel;
  p.callback = fseventlib::fseventCallback;
  auto s = journal::GetLayer()->CreateStream(std::move(p));
  if (!s.ok()) return kit::New("failed to create FSEvents stream");
  stream_ = std::move(*s);
  // A refused start is not looked at: nothing arrives, and the wait for
  // events ends in a full scan.
  (void)stream_->Start();
  info({"FSEvents", "Stream started for path:", "sourcePath", handler_->fset().SourcePath, "startSinceID",
        handler_->startSinceID()});
  return {};
}

void MacChangeListIterator::cleanupResources() {
  auto debug = [&](const char* m) {
    if (logger_) logger_->Debug({"FSEvents", m});
  };
  debug("Iterator cleanupResources called.");
  // The registration goes first: closing the queue releases a delivery
  // waiting on it, so stopping the stream cannot deadlock.
  if (eventChanIndex_ != 0) {
    fseventlib::ChannelRegistryObj().Unregister(eventChanIndex_);
    eventChanIndex_ = 0;
  }
  if (stream_ != nullptr) {
    debug("Stopping FSEventStream...");
    stream_->Stop();
    debug("Invalidating FSEventStream...");
    stream_->Invalidate();
    debug("Releasing FSEventStream...");
    stream_->Release();
    stream_.reset();
    debug("Releasing CFArray for pathsToWatch...");
    // The stream's delivery thread was joined by Release; the line stays as
    // the journal's callers know it.
    info({"FSEvents",
          "Dispatch queue was created, but fseventlib does not provide a wrapper for dispatch_release. Potential "
          "resource leak."});
  }
  debug("Iterator cleanup complete.");
}

metaio::ChangeListBatch MacChangeListIterator::handleFullScanRequest() {
  fullScan_ = true;
  metaio::ChangeListBatch b;
  if (fullScanSent_) return b;
  fullScanSent_ = true;
  info({"FSEvents", "Creating full scan item for fset root:", "sourcePath", handler_->fset().SourcePath});
  b.Items.push_back({".", types::ChType::AddedRenameTarget, {}});
  b.Cookie = kit::Bytes::Empty();
  cleanupResources();
  return b;
}

bool MacChangeListIterator::processEventItem(const fseventlib::Event& e, metaio::IChangeListItem* item) {
  const uint32_t f = e.Flags;
  if (f & kHistoryDone) {
    historyDone_ = true;
    handler_->setInitialHeadID(e.ID);
    info({"FSEvents", "HistoryDone event received. Last event ID:", "eventID", e.ID});
    return false;
  }
  std::string rel;
  switch (processEventPath(sourcePath_, e.Path, &rel)) {
    case PathClass::Unrelated:
      return false;
    case PathClass::Ancestor:
      if (f & (kMustScanSubDirs | kRenamed)) {
        info({"FSEvents", "Parent directory event affecting fset detected. Setting full scan required.", "eventPath",
              e.Path, "flags", fseventlib::FSEventStreamEventFlagsToString(f)});
        fullScan_ = true;
      }
      return false;
    case PathClass::Inside:
      break;
  }
  if (f & kRootSyncMask) {
    if (logger_) {
      logger_->Warn({"FSEvents", "Root sync mask flags detected: " + fseventlib::FSEventStreamEventFlagsToString(f)});
    }
    fullScan_ = true;
    return false;
  }
  types::ChType t = types::ChType::Modified;
  if (f & (kMustScanSubDirs | kMount | kUnmount)) {
    t = types::ChType::AddedRenameTarget;
  } else if ((f & (kRenamed | kChangeOwner)) && (f & kIsDir)) {
    t = types::ChType::AddedRenameTarget;
  } else if (f & (kCreated | kRemoved)) {
    t = types::ChType::Added;
  } else if (f & (kRenamed | kChangeOwner)) {
    t = types::ChType::AddedRenameTarget;
  }
  *item = {rel, t, {}};
  return true;
}

void MacChangeListIterator::sendFullScanForNetworkPaths(std::vector<metaio::IChangeListItem>* items) {
  for (const auto& np : handler_->networkPaths()) {
    std::string rel = common::GetRelPath(sourcePath_, np);
    if (rel.empty()) continue;
    info({"FSEvents", "Sending full scan for network path", "path", rel});
    items->push_back({rel, types::ChType::AddedRenameTarget, {}});
  }
}

kit::Result<metaio::ChangeListBatch> MacChangeListIterator::NextBatch() {
  if (fullScan_) return handleFullScanRequest();
  if (historyDone_) {
    cleanupResources();
    return metaio::ChangeListBatch{};
  }
  kit::Timer timer(kWait);
  uint64_t batchMax = lastEventID_;
  std::vector<metaio::IChangeListItem> items;
  bool received = false;
  while (items.size() < kMaxBatch) {
    // A select on the queue and the timer replaces polling.
    kit::RecvCase<fseventlib::Event> ev(eventChan_);
    kit::RecvCase<kit::Time> tick(timer.C());
    if (kit::Select(ev, tick) == 1) {
      info({"FSEvents", "Timeout waiting for events (30s). Batch size:", "batchSize", static_cast<uint64_t>(items.size())});
      if (!items.empty() || !received) break;
      timer.Reset(kWait);
      continue;
    }
    if (!ev.ok) break;  // the queue went away
    metaio::IChangeListItem item;
    if (processEventItem(ev.value, &item)) {
      if (item.RelPath == "." && item.ChangeType == types::ChType::AddedRenameTarget) fullScan_ = true;
      items.push_back(std::move(item));
    }
    if (ev.value.ID > batchMax) batchMax = ev.value.ID;
    if (fullScan_) {
      info({"FSEvents", "Full scan detected during event processing. Breaking batch loop."});
      break;
    }
    if (historyDone_) {
      info({"FSEvents", "History done detected during event processing. Breaking batch loop."});
      sendFullScanForNetworkPaths(&items);
      break;
    }
    received = true;
  }
  timer.Stop();
  if (fullScan_) return handleFullScanRequest();
  if (!items.empty()) {
    lastEventID_ = batchMax;
    if (handler_->uuid().empty()) {
      info({"FSEvents", "Handler UUID is empty when creating cookie. This might lead to issues on resume."});
    }
    auto cookie = MarshalJournalState(handler_->uuid(), batchMax);
    if (!cookie.ok()) {
      info({"FSEvents", "Failed to create cookie: - falling back to full scan", "error",
            kit::Wrap(cookie.error(), "failed to marshal FSEvents cookie").Text()});
      return handleFullScanRequest();
    }
    metaio::ChangeListBatch b;
    b.Items = std::move(items);
    b.Cookie = *cookie;
    return b;
  }
  if (!historyDone_) {
    info({"FSEvents", "Timeout waiting for events (30s) with empty batch. Requesting full scan."});
    return handleFullScanRequest();
  }
  cleanupResources();
  return metaio::ChangeListBatch{};
}

}  // namespace changelist
