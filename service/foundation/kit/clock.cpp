#include "kit/clock.h"

#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kit {
namespace {

// Timers keyed by (due time, id) so equal deadlines fire in scheduling order.
template <class TP>
class TimerQueue {
 public:
  uint64_t Add(TP due, std::function<void(Time)> fn) {
    uint64_t id = ++next_;
    byId_[id] = due;
    q_.emplace(std::make_pair(due, id), std::move(fn));
    return id;
  }
  bool Remove(uint64_t id) {
    auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    q_.erase(std::make_pair(it->second, id));
    byId_.erase(it);
    return true;
  }
  bool Empty() const { return q_.empty(); }
  size_t Size() const { return q_.size(); }
  TP FirstDue() const { return q_.begin()->first.first; }
  std::function<void(Time)> PopFirst() {
    auto it = q_.begin();
    auto fn = std::move(it->second);
    byId_.erase(it->first.second);
    q_.erase(it);
    return fn;
  }

 private:
  uint64_t next_ = 0;
  std::map<std::pair<TP, uint64_t>, std::function<void(Time)>> q_;
  std::unordered_map<uint64_t, TP> byId_;
};

class RealClockImpl : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }

  uint64_t Schedule(Duration d, std::function<void(Time)> fire) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) {
      started_ = true;
      // The clock lives for the whole process; its thread never ends.
      std::thread([this] { Run(); }).detach();
    }
    uint64_t id = q_.Add(std::chrono::steady_clock::now() + d, std::move(fire));
    cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) override {
    std::lock_guard<std::mutex> l(mu_);
    return q_.Remove(id);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (q_.Empty()) {
        cv_.wait(l);
        continue;
      }
      auto due = q_.FirstDue();
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(l, due);
        continue;
      }
      auto fn = q_.PopFirst();
      l.unlock();
      fn(Now());
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  TimerQueue<std::chrono::steady_clock::time_point> q_;
};

std::mutex gClockMu;
std::shared_ptr<Clock>& CurrentClock() {
  static auto* c = new std::shared_ptr<Clock>(RealClock());
  return *c;
}

}  // namespace

std::shared_ptr<Clock> RealClock() {
  // Never destroyed: detached timer threads may use it until exit.
  static auto* real = new std::shared_ptr<Clock>(std::make_shared<RealClockImpl>());
  return *real;
}

std::shared_ptr<Clock> GetClock() {
  std::lock_guard<std::mutex> l(gClockMu);
  return CurrentClock();
}

Time Now() { return GetClock()->Now(); }

std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> c) {
  std::lock_guard<std::mutex> l(gClockMu);
  auto prev = CurrentClock();
  CurrentClock() = c ? std::move(c) : RealClock();
  return prev;
}

// ---- FakeClock ----

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable changed;
  Time now;
  TimerQueue<Time> q;
  uint64_t scheduled = 0;
};

FakeClock::FakeClock(Time start) : s_(std::make_unique<State>()) { s_->now = start; }
FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->now;
}

uint64_t FakeClock::Schedule(Duration d, std::function<void(Time)> fire) {
  std::lock_guard<std::mutex> l(s_->mu);
  auto due = s_->now + std::chrono::duration_cast<Time::duration>(d);
  uint64_t id = s_->q.Add(due, std::move(fire));
  ++s_->scheduled;
  s_->changed.notify_all();
  return id;
}

bool FakeClock::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->q.Remove(id);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> l(s_->mu);
  Time target = s_->now + std::chrono::duration_cast<Time::duration>(d);
  while (!s_->q.Empty() && s_->q.FirstDue() <= target) {
    Time due = s_->q.FirstDue();
    if (due > s_->now) s_->now = due;
    auto fn = s_->q.PopFirst();
    Time at = s_->now;
    l.unlock();
    fn(at);  // may schedule again (tickers)
    l.lock();
  }
  s_->now = target;
}

size_t FakeClock::Pending() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->q.Size();
}

bool FakeClock::AwaitPending(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->changed.wait_for(l, limit, [&] { return s_->q.Size() >= n; });
}

uint64_t FakeClock::Scheduled() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->scheduled;
}

bool FakeClock::AwaitScheduled(uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->changed.wait_for(l, limit, [&] { return s_->scheduled >= n; });
}

// ---- Timer ----

Timer::Timer(Duration d, std::shared_ptr<Clock> clock) : clock_(std::move(clock)), ch_(1) {
  Chan<Time> ch = ch_;
  id_ = clock_->Schedule(d, [ch](Time t) { ch.TrySend(t); });
}

Timer::~Timer() { clock_->Cancel(id_); }

bool Timer::Stop() { return clock_->Cancel(id_); }

bool Timer::Reset(Duration d) {
  bool was = clock_->Cancel(id_);
  // Drop a value that fired but was never read, so the new deadline is what C() reports.
  Time stale;
  bool ok;
  ch_.TryRecv(stale, ok);
  Chan<Time> ch = ch_;
  id_ = clock_->Schedule(d, [ch](Time t) { ch.TrySend(t); });
  return was;
}

// ---- Ticker ----

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  std::shared_ptr<Clock> clock;
  Chan<Time> ch{1};
  std::mutex mu;
  Duration period;
  uint64_t id = 0;
  uint64_t generation = 0;
  bool stopped = false;

  void Arm() {
    // REQUIRES: mu held.
    std::weak_ptr<State> weak = shared_from_this();
    uint64_t gen = generation;
    id = clock->Schedule(period, [weak, gen](Time t) {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard<std::mutex> l(s->mu);
      if (s->stopped || s->generation != gen) return;
      s->ch.TrySend(t);
      s->Arm();
    });
  }
};

Ticker::Ticker(Duration d, std::shared_ptr<Clock> clock) : s_(std::make_shared<State>()) {
  s_->clock = std::move(clock);
  s_->period = d;
  std::lock_guard<std::mutex> l(s_->mu);
  s_->Arm();
}

Ticker::~Ticker() { Stop(); }

const Chan<Time>& Ticker::C() const { return s_->ch; }

void Ticker::Stop() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->stopped = true;
  s_->clock->Cancel(s_->id);
}

void Ticker::Reset(Duration d) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->clock->Cancel(s_->id);
  ++s_->generation;
  s_->stopped = false;
  s_->period = d;
  s_->Arm();
}

Chan<Time> After(Duration d, const std::shared_ptr<Clock>& clock) {
  Chan<Time> ch(1);
  clock->Schedule(d, [ch](Time t) { ch.TrySend(t); });
  return ch;
}

void Sleep(Duration d, const std::shared_ptr<Clock>& clock) {
  if (d <= Duration::zero()) return;
  After(d, clock).Recv();
}

}  // namespace kit
