#include "itemengine/engine.h"

#include <cstdio>
#include <cstdlib>

namespace engine {

Engine::Engine(std::shared_ptr<Collection> collection, uint64_t bound, kit::CrashHandler onCrash)
    : collection_(std::move(collection)),
      bounded_(bound > 0),
      semaChan_(bound > 0 ? bound : kUnboundedLimit),
      errChan_(0),
      work_(0),
      onCrash_(std::move(onCrash)) {}

Engine::~Engine() {
  // An owner that never waited must not leave threads behind that use us.
  if (started_ && !waited_) Wait();
}

std::unique_ptr<Engine> NewEngine(std::shared_ptr<Collection> collection, uint64_t bound, kit::CrashHandler onCrash) {
  return std::make_unique<Engine>(std::move(collection), bound, std::move(onCrash));
}

kit::ThreadOptions Engine::Options(const char* name) const {
  auto o = kit::ThreadOptions::Named(name);
  o.onCrash = onCrash_;
  return o;
}

namespace {
// The engine cannot go on without its threads; as with a crash, the process ends.
void MustStart(const kit::Error& e) {
  if (!e) return;
  std::fprintf(stderr, "item engine: %s\n", e.Text().c_str());
  std::_Exit(1);
}
}  // namespace

void Engine::Start(const kit::Context& ctx) {
  started_ = true;
  errWaitGroup_.Add(1);
  MustStart(kit::Go(
      [this] {
        while (auto e = errChan_.Recv()) {
          std::lock_guard<std::mutex> l(errMu_);
          if (!err_) {
            err_ = *e;
            failed_.store(true);
          }
        }
        errWaitGroup_.Done();
      },
      Options("engine-errors")));
  waitGroup_.Add(1);
  MustStart(kit::Go([this, ctx] { Pull(ctx); }, Options("engine-pull")));
}

void Engine::Pull(kit::Context ctx) {
  while (!failed_.load()) {
    auto [item, more] = collection_->Next(ctx);
    if (!more) break;
    // Bounded or not, at most the slot count of items run at once.
    semaChan_.Send(true);
    waitGroup_.Add(1);
    Dispatch(std::move(item), ctx);
  }
  waitGroup_.Done();
}

void Engine::Dispatch(std::shared_ptr<Item> item, const kit::Context& ctx) {
  auto job = std::make_pair(std::move(item), ctx);
  // An idle item thread waiting on the hand-over channel takes it; otherwise a
  // new one starts, up to the slot count, so threads are reused and bounded.
  if (work_.TrySend(job)) return;
  if (workersStarted_.load() >= semaChan_.Cap()) {
    // Every thread exists; the one whose item gave back our slot takes it soon.
    work_.Send(std::move(job));
    return;
  }
  workerGroup_.Add(1);
  workersStarted_.fetch_add(1);
  kit::Error spawn = kit::Go(
      [this, job]() mutable {
        for (;;) {
          RunItem(job);
          job = {};
          auto next = work_.Recv();
          if (!next) break;
          job = std::move(*next);
        }
        workerGroup_.Done();
      },
      Options("engine-item"));
  if (spawn) {
    // No thread to be had: the item runs here, which also slows the pulling.
    workersStarted_.fetch_sub(1);
    workerGroup_.Done();
    RunItem(job);
  }
}

void Engine::RunItem(std::pair<std::shared_ptr<Item>, kit::Context>& job) {
  if (job.first) {
    kit::Error e = job.first->Process(job.second);
    if (e) {
      // Pulling stops as soon as a failure exists; the collector decides which one is kept.
      failed_.store(true);
      errChan_.Send(e);
    }
  }
  bool slot, ok;
  semaChan_.TryRecv(slot, ok);
  waitGroup_.Done();
}

kit::Error Engine::Wait() {
  waited_ = true;
  waitGroup_.Wait();
  work_.Close();
  workerGroup_.Wait();
  errChan_.Close();
  errWaitGroup_.Wait();
  std::lock_guard<std::mutex> l(errMu_);
  return err_;
}

kit::Error Engine::StartAndWait(const kit::Context& ctx) {
  Start(ctx);
  return Wait();
}

}  // namespace engine
