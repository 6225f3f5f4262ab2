#pragma once
// The cache-server upload stage: PUTs each compressed upload batch to its pre-signed URL
// (retries, URL refresh) within the pipeline's upload data limit, and sends every block
// of an uploaded batch to the cache-server commit stage with the upload's ETag. A failed
// PUT to the cache server marks it disconnected for the session; the batch is then given
// up quietly when falling back to the cloud is allowed (its blocks are in the cloud), or
// fails its files with the abort hint when it is not.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/kw_commit/kw_commit_batch.h"
#include "syncer/bkp/kw_upload/kw_upload_batch.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/data_limit.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::kw_upload::kw_upload_stage {

inline constexpr size_t kQueueCapacity = 40;
// Descriptor refreshes one batch may make after expired URLs.
inline constexpr int32_t kRefreshBudget = 10;

class KWUploadStage {
 public:
  using Sender = infra::sync::mpsc::Sender<kw_upload_batch::KWUploadBatch>;
  using CommitSender = infra::sync::mpsc::Sender<kw_commit::kw_commit_batch::KWCommitFeed>;

  // Creates the queue and spawns the worker; the guard goes when the worker ends.
  static Sender start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard, CommitSender commit_tx,
                      DataLimit limit);
  static infra::Expected<infra::Unit, error::Error> start_stage(pipe::pipeline::StageStart a);

  // How an upload failed: the error, and whether it was a PUT to a cache-server URL that
  // failed (only that marks the cache server disconnected).
  struct Failure {
    error::Error error;
    bool cache_put_failed = false;
  };
  // The PUT with retries and URL refresh, then the hand-over of the blocks to the commit
  // queue. A batch without payload succeeds at once and sends nothing.
  static boost::asio::awaitable<infra::Expected<infra::Unit, Failure>> upload_batch(
      std::shared_ptr<context::Context> ctx, CommitSender commit_tx, kw_upload_batch::KWUploadBatch& b);

  // One batch: upload_batch, then the statistics or the failure's handling.
  static boost::asio::awaitable<void> upload(std::shared_ptr<context::Context> ctx, CommitSender commit_tx,
                                             DataLimit::Permit permit, kw_upload_batch::KWUploadBatch b);
};

}  // namespace syncer::bkp::kw_upload::kw_upload_stage
