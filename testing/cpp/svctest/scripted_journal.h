// A journal layer whose answers a test sets: device, volume UUID, head,
// whether the service runs, failures, and recorded events that its streams
// replay. Test binaries only; nothing in pramvel selects it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"

namespace svctest {

struct RecordedEvent {
  std::string path;
  uint64_t id = 0;
  uint32_t flags = 0;
};

// Delivers the recorded events above its since-id in callbacks of `chunk`
// events, then HistoryDone carrying the head; or nothing when stalled.
class ScriptedStream : public journal::Stream {
 public:
  ScriptedStream(journal::StreamParams p, std::vector<RecordedEvent> events, uint64_t head, size_t chunk, bool stall)
      : p_(std::move(p)), events_(std::move(events)), head_(head), chunk_(chunk), stall_(stall) {}
  ~ScriptedStream() override { Release(); }
  void Start() override {
    thread_ = std::thread([this] { run(); });
  }
  void Stop() override {
    std::lock_guard l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Invalidate() override {}
  void Release() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    if (!stall_) {
      std::vector<RecordedEvent> due;
      for (const auto& e : events_) {
        if (e.id > p_.sinceID) due.push_back(e);
      }
      due.push_back({"/", head_, 0x10});
      for (size_t i = 0; i < due.size() && !isStopped(); i += chunk_) {
        std::vector<std::string> paths;
        std::vector<uint32_t> flags;
        std::vector<uint64_t> ids;
        for (size_t j = i; j < due.size() && j < i + chunk_; ++j) {
          paths.push_back(due[j].path);
          flags.push_back(due[j].flags);
          ids.push_back(due[j].id);
        }
        p_.callback(p_.info, paths, flags, ids);
      }
    }
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stopped_; });
  }
  bool isStopped() {
    std::lock_guard l(mu_);
    return stopped_;
  }

  journal::StreamParams p_;
  std::vector<RecordedEvent> events_;
  uint64_t head_;
  size_t chunk_;
  bool stall_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

class ScriptedJournal : public journal::Layer {
 public:
  std::vector<RecordedEvent> events;
  size_t chunk = 100;
  bool stall = false;
  kit::Error createErr;
  std::vector<journal::StreamParams> created;  // creation arguments of every stream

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
  kit::Result<std::unique_ptr<journal::Stream>> CreateStream(journal::StreamParams p) override {
    created.push_back(p);
    if (createErr) return createErr;
    return std::unique_ptr<journal::Stream>(std::make_unique<ScriptedStream>(std::move(p), events, head, chunk, stall));
  }
};

// Installs a layer for one scope.
struct JournalScope {
  std::shared_ptr<ScriptedJournal> layer = std::make_shared<ScriptedJournal>();
  std::shared_ptr<journal::Layer> prev = journal::SetLayer(layer);
  ~JournalScope() { journal::SetLayer(prev); }
};

}  // namespace svctest
