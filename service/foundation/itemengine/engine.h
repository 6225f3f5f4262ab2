// The item engine: runs a stream of independent work items, with an optional
// bound on how many run at once, and reports the first failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "kit/chan.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/sync.h"
#include "kit/thread.h"

namespace engine {

// One unit of work.
class Item {
 public:
  virtual ~Item() = default;
  virtual kit::Error Process(const kit::Context& ctx) = 0;
};

// The source of items. Next may block until an item is available; it gives
// false as second value once the collection is exhausted.
class Collection {
 public:
  virtual ~Collection() = default;
  virtual std::pair<std::shared_ptr<Item>, bool> Next(const kit::Context& ctx) = 0;
};

// Without a bound the engine still runs at most this many items at once: an
// unbounded stream must not start an unbounded number of threads.
inline constexpr uint64_t kUnboundedLimit = 512;

class Engine {
 public:
  // Start and Wait are each called once, Wait after Start, by the same owner.
  // A failure stops the pulling of new items; running items run to their end.
  // onCrash is told about an exception escaping Next or Process (the process
  // then ends with status 1); null uses the process-wide crash handler.
  Engine(std::shared_ptr<Collection> collection, uint64_t bound, kit::CrashHandler onCrash);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Start(const kit::Context& ctx);
  // Waits until pulling has ended and every started item has returned; gives
  // the first failure, or none.
  kit::Error Wait();
  kit::Error StartAndWait(const kit::Context& ctx);

  // How many item threads the engine has started (they are reused).
  uint64_t WorkersStarted() const { return workersStarted_.load(); }

 private:
  struct Shared;
  void Pull(kit::Context ctx);
  void Dispatch(std::shared_ptr<Item> item, const kit::Context& ctx);
  // Processes one item, then gives back its slot and its count.
  void RunItem(std::pair<std::shared_ptr<Item>, kit::Context>& job);
  kit::ThreadOptions Options(const char* name) const;

  std::shared_ptr<Collection> collection_;
  bool bounded_;
  kit::Chan<bool> semaChan_;  // one slot per running item
  kit::Chan<kit::Error> errChan_;
  kit::WaitGroup errWaitGroup_;
  kit::WaitGroup waitGroup_;     // the pulling task and every running item
  kit::WaitGroup workerGroup_;   // item threads, which wait for more work between items
  kit::Chan<std::pair<std::shared_ptr<Item>, kit::Context>> work_;  // hand-over to an idle item thread
  kit::CrashHandler onCrash_;
  std::atomic<bool> failed_{false};
  std::mutex errMu_;
  kit::Error err_;
  std::atomic<uint64_t> workersStarted_{0};
  bool started_ = false;
  bool waited_ = false;
};

std::unique_ptr<Engine> NewEngine(std::shared_ptr<Collection> collection, uint64_t bound,
                                  kit::CrashHandler onCrash = nullptr);

}  // namespace engine
