#include "platform/mainthread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

std::atomic<int> location_request_completed{0};
std::once_flag app_once;
std::atomic<bool> app_initialized{false};

// The run loop: a wait on a flag only StopMainRunLoop sets.
std::mutex loop_mu;
std::condition_variable loop_cv;
bool loop_stopped = false;

// Runs until stopped: the platform's run of 1e10 seconds is, in practice,
// the life of the process.
void RunMainRunLoop() {
  std::unique_lock lock(loop_mu);
  loop_cv.wait(lock, [] { return loop_stopped; });
  loop_stopped = false;
}

}  // namespace

LocationAuthorization locationAuthorizationStatus() {
  return LocationAuthorization::kAuthorizedWhenInUse;
}

void ensureAppInitialized() {
  std::call_once(app_once, [] { app_initialized.store(true); });
}

bool appInitialized() { return app_initialized.load(); }

void markLocationPermissionRequestCompleted() { location_request_completed.store(1); }

int locationPermissionRequestCompleted() { return location_request_completed.load(); }

void requestLocationAccess() {
  ensureAppInitialized();
  // Authorisation is granted here, so there is never a "not determined"
  // answer that would need a request.
  markLocationPermissionRequestCompleted();
  RunMainRunLoop();
}

void StopMainRunLoop() {
  {
    std::lock_guard lock(loop_mu);
    loop_stopped = true;
  }
  loop_cv.notify_all();
}

}  // namespace platform
