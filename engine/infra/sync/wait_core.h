#pragma once
// The waiting machinery behind every async primitive of the engine: a waiter is a
// completion handler parked in a list of the primitive's shared state. It completes
// when the primitive hands it what it waited for, when its deadline passes (timed_out),
// or when its cancellation slot fires (operation_aborted). Completions are always
// posted to the waiter's own executor, never run inside the primitive's lock, so a
// releasing thread never runs another task's code.

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "infra/clock.h"

namespace infra::sync::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Handler = asio::any_completion_handler<void(ErrorCode)>;

struct Node;
using NodePtr = std::shared_ptr<Node>;
using WaitList = std::deque<NodePtr>;

struct Node {
  virtual ~Node() = default;
  // Optional because Boost 1.81's any_completion_handler move-assignment recurses for
  // ever; handlers are only ever move-constructed (emplace).
  std::optional<Handler> handler;
  WaitList* list = nullptr;  // where it waits; null once it left
  uint64_t amount = 0;       // what it asks for (permits, ...)
  clock::TimerPtr timer;
};

struct Ready {
  Handler handler;
  ErrorCode ec;
};
using ReadyList = std::vector<Ready>;

inline void post_all(ReadyList& ready) {
  for (auto& r : ready) {
    auto ex = asio::prefer(asio::get_associated_executor(r.handler, asio::system_executor()),
                           asio::execution::blocking.never,
                           asio::execution::relationship.continuation);
    ex.execute([h = std::move(r.handler), ec = r.ec]() mutable { std::move(h)(ec); });
  }
  ready.clear();
}

// Base of a primitive's shared state.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  virtual ~WaitCore() = default;
  std::mutex mu;

  // Under mu: takes `n` out of its list and queues its completion.
  static void wake(const NodePtr& n, ReadyList& out, ErrorCode ec = {}) {
    n->list = nullptr;
    out.push_back(Ready{std::move(*n->handler), ec});
    n->handler.reset();
    if (n->timer) n->timer->cancel();
  }
  // Under mu: wakes the first waiter of a list, if any.
  static bool wake_front(WaitList& l, ReadyList& out, ErrorCode ec = {}) {
    if (l.empty()) return false;
    NodePtr n = std::move(l.front());
    l.pop_front();
    wake(n, out, ec);
    return true;
  }
  static void wake_all(WaitList& l, ReadyList& out, ErrorCode ec = {}) {
    while (wake_front(l, out, ec)) {
    }
  }

 protected:
  // Under mu, after a waiter left its list by cancellation or time-out: lets later
  // waiters through when the leaver held them back.
  virtual void on_leave(const NodePtr&, ReadyList&) {}

  template <class>
  friend struct WaitOp;
  friend void abandon(const std::shared_ptr<WaitCore>&, const NodePtr&, ErrorCode);
};

inline void abandon(const std::shared_ptr<WaitCore>& core, const NodePtr& n, ErrorCode ec) {
  ReadyList ready;
  {
    std::lock_guard lk(core->mu);
    if (!n->list) return;  // already woken
    auto& l = *n->list;
    for (auto it = l.begin(); it != l.end(); ++it) {
      if (*it == n) {
        l.erase(it);
        break;
      }
    }
    WaitCore::wake(n, ready, ec);
    core->on_leave(n, ready);
  }
  post_all(ready);
}

// Starts a wait. `check` runs under the core's lock: when it returns true the wait
// completes at once (it has taken what it needed); otherwise the node joins `list`.
template <class Token, class Check>
auto async_wait(std::shared_ptr<WaitCore> core, WaitList* list, NodePtr node, Check check,
                std::optional<clock::TimePoint> deadline, Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode)>(
      [core = std::move(core), list, node = std::move(node), check = std::move(check), deadline](auto handler) mutable {
        // Once the node is parked it may be woken and its task resumed on another thread,
        // which can end the frame holding this initiation: from then on only locals of
        // this call are touched.
        std::shared_ptr<WaitCore> c = std::move(core);
        NodePtr nd = std::move(node);
        const std::optional<clock::TimePoint> dl = deadline;
        // Wrapping the handler puts a forwarding proxy into its slot, so our own
        // cancellation handler goes into the wrapper's slot, before the node is parked.
        Handler h(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) {
          // A late signal finds the node gone and does nothing.
          slot.assign([c, w = std::weak_ptr<Node>(nd)](asio::cancellation_type) {
            if (auto n = w.lock()) abandon(c, n, asio::error::operation_aborted);
          });
        }
        ReadyList ready;
        {
          std::lock_guard lk(c->mu);
          if (check()) {
            ready.push_back(Ready{std::move(h), {}});
          } else {
            nd->handler.emplace(std::move(h));
            nd->list = list;
            list->push_back(nd);
          }
        }
        if (!ready.empty()) {
          post_all(ready);
          return;
        }
        if (dl) {
          auto t = clock::get().schedule(*dl, [c, w = std::weak_ptr<Node>(nd)] {
            if (auto n = w.lock()) abandon(c, n, asio::error::timed_out);
          });
          std::lock_guard lk(c->mu);
          if (nd->list) nd->timer = std::move(t);
          else t->cancel();
        }
      },
      token);
}

// Waits on a core from a coroutine. Cancellation unwinds the waiting coroutine with
// operation_aborted; a passed deadline answers timed_out.
template <class Check>
asio::awaitable<ErrorCode> wait(std::shared_ptr<WaitCore> core, WaitList* list, NodePtr node, Check check,
                                std::optional<clock::TimePoint> deadline = std::nullopt) {
  auto [ec] = co_await async_wait(std::move(core), list, std::move(node), std::move(check), deadline,
                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

}  // namespace infra::sync::detail
