// The item engine: runs a stream of independent work items, with an optional
// bound on how many run at once, and reports the first failure.
//
// Engines are started and ended by the thousand (one per folder, one per
// file being restored), so their tasks run on a process-wide set of parked
// threads instead of threads of their own: a thread that finishes a task
// takes the next queued one, and one left idle for a while ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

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

// The parked threads engines run their tasks on. Every task gets a thread at
// once (a parked one, else a new one): tasks may block on each other, so
// none waits for another to end. Bounds are the engines' business.
class WorkerCache {
 public:
  static WorkerCache& Process();
  explicit WorkerCache(std::chrono::milliseconds idle) : idle_(idle) {}
  WorkerCache(const WorkerCache&) = delete;
  WorkerCache& operator=(const WorkerCache&) = delete;
  // Waits for parked threads to end; tasks must have ended.
  ~WorkerCache();

  // Runs fn on a thread; an error when no thread could be had. onCrash is
  // told about an exception escaping fn (the process then ends with status
  // 1); null uses the process-wide crash handler.
  kit::Error Run(std::function<void()> fn, kit::CrashHandler onCrash = nullptr);

  uint64_t ThreadsStarted() const { return started_.load(); }
  uint64_t Parked();

 private:
  struct Task {
    std::function<void()> fn;
    kit::CrashHandler onCrash;
  };
  void Loop(Task first);
  void RunTask(Task& t);

  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable gone_;
  std::deque<Task> queued_;  // never longer than parked_
  uint64_t parked_ = 0;
  uint64_t live_ = 0;
  bool closing_ = false;
  std::atomic<uint64_t> started_{0};
};

class Engine {
 public:
  // Start and Wait are each called once, Wait after Start, by the same owner.
  // A failure stops the pulling of new items; running items run to their end.
  // onCrash is told about an exception escaping Next or Process (the process
  // then ends with status 1); null uses the process-wide crash handler.
  Engine(std::shared_ptr<Collection> collection, uint64_t bound, kit::CrashHandler onCrash,
         WorkerCache* cache = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Start(const kit::Context& ctx);
  // For an engine without a collection, fed by its owner: waits for a slot,
  // then runs the item on a parked thread. Saves the pulling thread and its
  // hand-off of every item. False, with the item not run, once a failure
  // exists. Wait then waits for the items run.
  bool Run(std::shared_ptr<Item> item, const kit::Context& ctx);
  // Waits until pulling has ended and every started item has returned; gives
  // the first failure, or none.
  kit::Error Wait();
  kit::Error StartAndWait(const kit::Context& ctx);

  // The most items the engine ran at once, each on a thread of its own.
  uint64_t WorkersStarted() const { return peak_.load(); }

 private:
  void Pull(const kit::Context& ctx);
  // Waits for a slot, then hands the item to a thread.
  void Launch(const std::shared_ptr<Item>& item, const kit::Context& ctx);
  // Processes one item, then gives back its slot and its count.
  void RunItem(const std::shared_ptr<Item>& item, const kit::Context& ctx);
  void Fail(const kit::Error& e);

  std::shared_ptr<Collection> collection_;
  uint64_t slots_;
  WorkerCache& cache_;
  kit::CrashHandler onCrash_;
  std::mutex mu_;
  std::condition_variable slotFree_;
  uint64_t running_ = 0;  // items holding a slot, under mu_
  kit::WaitGroup waitGroup_;  // the pulling task and every running item
  std::atomic<bool> failed_{false};
  kit::Error err_;  // the first failure, under mu_
  std::atomic<uint64_t> peak_{0};
  bool started_ = false;
  bool waited_ = false;
};

std::unique_ptr<Engine> NewEngine(std::shared_ptr<Collection> collection, uint64_t bound,
                                  kit::CrashHandler onCrash = nullptr);

}  // namespace engine
