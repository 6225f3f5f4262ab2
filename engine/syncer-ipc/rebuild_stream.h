#pragma once
// The rebuild stream behind an init_map answer's ObjectReceiver: the receiving end of
// the producer's queue behind an asynchronous lock, so that each entry goes to exactly
// one taker even when several next-object commands wait at once.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "infra/sync/channel.h"
#include "infra/sync/semaphore.h"
#include "object_receiver.h"
#include "syncer/bkp/hcutils_map.h"

namespace syncer_ipc::backup {

class RebuildStream final : public ObjectReceiver {
 public:
  explicit RebuildStream(infra::sync::mpsc::Receiver<syncer::bkp::hcutils::SmapMsg> rx) : rx_(std::move(rx)) {}

  // The next entry (an item or the producer's error); none once the producer has ended and
  // the queue is drained, and again on every later call.
  boost::asio::awaitable<std::optional<syncer::bkp::hcutils::SmapMsg>> next() {
    auto turn = co_await lock_.acquire(1);
    if (!turn) co_return std::nullopt;
    auto entry = co_await rx_.recv();
    co_return entry;
  }

 private:
  infra::sync::Semaphore lock_{1};
  infra::sync::mpsc::Receiver<syncer::bkp::hcutils::SmapMsg> rx_;  // taken under lock_
};

}  // namespace syncer_ipc::backup
