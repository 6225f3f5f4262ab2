#pragma once
// The first expunge stage: requests batched, their deletion started at the data service, the
// hash cache cleared of the newest versions deleted, and every started path handed on to the
// commit stage.

#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "qnspec/expunge.h"
#include "syncer/error.h"
#include "syncer/expunge/expunge.h"
#include "syncer/expunge/expungecommit.h"
#include "waitg/waitgroup.h"

namespace syncer::expunge::expungestart {

// Both stage queues hold this many items.
inline constexpr std::size_t kQueueCapacity = 40;

// One item of the start queue: a request with its reply handle, or the pipeline's shutdown.
struct ExpungeStartFeed {
  struct Request {
    qnspec::expunge::ExpungeStartRequest req;
    expunge::ExpungeContext ctx;
  };
  struct Shutdown {};
  std::variant<Request, Shutdown> v;

  uint64_t weight() const { return 1; }
};

class ExpungeStartStage {
 public:
  // Makes the commit queue and spawns the worker in the context's runtime; returns the commit
  // queue's receiving end, which closes once the worker and its last batch task are done.
  static infra::sync::mpsc::Receiver<expungecommit::ExpungeCommitFeed> start(
      std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
      infra::sync::mpsc::Receiver<ExpungeStartFeed> rx, std::shared_ptr<hc::HCManager> hcm);

  // POST of the batch to expungeDeleteStarts through the retry loop.
  static boost::asio::awaitable<infra::Expected<qnspec::expunge::BatchExpungeStartResponse, error::Error>>
  expunge_start(std::shared_ptr<context::Context> ctx, qnspec::expunge::BatchExpungeStartRequest req);
};

}  // namespace syncer::expunge::expungestart
