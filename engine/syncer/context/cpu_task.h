#pragma once
// CPU-bound work of an operation (checksums, compression) on the process CPU pool.
// The calling task waits on a one-shot reply, not on a worker.

#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "infra/cpu_pool.h"
#include "syncer/context/context.h"

namespace syncer::context {

// The job's value; ReplyDropped when it threw, CpuPoolBuild when no pool can be made.
// A caller that leaves before the answer drops the reply; the value is then discarded.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<infra::Expected<R, error::Error>> cpu_task(const Context& ctx, F f) {
  auto pool = ctx.cpu_pool();
  if (!pool) co_return infra::unexpected(std::move(pool.error()));
  auto rx = (*pool)->spawn(std::move(f));
  auto r = co_await rx.recv();
  if (!r) co_return infra::unexpected(error::Error::reply_dropped());
  co_return std::move(*r);
}

}  // namespace syncer::context
