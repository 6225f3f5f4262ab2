#pragma once
// The cache-server commit stage: gathers the uploaded blocks into batches by weight and
// hold time and confirms each batch to the data service; the blocks are finished for
// their files when the batch is decided. Batches in flight hold a byte limit of the
// operation's memory limit.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/kw_commit/kw_commit_batch.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/data_limit.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::kw_commit::kw_commit_stage {

inline constexpr size_t kQueueCapacity = 40;
// Bound on the configured batch weight of this stage.
inline constexpr uint64_t kMaxBatchWeight = 400;

class KWCommitStage {
 public:
  using Sender = infra::sync::mpsc::Sender<kw_commit_batch::KWCommitFeed>;

  // Creates the queue and spawns the worker; the guard goes when the worker ends.
  static Sender start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard);
  static infra::Expected<infra::Unit, error::Error> start_stage(pipe::pipeline::StageStart a);

  // "restsdk::QnApi::kw_upload_commit" through the retry loop, then the answer's check.
  // The permit goes when the call returns.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> kw_commit(
      std::shared_ptr<context::Context> ctx, const kw_commit_batch::KWCommitBatch& b, DataLimit::Permit permit);
};

}  // namespace syncer::bkp::kw_commit::kw_commit_stage
