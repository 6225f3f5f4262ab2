#include "pauser/pauser.h"

#include "logger/logger.h"

namespace pauser {

pauser::pauser(std::shared_ptr<logger::Logger> log)
    : resumeCh_(0), pauseCh_(0), logger_(std::move(log)) {
  resumeCh_.Close();
}

kit::Chan<kit::Unit> pauser::currentResume() {
  std::lock_guard l(mu_);
  return resumeCh_;
}

void pauser::Pause() {
  std::lock_guard l(mu_);
  if (isPaused_.load(std::memory_order_relaxed)) return;
  pauseCh_.Close();
  resumeCh_ = kit::Chan<kit::Unit>(0);
  isPaused_.store(true, std::memory_order_release);
}

void pauser::Resume() {
  std::lock_guard l(mu_);
  if (!isPaused_.load(std::memory_order_relaxed)) return;
  pauseCh_ = kit::Chan<kit::Unit>(0);
  resumeCh_.Close();
  isPaused_.store(false, std::memory_order_release);
}

bool pauser::waitPaused(std::string_view stage, const kit::Chan<kit::Unit>* abort) {
  if (logger_) logger_->Info({"message", "Pausing", "Stage", stage});
  kit::RecvCase<kit::Unit> resumed(currentResume());
  bool aborted = false;
  if (abort) {
    kit::RecvCase<kit::Unit> ab(*abort);
    aborted = kit::Select(ab, resumed) == 0;
    if (!aborted) {  // both may have been ready: the abort wins
      kit::Unit u;
      bool ok = true;
      aborted = abort->TryRecv(u, ok) && !ok;
    }
  } else {
    kit::Select(resumed);
  }
  if (logger_) logger_->Info({"message", "Resuming", "Stage", stage});
  return aborted;
}

void pauser::Enforce(std::string_view stage) {
  if (!isPaused_.load(std::memory_order_acquire)) return;
  waitPaused(stage, nullptr);
}

bool pauser::EnforceOrAbort(std::string_view stage, const kit::Chan<kit::Unit>& abort) {
  if (!isPaused_.load(std::memory_order_acquire)) return false;
  return waitPaused(stage, &abort);
}

}  // namespace pauser
