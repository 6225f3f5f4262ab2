// OS threads for tasks. Large worker pools start many of them, so each
// gets a moderate fixed stack instead of the system default (8 MiB).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/result.h"

namespace kit {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kDefaultStackSize = 1024 * 1024;  // sanitizers grow frames
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kDefaultStackSize = 1024 * 1024;
#else
inline constexpr size_t kDefaultStackSize = 256 * 1024;
#endif
#else
inline constexpr size_t kDefaultStackSize = 256 * 1024;
#endif

// Told about an exception that escaped a task; the task's thread ends the
// process with status 1 after it returns.
using CrashHandler = std::function<void(std::string_view task, std::string_view what)>;

// Replaces the process-wide handler (the default writes to standard error).
void SetCrashHandler(CrashHandler h);

struct ThreadOptions {
  std::string name;  // shown by the system (first 15 bytes)
  size_t stackSize = kDefaultStackSize;
  CrashHandler onCrash;  // overrides the process-wide handler when set

  static ThreadOptions Named(std::string name, size_t stackSize = kDefaultStackSize) {
    ThreadOptions o;
    o.name = std::move(name);
    o.stackSize = stackSize;
    return o;
  }
};

// Starts fn on a new detached thread; an error when the system refuses one.
Error Go(std::function<void()> fn, ThreadOptions opts = {});

// A joinable thread with the same stack and crash rules; joins on destruction.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  ~Thread();
  static Result<Thread> Start(std::function<void()> fn, ThreadOptions opts = {});
  void Join();
  bool Joinable() const { return started_; }

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

}  // namespace kit
