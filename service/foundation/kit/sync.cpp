#include "kit/sync.h"

#include <cstdio>
#include <cstdlib>

#include "kit/context.h"

namespace kit {

WaitGroup::WaitGroup() : zero_(0) { zero_.Close(); }

void WaitGroup::Add(int n) {
  Chan<Unit> reached;
  {
    std::lock_guard<std::mutex> l(mu_);
    int before = count_;
    count_ += n;
    if (count_ < 0) {
      std::fputs("kit: negative WaitGroup counter\n", stderr);
      std::abort();
    }
    if (before == 0 && count_ > 0) zero_ = Chan<Unit>(0);
    if (before > 0 && count_ == 0) reached = zero_;
  }
  // Closed outside the lock and through our own handle: a waiter may destroy
  // the group as soon as it wakes.
  reached.Close();
}

Chan<Unit> WaitGroup::Zero() {
  std::lock_guard<std::mutex> l(mu_);
  return zero_;
}

void WaitGroup::Wait() { Zero().Recv(); }

bool WaitGroup::WaitFor(Duration d) {
  Timer t(d);
  RecvCase<Unit> z(Zero());
  RecvCase<Time> timeout(t.C());
  return Select(z, timeout) == 0;
}

int WaitGroup::Count() {
  std::lock_guard<std::mutex> l(mu_);
  return count_;
}

Error Semaphore::Acquire(const Context& ctx) {
  SendCase<Unit> take(slots_, Unit{});
  RecvCase<Unit> done(ctx.Done());
  if (Select(take, done) == 0) return Error();
  return ctx.Err();
}

void Semaphore::Release() {
  Unit u;
  bool ok;
  slots_.TryRecv(u, ok);
}

}  // namespace kit
