#include "fsevents/fseventlib.h"

namespace fseventlib {

namespace {
constexpr const char* kFlagNames[] = {
    "kFSEventStreamEventFlagMustScanSubDirs", "kFSEventStreamEventFlagUserDropped",
    "kFSEventStreamEventFlagKernelDropped",   "kFSEventStreamEventFlagEventIdsWrapped",
    "kFSEventStreamEventFlagHistoryDone",     "kFSEventStreamEventFlagRootChanged",
    "kFSEventStreamEventFlagMount",           "kFSEventStreamEventFlagUnmount",
    "kFSEventStreamEventFlagItemCreated",     "kFSEventStreamEventFlagItemRemoved",
    "kFSEventStreamEventFlagItemInodeMetaMod", "kFSEventStreamEventFlagItemRenamed",
    "kFSEventStreamEventFlagItemModified",    "kFSEventStreamEventFlagItemFinderInfoMod",
    "kFSEventStreamEventFlagItemChangeOwner", "kFSEventStreamEventFlagItemXattrMod",
    "kFSEventStreamEventFlagItemIsFile",      "kFSEventStreamEventFlagItemIsDir",
    "kFSEventStreamEventFlagItemIsSymlink",   "kFSEventStreamEventFlagOwnEvent",
    "kFSEventStreamEventFlagItemIsHardlink",  "kFSEventStreamEventFlagItemIsLastHardlink",
    "kFSEventStreamEventFlagItemCloned",
};
}  // namespace

std::string FSEventStreamEventFlagsToString(FSEventStreamEventFlags flags) {
  std::string out;
  for (size_t i = 0; i < std::size(kFlagNames); ++i) {
    if ((flags & (1u << i)) == 0) continue;
    if (!out.empty()) out += "|";
    out += kFlagNames[i];
  }
  return out.empty() ? std::string("None") : out;
}

std::pair<uintptr_t, kit::Chan<Event>> ChannelRegistry::Register() {
  std::lock_guard l(mu_);
  const uintptr_t id = ++nextIndex_;
  kit::Chan<Event> ch(kEventQueueSize);
  EventChanMap_[id] = ch;
  return {id, ch};
}

kit::Chan<Event> ChannelRegistry::Lookup(uintptr_t id) {
  std::lock_guard l(mu_);
  auto it = EventChanMap_.find(id);
  return it == EventChanMap_.end() ? kit::Chan<Event>() : it->second;
}

void ChannelRegistry::Unregister(uintptr_t id) {
  kit::Chan<Event> ch;
  {
    std::lock_guard l(mu_);
    auto it = EventChanMap_.find(id);
    if (it == EventChanMap_.end()) return;
    ch = it->second;
    EventChanMap_.erase(it);
  }
  ch.Close();
}

ChannelRegistry& ChannelRegistryObj() {
  static ChannelRegistry r;
  return r;
}

}  // namespace fseventlib
