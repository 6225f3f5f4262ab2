// Wait group, once and counting semaphore.
#pragma once

#include <atomic>
#include <mutex>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace kit {

class Context;

// Counts work in flight; Wait returns once the count is zero.
class WaitGroup {
 public:
  WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // A count below zero is a programming error and ends the process.
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();
  // True when the count reached zero within d on the service clock.
  bool WaitFor(Duration d);
  // A channel closed when the count is zero, for use in Select.
  Chan<Unit> Zero();
  int Count();

 private:
  std::mutex mu_;
  int count_ = 0;
  Chan<Unit> zero_;
};

// Runs a function once; later callers wait until the first run has ended.
// A run that throws still counts as done.
class Once {
 public:
  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct Mark {
      std::atomic<bool>& d;
      ~Mark() { d.store(true, std::memory_order_release); }
    } mark{done_};
    f();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// Counting semaphore over a channel of capacity n, so acquiring can be raced
// against a context or a timer.
class Semaphore {
 public:
  // REQUIRES: n > 0.
  explicit Semaphore(size_t n) : slots_(n) {}
  void Acquire() { slots_.Send(Unit{}); }
  bool TryAcquire() { return slots_.TrySend(Unit{}); }
  // Waits for a permit or the context's end (then gives its error).
  Error Acquire(const Context& ctx);
  void Release();
  size_t InUse() const { return slots_.Len(); }
  size_t Capacity() const { return slots_.Cap(); }
  // Acquire = send, release = receive.
  const Chan<Unit>& Slots() const { return slots_; }

 private:
  Chan<Unit> slots_;
};

}  // namespace kit
