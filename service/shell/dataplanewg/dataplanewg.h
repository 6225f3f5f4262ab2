// The service wait group: counts the running statistics rebuilds, so the
// desktop client can ask whether the service may stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace utils {

class DataplaneWG {
 public:
  // Raises the counter by one (every caller passes 1).
  void Add(int n);
  // Lowers the counter by one, never below 0.
  void Done();
  bool IsDone();
  // Waits until the counter is 0.
  void Wait();

 private:
  std::mutex wgMutex_;
  std::condition_variable cv_;
  int64_t wg_ = 0;
  int32_t counter_ = 0;
};

}  // namespace utils
