#include "kit/thread.h"

#include <pthread.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace kit {
namespace {

std::mutex gCrashMu;
CrashHandler& GlobalCrashHandler() {
  static auto* h = new CrashHandler();
  return *h;
}

struct Start {
  std::function<void()> fn;
  ThreadOptions opts;
};

void ReportCrash(const ThreadOptions& opts, std::string_view what) {
  CrashHandler h = opts.onCrash;
  if (!h) {
    std::lock_guard<std::mutex> l(gCrashMu);
    h = GlobalCrashHandler();
  }
  if (h) {
    h(opts.name, what);
  } else {
    std::fprintf(stderr, "crash in task %s: %.*s\n", opts.name.c_str(), static_cast<int>(what.size()),
                 what.data());
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

void* Trampoline(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  if (!s->opts.name.empty()) {
    pthread_setname_np(pthread_self(), s->opts.name.substr(0, 15).c_str());
  }
  try {
    s->fn();
  } catch (const std::exception& e) {
    ReportCrash(s->opts, e.what());
  } catch (...) {
    ReportCrash(s->opts, "unknown exception");
  }
  return nullptr;
}

Error Spawn(std::function<void()> fn, ThreadOptions opts, bool detach, pthread_t* out) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = opts.stackSize < static_cast<size_t>(PTHREAD_STACK_MIN) ? static_cast<size_t>(PTHREAD_STACK_MIN)
                                                                           : opts.stackSize;
  pthread_attr_setstacksize(&attr, stack);
  if (detach) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* s = new Start{std::move(fn), std::move(opts)};
  pthread_t t;
  int rc = pthread_create(&t, &attr, Trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    return Wrap(FromErrno(rc), "failed to start thread");
  }
  if (out) *out = t;
  return Error();
}

}  // namespace

void SetCrashHandler(CrashHandler h) {
  std::lock_guard<std::mutex> l(gCrashMu);
  GlobalCrashHandler() = std::move(h);
}

Error Go(std::function<void()> fn, ThreadOptions opts) { return Spawn(std::move(fn), std::move(opts), true, nullptr); }

Result<Thread> Thread::Start(std::function<void()> fn, ThreadOptions opts) {
  pthread_t t;
  if (Error e = Spawn(std::move(fn), std::move(opts), false, &t)) return e;
  Thread th;
  th.handle_ = static_cast<unsigned long>(t);
  th.started_ = true;
  return th;
}

Thread::Thread(Thread&& o) noexcept : handle_(o.handle_), started_(o.started_) { o.started_ = false; }

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    Join();
    handle_ = o.handle_;
    started_ = o.started_;
    o.started_ = false;
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

}  // namespace kit
