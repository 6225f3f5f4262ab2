// One replaceable clock for the whole service, with timers and tickers whose
// channels take part in Select. Tests install a FakeClock and move time by
// hand, so retry budgets, tickers and time-outs run without real waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "kit/chan.h"

namespace kit {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Calls fire(now) once, on a clock-owned thread, when d has passed.
  // Gives an id for Cancel. fire must not block.
  virtual uint64_t Schedule(Duration d, std::function<void(Time)> fire) = 0;
  // True when the call had not yet fired and never will.
  virtual bool Cancel(uint64_t id) = 0;
};

// The clock every kit timer and the rest of the service read.
std::shared_ptr<Clock> GetClock();
// GetClock()->Now().
Time Now();
// Installs a clock (null: the real one) and gives the previous one. Timers
// already running stay on the clock they started with.
std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> c);

// Real time, with one timer thread started on first use.
std::shared_ptr<Clock> RealClock();

// Time that moves only when Advance is called; due timers fire inside Advance.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1700000000)));
  ~FakeClock() override;
  Time Now() override;
  uint64_t Schedule(Duration d, std::function<void(Time)> fire) override;
  bool Cancel(uint64_t id) override;
  // Moves time forward, firing every timer that falls due on the way, in order.
  void Advance(Duration d);
  // Timers scheduled and not yet fired or cancelled.
  size_t Pending();
  // Waits (in real time) until at least n timers are pending, so a test can
  // advance only once the code under test has armed its timer. False after
  // the real-time safety limit.
  bool AwaitPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Timers ever scheduled (a re-armed timer counts again), and a wait until at least n were,
  // so a test can tell that a timer was armed anew rather than still pending from before.
  uint64_t Scheduled();
  bool AwaitScheduled(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A timer that sends the time once on C() (capacity 1) when d has passed.
class Timer {
 public:
  explicit Timer(Duration d, std::shared_ptr<Clock> clock = GetClock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  const Chan<Time>& C() const { return ch_; }
  // True when the timer was still pending.
  bool Stop();
  // Stops and re-arms; true when it was still pending.
  bool Reset(Duration d);

 private:
  std::shared_ptr<Clock> clock_;
  Chan<Time> ch_;
  uint64_t id_ = 0;
};

// Sends the time on C() (capacity 1) every d; ticks a slow reader misses are dropped.
class Ticker {
 public:
  // REQUIRES: d > 0.
  explicit Ticker(Duration d, std::shared_ptr<Clock> clock = GetClock());
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  const Chan<Time>& C() const;
  void Stop();
  void Reset(Duration d);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A channel that receives the time once d has passed.
Chan<Time> After(Duration d, const std::shared_ptr<Clock>& clock = GetClock());
// Waits d on the service clock.
void Sleep(Duration d, const std::shared_ptr<Clock>& clock = GetClock());

}  // namespace kit
