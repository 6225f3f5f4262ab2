// The journal event record, its flag names, the volume questions the
// journal state is made of, and the process-wide registry that routes a
// stream's deliveries to the queue of the iterator that registered it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/chan.h"
#include "kit/result.h"

namespace fseventlib {

using FSEventStreamEventId = uint64_t;
using FSEventStreamEventFlags = uint32_t;

inline constexpr FSEventStreamEventFlags kFlagHistoryDone = 0x10;
inline constexpr size_t kEventQueueSize = 1000;

struct Event {
  std::string Path;
  FSEventStreamEventId ID = 0;
  FSEventStreamEventFlags Flags = 0;
};

// The names of the set bits in table order joined by "|"; "None" for none.
std::string FSEventStreamEventFlagsToString(FSEventStreamEventFlags flags);

// st_dev of lstat (links not followed) as the journal layer answers it, or
// lstat's error unchanged.
kit::Result<uint64_t> GetDevIDOfPath(const std::string& path);
// The volume UUID of a device as 36 upper-case characters; empty when the
// journal knows no volume for it. The device number passes whole.
std::string FSEventsCopyUUIDForDeviceWrapper(uint64_t dev);
// The journal's current head.
FSEventStreamEventId FSEventsGetCurrentEventId();
// Text handed over by the journal: itself when it is well-formed UTF-8,
// empty otherwise.
std::string CFStringRefToString(std::string_view s);

class ChannelRegistry {
 public:
  // A new number (never reused, the first is 1) and its queue of 1000.
  std::pair<uintptr_t, kit::Chan<Event>> Register();
  // The queue of a number; nil when there is none.
  kit::Chan<Event> Lookup(uintptr_t id);
  // Forgets the number and closes its queue, releasing a delivery waiting on
  // a full queue.
  void Unregister(uintptr_t id);

 private:
  std::mutex mu_;
  std::map<uintptr_t, kit::Chan<Event>> EventChanMap_;
  uintptr_t nextIndex_ = 0;
};

ChannelRegistry& ChannelRegistryObj();

// A stream's delivery: the events go, in order, to the queue registered under
// info, waiting while it is full; for an unknown number one line goes to
// standard output and the events are dropped.
void fseventCallback(uintptr_t info, const std::vector<std::string>& paths, const std::vector<uint32_t>& flags,
                     const std::vector<uint64_t>& ids);

}  // namespace fseventlib
