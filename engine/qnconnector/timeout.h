#pragma once
// Runs an operation under a time-out by the engine clock. Internal to the connector
// and the HTTP client; include from .cpp files only.
//
// Boost 1.81's awaitable `||` is not used for this: it co_spawns each branch, and a
// branch cancelled before its first run (its sibling finished at once, say a bind
// failure) throws from inside co_spawn's entry point, which no handler catches and
// the process aborts. Here the operation's own cancellation signal is only emitted
// once it has started, both on one strand; a stop asked for earlier keeps it from
// starting at all.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "infra/clock.h"
#include "infra/sync/oneshot.h"

namespace qnconnector::detail {

// A time-out in milliseconds as nanoseconds, saturating instead of wrapping.
inline std::chrono::nanoseconds millis(uint64_t ms) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000000;
  return ms >= kMax ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(static_cast<int64_t>(ms) * 1000000);
}

template <class T>
struct TimeoutGate {
  boost::asio::cancellation_signal signal;
  bool started = false;
  bool finished = false;
  bool stop_before_start = false;
};

template <class T>
struct TimeoutDone {
  std::exception_ptr error;
  std::optional<T> value;  // empty when stopped before it started
};

template <class T>
boost::asio::awaitable<std::optional<T>> timeout_runner(std::shared_ptr<TimeoutGate<T>> gate,
                                                        boost::asio::awaitable<T> op) {
  if (gate->stop_before_start) co_return std::nullopt;
  gate->started = true;
  co_return co_await std::move(op);
}

// The operation's value, or nullopt when `timeout` passed first (the operation is then
// cancelled and waited for, so nothing it borrowed outlives this call). A time-out
// past the clock's range means none. The caller's cancellation reaches the operation
// the same way and then unwinds the caller with operation_aborted.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::nanoseconds timeout) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto gate = std::make_shared<TimeoutGate<T>>();
  auto channel = infra::sync::oneshot::channel<TimeoutDone<T>>();
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  asio::co_spawn(strand, timeout_runner<T>(gate, std::move(op)),
                 asio::bind_cancellation_slot(gate->signal.slot(),
                                              [gate, tx = std::move(tx)](std::exception_ptr e,
                                                                         std::optional<T> v) mutable {
                                                gate->finished = true;
                                                (void)tx.send(TimeoutDone<T>{e, std::move(v)});
                                              }));
  const auto stop = [gate, strand] {
    asio::post(strand, [gate, strand] {
      if (!gate->started) {
        gate->stop_before_start = true;
      } else if (!gate->finished) {
        gate->signal.emit(asio::cancellation_type::terminal);
        // co_spawn's slot handler may queue the emission on the strand with a bare
        // pointer into the gate's signal; if the operation ends on its own first, the
        // gate would be freed under it. Hold the gate until that queued step has run.
        asio::post(strand, [gate] {});
      }
    });
  };
  const auto now = infra::clock::now();
  const bool bounded = timeout < infra::clock::TimePoint::max() - now;

  bool cancelled = false;
  infra::Expected<TimeoutDone<T>, infra::sync::oneshot::RecvError> got =
      infra::unexpected(infra::sync::oneshot::RecvError::TimedOut);
  try {
    if (bounded) got = co_await rx.recv_timeout(timeout);
    else got = co_await rx.recv();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  if (!got) {
    // Timed out or cancelled: stop the operation and wait for it to let go.
    stop();
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      try {
        got = co_await rx.recv();
        break;
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        cancelled = true;
      }
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::nullopt;
  }
  if (got->error) std::rethrow_exception(got->error);
  co_return std::move(got->value);
}

}  // namespace qnconnector::detail
