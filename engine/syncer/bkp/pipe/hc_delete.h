#pragma once
// The hash-cache delete stage: file deletions leave the local caches (per-file cache
// and blob registry rows) in batches before they are handed to the object commit,
// whose answer reaches the caller.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/batch/commit.h"
#include "syncer/bkp/batch/hc_delete.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::hc_delete {

inline constexpr size_t kQueueCapacity = 40;

class HCDeleteStage {
 public:
  template <class T>
  using Sender = infra::sync::mpsc::Sender<T>;

  static Sender<batch::hc_delete::DeleteFeed> start(std::shared_ptr<context::Context> ctx,
                                                    waitg::waitgroup::WaitGuard guard,
                                                    Sender<batch::commit::CommitFeed> commit_tx);
  static infra::Expected<infra::Unit, error::Error> start_stage(pipeline::StageStart a);
  static boost::asio::awaitable<void> handle_delete(std::shared_ptr<context::Context> ctx,
                                                    Sender<batch::commit::CommitFeed> commit_tx,
                                                    batch::hc_delete::DeleteFeedStructBatch b);
};

}  // namespace syncer::bkp::pipe::hc_delete
