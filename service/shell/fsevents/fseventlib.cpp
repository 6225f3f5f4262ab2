#include "fsevents/fseventlib.h"

#include <cstdio>

#include "journal/journal.h"
#include "unicode/unicode.h"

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

kit::Result<uint64_t> GetDevIDOfPath(const std::string& path) { return journal::GetLayer()->DeviceOfPath(path); }

std::string FSEventsCopyUUIDForDeviceWrapper(uint64_t dev) {
  return CFStringRefToString(journal::GetLayer()->VolumeUUID(dev));
}

FSEventStreamEventId FSEventsGetCurrentEventId() { return journal::GetLayer()->CurrentEventID(); }

std::string CFStringRefToString(std::string_view s) {
  return unicode::is_valid_utf8(s) ? std::string(s) : std::string();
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

void fseventCallback(uintptr_t info, const std::vector<std::string>& paths, const std::vector<uint32_t>& flags,
                     const std::vector<uint64_t>& ids) {
  auto ch = ChannelRegistryObj().Lookup(info);
  if (ch.IsNil()) {
    // Two operands printed with a blank between them: "ID = " then the number.
    std::printf("ID not found in ChannelRegistry ID =  %llu\n", static_cast<unsigned long long>(info));
    std::fflush(stdout);
    return;
  }
  for (size_t i = 0; i < paths.size() && i < flags.size() && i < ids.size(); ++i) {
    // A closed queue (the iterator tore its stream down) drops the rest.
    if (!ch.Send({paths[i], ids[i], flags[i]})) return;
  }
}

}  // namespace fseventlib
