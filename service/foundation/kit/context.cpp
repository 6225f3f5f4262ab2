#include "kit/context.h"

#include <mutex>
#include <vector>

namespace kit {

Error Canceled() {
  static const Error e = New("context canceled");
  return e;
}

Error DeadlineExceeded() {
  static const Error e = New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  Chan<Unit> done{0};
  Error err;
  std::optional<Time> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<Clock> clock;
  uint64_t timerId = 0;
  bool hasTimer = false;

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> l(mu);
      if (err) return;
      err = why;
      done.Close();
      kids.swap(children);
      if (hasTimer) clock->Cancel(timerId);
    }
    for (auto& k : kids) {
      if (auto s = k.lock()) s->Cancel(why);
    }
  }
};

Chan<Unit> Context::Done() const { return s_ ? s_->done : Chan<Unit>(); }

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->err;
}

std::optional<Time> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->deadline;
}

namespace {
// Links the child to the parent, or cancels it at once when the parent is done.
void Attach(const std::shared_ptr<Context::State>& parent, const std::shared_ptr<Context::State>& child) {
  if (!parent) return;
  Error parentErr;
  {
    std::lock_guard<std::mutex> l(parent->mu);
    if (parent->err) {
      parentErr = parent->err;
    } else {
      auto& kids = parent->children;
      std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      kids.push_back(child);
    }
    if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
      child->deadline = parent->deadline;
    }
  }
  if (parentErr) child->Cancel(parentErr);
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  Attach(parent.s_, s);
  std::weak_ptr<Context::State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  auto s = std::make_shared<Context::State>();
  s->deadline = deadline;
  Attach(parent.s_, s);
  s->clock = GetClock();
  Duration left = deadline - s->clock->Now();
  if (left <= Duration::zero()) {
    s->Cancel(DeadlineExceeded());
  } else {
    std::weak_ptr<Context::State> weak = s;
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->err) {
      s->timerId = s->clock->Schedule(left, [weak](Time) {
        if (auto st = weak.lock()) st->Cancel(DeadlineExceeded());
      });
      s->hasTimer = true;
    }
  }
  std::weak_ptr<Context::State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel(Canceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, GetClock()->Now() + std::chrono::duration_cast<Time::duration>(d));
}

}  // namespace kit
