// A gate that long loops pass at safe points: free while open, a wait while
// paused. One per screener, backup job and backup front-end; they are paused
// and resumed together when the user pauses a backup.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "kit/chan.h"

namespace logger {
class Logger;
}

namespace pauser {

namespace spec {

class Pauser {
 public:
  virtual ~Pauser() = default;
  // Returns at once while open; while paused logs the stage, waits for Resume.
  virtual void Enforce(std::string_view stage) = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
};

}  // namespace spec

// Starts open. Pause and Resume are idempotent.
class pauser final : public spec::Pauser {
 public:
  explicit pauser(std::shared_ptr<logger::Logger> log);
  pauser(const pauser&) = delete;
  pauser& operator=(const pauser&) = delete;

  void Enforce(std::string_view stage) override;
  // As Enforce, but a paused pass also ends when `abort` closes, so the tasks
  // of an aborted walk are not held at a gate that nobody may ever resume.
  // True when the pass ended by the abort.
  bool EnforceOrAbort(std::string_view stage, const kit::Chan<kit::Unit>& abort);
  void Pause() override;
  void Resume() override;
  bool IsPaused() const { return isPaused_.load(std::memory_order_acquire); }

 private:
  kit::Chan<kit::Unit> currentResume();
  bool waitPaused(std::string_view stage, const kit::Chan<kit::Unit>* abort);

  std::atomic<bool> isPaused_{false};  // the open gate's pass reads only this
  std::mutex mu_;                      // serialises state changes; guards the signals
  kit::Chan<kit::Unit> resumeCh_;      // closed while open
  kit::Chan<kit::Unit> pauseCh_;       // closed while paused
  std::shared_ptr<logger::Logger> logger_;
};

}  // namespace pauser
