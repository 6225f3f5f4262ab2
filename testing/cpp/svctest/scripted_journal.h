// A journal layer whose answers a test sets: device, volume UUID, head,
// whether the service runs, failures, and recorded events that its streams
// replay. Test binaries only; nothing in pramvel selects it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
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

class ScriptedStream;

// What the layer and its streams share: the open streams (for events
// appended later) and counters a test can wait on.
struct ScriptedJournalState {
  std::mutex mu;
  std::set<ScriptedStream*> streams;
  std::atomic<int> liveThreads{0};    // delivery threads not yet ended
  std::atomic<uint64_t> delivered{0};  // events whose callback has returned
};

// Started, it delivers the recorded events above its since-id in callbacks
// of `chunk` events, then HistoryDone carrying the head (nothing of this when
// stalled), then every event appended later, one callback each, until
// stopped. With misroute set, callbacks carry that number instead of the
// stream's own.
class ScriptedStream : public journal::Stream {
 public:
  struct Script {
    std::vector<RecordedEvent> events;
    uint64_t head = 0;
    size_t chunk = 1;
    bool stall = false;
    bool startFails = false;
    uintptr_t misroute = 0;
  };

  ScriptedStream(journal::StreamParams p, Script s, std::shared_ptr<ScriptedJournalState> shared)
      : p_(std::move(p)), s_(std::move(s)), shared_(std::move(shared)) {
    if (s_.chunk == 0) s_.chunk = 1;
    std::lock_guard l(shared_->mu);
    shared_->streams.insert(this);
  }
  ~ScriptedStream() override {
    {
      std::lock_guard l(shared_->mu);
      shared_->streams.erase(this);
    }
    Release();
  }
  bool Start() override {
    if (s_.startFails) return false;
    ++shared_->liveThreads;
    thread_ = std::thread([this] {
      run();
      --shared_->liveThreads;
    });
    return true;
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
  void Append(const RecordedEvent& e) {
    std::lock_guard l(mu_);
    live_.push_back(e);
    cv_.notify_all();
  }

 private:
  void run() {
    if (!s_.stall) {
      std::vector<RecordedEvent> due;
      for (const auto& e : s_.events) {
        if (e.id > p_.sinceID) due.push_back(e);
      }
      due.push_back({"/", s_.head, 0x10});
      for (size_t i = 0; i < due.size() && !isStopped(); i += s_.chunk) {
        deliver({due.begin() + i, due.begin() + std::min(due.size(), i + s_.chunk)});
      }
    }
    for (;;) {
      RecordedEvent e;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stopped_ || !live_.empty(); });
        if (stopped_) return;
        e = live_.front();
        live_.pop_front();
      }
      deliver({e});
    }
  }
  void deliver(const std::vector<RecordedEvent>& es) {
    std::vector<std::string> paths;
    std::vector<uint32_t> flags;
    std::vector<uint64_t> ids;
    for (const auto& e : es) {
      paths.push_back(e.path);
      flags.push_back(e.flags);
      ids.push_back(e.id);
    }
    p_.callback(s_.misroute != 0 ? s_.misroute : p_.info, paths, flags, ids);
    shared_->delivered += es.size();
  }
  bool isStopped() {
    std::lock_guard l(mu_);
    return stopped_;
  }

  journal::StreamParams p_;
  Script s_;
  std::shared_ptr<ScriptedJournalState> shared_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<RecordedEvent> live_;
  std::thread thread_;
};

class ScriptedJournal : public journal::Layer {
 public:
  std::vector<RecordedEvent> events;
  size_t chunk = 100;
  bool stall = false;
  bool startFails = false;
  uintptr_t misroute = 0;
  kit::Error createErr;
  std::vector<journal::StreamParams> created;  // creation arguments of every stream

  kit::Error devErr;
  uint64_t dev = 42;
  std::string uuid = "0A1B2C3D-0000-1111-2222-333344445555";
  uint64_t head = 1000;
  bool running = true;
  std::atomic<int> deviceQueries{0};  // DeviceOfPath calls

  std::shared_ptr<ScriptedJournalState> state = std::make_shared<ScriptedJournalState>();

  kit::Result<uint64_t> DeviceOfPath(const std::string&) override {
    ++deviceQueries;
    if (devErr) return devErr;
    return dev;
  }
  std::string VolumeUUID(uint64_t) override { return uuid; }
  uint64_t CurrentEventID() override { return head; }
  bool ServiceRunning() override { return running; }
  kit::Result<std::unique_ptr<journal::Stream>> CreateStream(journal::StreamParams p) override {
    created.push_back(p);
    if (createErr) return createErr;
    ScriptedStream::Script s{events, head, chunk, stall, startFails, misroute};
    return std::unique_ptr<journal::Stream>(std::make_unique<ScriptedStream>(std::move(p), std::move(s), state));
  }
  // A live event for every open stream, after its history.
  void Append(const RecordedEvent& e) {
    std::lock_guard l(state->mu);
    for (auto* s : state->streams) s->Append(e);
  }
};

// Installs a layer for one scope.
struct JournalScope {
  std::shared_ptr<ScriptedJournal> layer = std::make_shared<ScriptedJournal>();
  std::shared_ptr<journal::Layer> prev = journal::SetLayer(layer);
  ~JournalScope() { journal::SetLayer(prev); }
};

}  // namespace svctest
