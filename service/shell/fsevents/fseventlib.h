// The journal event record, its flag names and the process-wide registry
// that routes a stream's deliveries to the queue of the iterator that
// registered it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "kit/chan.h"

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

}  // namespace fseventlib
