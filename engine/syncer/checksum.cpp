#include "syncer/checksum.h"

#include <utility>

#include "syncer/context/cpu_task.h"

namespace syncer::checksum {

boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> ChecksumObj::write(const context::Context& ctx,
                                                                                     const uint8_t* p, uint64_t len) {
  auto held = co_await lock_.acquire(1);
  if (!state_ || !p || len == 0) co_return infra::Unit{};
  auto job = [h = *state_, p, len]() mutable {
    h.update_buf(p, len);
    return std::move(h);
  };
  auto r = co_await context::cpu_task(ctx, std::move(job));
  if (!r) co_return infra::unexpected(std::move(r).error());
  *state_ = std::move(*r);
  co_return infra::Unit{};
}
boost::asio::awaitable<std::vector<uint8_t>> ChecksumObj::finish() {
  auto held = co_await lock_.acquire(1);
  if (!state_) co_return std::vector<uint8_t>{};
  co_return state_->finish();
}

}  // namespace syncer::checksum
