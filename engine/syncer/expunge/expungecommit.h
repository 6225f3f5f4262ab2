#pragma once
// The second expunge stage: started paths, with the cookies their starts gave, committed in
// batches; the only place where an expunge request ends in success.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "qnspec/expunge.h"
#include "syncer/error.h"
#include "syncer/expunge/expunge.h"
#include "waitg/waitgroup.h"

namespace syncer::expunge::expungecommit {

// A started path on its way to the commit.
struct ExpungeCommitFeed {
  qnspec::expunge::ExpungeCommitRequest req;
  expunge::ExpungeContext ctx;

  uint64_t weight() const { return 1; }
};

class ExpungeCommitStage {
 public:
  // Spawns the worker in the context's runtime; it ends once the commit queue is closed and
  // drained, releasing `guard` then.
  static void start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                    infra::sync::mpsc::Receiver<ExpungeCommitFeed> rx);

  // POST of the batch to expungeDeleteCommits through the retry loop.
  static boost::asio::awaitable<infra::Expected<qnspec::expunge::BatchExpungeCommitResponse, error::Error>>
  expunge_commit(std::shared_ptr<context::Context> ctx, qnspec::expunge::BatchExpungeCommitRequest req);
};

}  // namespace syncer::expunge::expungecommit
