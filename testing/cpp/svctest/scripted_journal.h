// A journal layer whose answers a test sets: device, volume UUID, head,
// whether the service runs, and failures. Streams are refused unless a test
// scripts them. Test binaries only; nothing in pramvel selects it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "journal/journal.h"

namespace svctest {

class ScriptedJournal : public journal::Layer {
 public:
  kit::Error devErr;
  uint64_t dev = 42;
  std::string uuid = "0A1B2C3D-0000-1111-2222-333344445555";
  uint64_t head = 1000;
  bool running = true;

  kit::Result<uint64_t> DeviceOfPath(const std::string&) override {
    if (devErr) return devErr;
    return dev;
  }
  std::string VolumeUUID(uint64_t) override { return uuid; }
  uint64_t CurrentEventID() override { return head; }
  bool ServiceRunning() override { return running; }
  kit::Result<std::unique_ptr<journal::Stream>> CreateStream(journal::StreamParams) override {
    return kit::New("stream creation refused");
  }
};

// Installs a layer for one scope.
struct JournalScope {
  std::shared_ptr<ScriptedJournal> layer = std::make_shared<ScriptedJournal>();
  std::shared_ptr<journal::Layer> prev = journal::SetLayer(layer);
  ~JournalScope() { journal::SetLayer(prev); }
};

}  // namespace svctest
