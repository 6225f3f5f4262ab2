#pragma once
// Sleeps by the process clock (infra::clock), so tests can move time by hand.

#include <chrono>

#include "infra/sync/wait_core.h"

namespace infra::sync {

namespace detail {
struct SleepCore : WaitCore {
  WaitList sleepers;
};
}  // namespace detail

inline boost::asio::awaitable<void> sleep_until(clock::TimePoint at) {
  auto core = std::make_shared<detail::SleepCore>();
  co_await detail::wait(core, &core->sleepers, std::make_shared<detail::Node>(),
                        [&] { return clock::now() >= at; }, at);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  return sleep_until(clock::now() + d);
}

}  // namespace infra::sync
