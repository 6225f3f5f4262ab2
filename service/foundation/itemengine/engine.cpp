#include "itemengine/engine.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace engine {

namespace {

// Parked threads end after this long without work.
constexpr std::chrono::seconds kIdle{5};

[[noreturn]] void Crash(const kit::CrashHandler& onCrash, std::string_view what) {
  onCrash("engine-worker", what);
  std::fflush(nullptr);
  std::_Exit(1);
}

// The engine cannot go on without its threads; as with a crash, the process ends.
void MustStart(const kit::Error& e) {
  if (!e) return;
  std::fprintf(stderr, "item engine: %s\n", e.Text().c_str());
  std::_Exit(1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parked threads.

WorkerCache& WorkerCache::Process() {
  // Never destroyed: detached threads may still be parked at exit.
  static auto* c = new WorkerCache(std::chrono::duration_cast<std::chrono::milliseconds>(kIdle));
  return *c;
}

WorkerCache::~WorkerCache() {
  std::unique_lock l(mu_);
  closing_ = true;
  cv_.notify_all();
  gone_.wait(l, [&] { return live_ == 0; });
}

uint64_t WorkerCache::Parked() {
  std::lock_guard l(mu_);
  return parked_;
}

kit::Error WorkerCache::Run(std::function<void()> fn, kit::CrashHandler onCrash) {
  {
    std::unique_lock l(mu_);
    if (parked_ > queued_.size()) {
      queued_.push_back(Task{std::move(fn), std::move(onCrash)});
      l.unlock();
      cv_.notify_one();
      return nullptr;
    }
    ++live_;
  }
  started_.fetch_add(1);
  // Threads start without a crash handler of their own: a task without one
  // lets its exception reach the thread's, which is the process-wide one.
  kit::Error e = kit::Go([this, t = Task{std::move(fn), std::move(onCrash)}]() mutable { Loop(std::move(t)); },
                         kit::ThreadOptions::Named("engine-worker"));
  if (e) {
    std::lock_guard l(mu_);
    --live_;
    gone_.notify_all();
  }
  return e;
}

void WorkerCache::RunTask(Task& t) {
  if (!t.onCrash) {
    t.fn();
  } else {
    try {
      t.fn();
    } catch (const std::exception& e) {
      Crash(t.onCrash, e.what());
    } catch (...) {
      Crash(t.onCrash, "unknown exception");
    }
  }
  // What the task holds goes now, not when the thread next gets work.
  t = Task{};
}

void WorkerCache::Loop(Task t) {
  for (;;) {
    RunTask(t);
    std::unique_lock l(mu_);
    ++parked_;
    cv_.wait_for(l, idle_, [&] { return !queued_.empty() || closing_; });
    --parked_;
    if (!queued_.empty()) {
      t = std::move(queued_.front());
      queued_.pop_front();
      continue;
    }
    --live_;
    gone_.notify_all();
    return;
  }
}

// ---------------------------------------------------------------------------
// The engine.

Engine::Engine(std::shared_ptr<Collection> collection, uint64_t bound, kit::CrashHandler onCrash, WorkerCache* cache)
    : collection_(std::move(collection)),
      slots_(bound > 0 ? bound : kUnboundedLimit),
      cache_(cache ? *cache : WorkerCache::Process()),
      onCrash_(std::move(onCrash)) {}

Engine::~Engine() {
  // An owner that never waited must not leave tasks behind that use us.
  if (started_ && !waited_) Wait();
}

std::unique_ptr<Engine> NewEngine(std::shared_ptr<Collection> collection, uint64_t bound, kit::CrashHandler onCrash) {
  return std::make_unique<Engine>(std::move(collection), bound, std::move(onCrash));
}

void Engine::Start(const kit::Context& ctx) {
  started_ = true;
  waitGroup_.Add(1);
  MustStart(cache_.Run(
      [this, ctx] {
        Pull(ctx);
        waitGroup_.Done();
      },
      onCrash_));
}

void Engine::Fail(const kit::Error& e) {
  std::lock_guard l(mu_);
  if (!err_) err_ = e;
  failed_.store(true);
}

void Engine::Pull(const kit::Context& ctx) {
  while (!failed_.load()) {
    auto [item, more] = collection_->Next(ctx);
    if (!more) break;
    Launch(item, ctx);
  }
}

void Engine::Launch(const std::shared_ptr<Item>& item, const kit::Context& ctx) {
  // Bounded or not, at most the slot count of items run at once.
  {
    std::unique_lock l(mu_);
    slotFree_.wait(l, [&] { return running_ < slots_; });
    ++running_;
    if (running_ > peak_.load()) peak_.store(running_);
  }
  waitGroup_.Add(1);
  // No thread to be had: the item runs here, which also slows the feeding.
  if (cache_.Run([this, item, ctx] { RunItem(item, ctx); }, onCrash_)) RunItem(item, ctx);
}

bool Engine::Run(std::shared_ptr<Item> item, const kit::Context& ctx) {
  started_ = true;
  if (failed_.load()) return false;
  Launch(item, ctx);
  return true;
}

void Engine::RunItem(const std::shared_ptr<Item>& item, const kit::Context& ctx) {
  if (item) {
    // Pulling stops as soon as a failure exists; the first one is kept.
    if (kit::Error e = item->Process(ctx)) Fail(e);
  }
  {
    std::lock_guard l(mu_);
    --running_;
  }
  slotFree_.notify_one();
  waitGroup_.Done();
}

kit::Error Engine::Wait() {
  waited_ = true;
  waitGroup_.Wait();
  std::lock_guard l(mu_);
  return err_;
}

kit::Error Engine::StartAndWait(const kit::Context& ctx) {
  Start(ctx);
  return Wait();
}

}  // namespace engine
