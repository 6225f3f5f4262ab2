#pragma once
// The object-commit stage: gathers commit items into batches by weight and hold time,
// commits each batch in a task of its own within the session's memory limit, answers
// the callers through the batch, and hands the committed blocks to the hash-cache
// commit stage. File, folder, container and delete commits of the command handlers
// enter through a forwarder queue of their own.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/batch/commit_batch.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/data_limit.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::objcommit {

// Both input queues hold this many items.
inline constexpr size_t kQueueCapacity = 40;

class ObjCommitStage {
 public:
  template <class T>
  using Sender = infra::sync::mpsc::Sender<T>;

  struct Inputs {
    Sender<batch::commit::CommitFeed> main;
    Sender<batch::commit::CommitFeed> commit_file;
  };

  // Creates both queues and starts the file-commit forwarder and the main task.
  static Inputs start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                      Sender<batch::hc::HCCommitList> hc_tx);
  // The stage table's row: needs the hash-cache commit sender, stores both inputs.
  static infra::Expected<infra::Unit, error::Error> start_stage(pipeline::StageStart a);

  // One commit call for the batch, then the mapping of its answer; the permit goes when
  // the call returns.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> object_commit(
      std::shared_ptr<context::Context> ctx, batch::commit::CommitBatch& b, DataLimit::Permit permit);
};

}  // namespace syncer::bkp::pipe::objcommit
