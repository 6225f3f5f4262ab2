#include "kit/chan.h"

#include <chrono>

#include "kit/contention.h"

#include <algorithm>
#include <random>
#include <vector>

namespace kit {
namespace detail {

void Waiter::Wake() {
  // No lock of the waiter's own: a wake-up is one store and, when the owner
  // sleeps, one futex wake, so the woken thread never blocks on the waker.
  done.store(1, std::memory_order_release);
  done.notify_one();
}

void Waiter::Wait() {
  while (done.load(std::memory_order_acquire) == 0) done.wait(0, std::memory_order_acquire);
}

namespace {
bool Claim(const WaitEntry& e) {
  int expected = -1;
  return e.w->fired.compare_exchange_strong(expected, e.caseIdx);
}
}  // namespace

bool ChanCore::TryRecvLocked(void* dst, bool* ok) {
  while (!sendq_.empty()) {
    WaitEntry e = sendq_.front();
    sendq_.pop_front();
    if (!Claim(e)) continue;  // that select already completed elsewhere
    if (cap_ == 0) {
      MoveValue(dst, e.slot);
    } else {
      // A sender waits only on a full buffer: take the oldest, append its value.
      BufPop(dst);
      BufPush(e.slot);
    }
    *e.ok = true;
    *ok = true;
    e.w->Wake();
    return true;
  }
  if (BufLen() > 0) {
    BufPop(dst);
    *ok = true;
    return true;
  }
  if (closed_) {
    ZeroValue(dst);
    *ok = false;
    return true;
  }
  return false;
}

bool ChanCore::TrySendLocked(void* src, bool* ok) {
  if (closed_) {
    *ok = false;
    return true;
  }
  while (!recvq_.empty()) {
    WaitEntry e = recvq_.front();
    recvq_.pop_front();
    if (!Claim(e)) continue;
    MoveValue(e.slot, src);
    *e.ok = true;
    *ok = true;
    e.w->Wake();
    return true;
  }
  if (BufLen() < cap_) {
    BufPush(src);
    *ok = true;
    return true;
  }
  return false;
}

void ChanCore::RemoveLocked(Waiter* w) {
  auto drop = [w](std::deque<WaitEntry>& q) {
    q.erase(std::remove_if(q.begin(), q.end(), [w](const WaitEntry& e) { return e.w == w; }), q.end());
  };
  drop(recvq_);
  drop(sendq_);
}

bool ChanCore::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  closed_ = true;
  for (auto& e : recvq_) {
    if (!Claim(e)) continue;
    ZeroValue(e.slot);
    *e.ok = false;
    e.w->Wake();
  }
  for (auto& e : sendq_) {
    if (!Claim(e)) continue;
    *e.ok = false;
    e.w->Wake();
  }
  recvq_.clear();
  sendq_.clear();
  return true;
}

size_t ChanCore::Len() {
  std::lock_guard<std::mutex> l(mu_);
  return BufLen();
}

namespace {

// Locks a set of channels in address order, so two selects never deadlock.
// Most selects name a few channels: those stay off the heap.
class LockAll {
 public:
  explicit LockAll(std::span<CaseSpec> cases) {
    if (cases.size() > kInline) heap_.reserve(cases.size());
    for (auto& c : cases) {
      if (c.ch) Push(c.ch);
    }
    ChanCore** b = begin();
    std::sort(b, b + n_);
    n_ = static_cast<size_t>(std::unique(b, b + n_) - b);
  }
  void Lock() {
    for (size_t i = 0; i < n_; ++i) begin()[i]->mu_.lock();
  }
  void Unlock() {
    for (size_t i = n_; i > 0; --i) begin()[i - 1]->mu_.unlock();
  }
  std::span<ChanCore* const> chans() const { return {cbegin(), n_}; }

 private:
  static constexpr size_t kInline = 8;
  void Push(ChanCore* c) {
    if (heap_.empty() && n_ < kInline) {
      inline_[n_++] = c;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + n_);
    heap_.push_back(c);
    ++n_;
  }
  ChanCore** begin() { return heap_.empty() ? inline_ : heap_.data(); }
  ChanCore* const* cbegin() const { return heap_.empty() ? inline_ : heap_.data(); }

  ChanCore* inline_[kInline] = {};
  std::vector<ChanCore*> heap_;
  size_t n_ = 0;
};

size_t RandomStart(size_t n) {
  if (n <= 1) return 0;
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<size_t>(rng()) % n;
}

}  // namespace

int SelectImpl(std::span<CaseSpec> cases, bool block) {
  LockAll locks(cases);
  locks.Lock();
  size_t n = cases.size();
  size_t start = RandomStart(n);
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    auto& c = cases[i];
    if (!c.ch) continue;
    bool done = c.send ? c.ch->TrySendLocked(c.slot, c.ok) : c.ch->TryRecvLocked(c.slot, c.ok);
    if (done) {
      locks.Unlock();
      return static_cast<int>(i);
    }
  }
  if (!block) {
    locks.Unlock();
    return -1;
  }
  Waiter w;
  for (size_t i = 0; i < n; ++i) {
    auto& c = cases[i];
    if (!c.ch) continue;
    WaitEntry e{&w, static_cast<int>(i), c.slot, c.ok};
    (c.send ? c.ch->sendq_ : c.ch->recvq_).push_back(e);
  }
  locks.Unlock();
  if (contention::On()) {
    auto start = std::chrono::steady_clock::now();
    w.Wait();
    contention::Record(contention::Kind::kBlock, __builtin_return_address(0),
                       std::chrono::steady_clock::now() - start);
  } else {
    w.Wait();
  }
  locks.Lock();
  for (auto* ch : locks.chans()) ch->RemoveLocked(&w);
  locks.Unlock();
  return w.fired.load();
}

}  // namespace detail

int SelectDynamic(std::span<SelectCase* const> cases, bool block) {
  std::vector<detail::CaseSpec> specs;
  specs.reserve(cases.size());
  for (auto* c : cases) specs.push_back(c->Spec());
  return detail::SelectImpl(specs, block);
}

}  // namespace kit
