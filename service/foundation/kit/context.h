// Cancellation: a context is done when its cancel function runs, its
// deadline passes on the service clock, or its parent is done.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace kit {

// The errors a done context gives.
Error Canceled();          // "context canceled"
Error DeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // The background context: never done.
  Context() = default;
  static Context Background() { return Context(); }

  // Closed when the context is done; nil (never ready) for the background.
  Chan<Unit> Done() const;
  // None while running; Canceled() or DeadlineExceeded() once done.
  Error Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  std::optional<Time> Deadline() const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Time);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

// A child that is done when cancel runs or the parent is done.
// The cancel function may run any number of times, from any thread.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

}  // namespace kit
