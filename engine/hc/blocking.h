#pragma once
// Runs store work on the blocking pool and awaits it; a task that cannot be joined
// becomes TaskJoinError.

#include <memory>
#include <type_traits>

#include "hc/hc.h"
#include "infra/runtime.h"

namespace hc {

using RuntimeRef = std::shared_ptr<const infra::runtime::SpannedRuntime>;

// Awaits a blocking-pool task (start it with rt->spawn_blocking in the caller's body).
template <class R>
boost::asio::awaitable<R> join_blocking(infra::runtime::JoinHandle<R> h) {
  auto r = co_await h.join();
  if (!r) co_return infra::unexpected(error::Error(error::ErrorKind::task_join(r.error().to_string())));
  R out = std::move(*r);
  co_return out;
}

}  // namespace hc
