// The journal position at the start of a backup job.
#include <string>

#include "backup/stats.h"
#include "fsevents/fseventlib.h"
#include "logger/panichandler.h"

namespace brackwell::backup {

kit::Slice<spec::JournalStates> CollectJournalInfo(std::shared_ptr<logger::Logger> log,
                                                   const kit::Slice<spec::Fset>& fsets) {
  auto out = kit::Slice<spec::JournalStates>::Empty();
  if (!log || fsets.empty()) return out;
  brackwell::panichandler::PanicHandler(log.get(), [&] {
    auto dev = fseventlib::GetDevIDOfPath("/");
    if (!dev.ok()) {
      log->Error({"Error", "FSEventsInit", "Failed to get fseventsdeviceID: %v", dev.error()});
      return;
    }
    std::string uuid = fseventlib::FSEventsCopyUUIDForDeviceWrapper(*dev);
    if (uuid.empty()) {
      log->Error({"Error", "FSEventsInit", "Failed to get UUID from FSEvents daemon", ""});
      return;
    }
    uint64_t id = fseventlib::FSEventsGetCurrentEventId();
    log->Info({"message", "FSEventsInit", "Collected FSEvents: DevID", *dev, "GUID", uuid, "EventID", id});
    spec::JournalStates js;
    js.FseventsGuid = uuid;
    js.FseventsId = std::to_string(id);
    js.FseventsDevId = *dev;
    out.push_back(std::move(js));
  });
  return out;
}

}  // namespace brackwell::backup
