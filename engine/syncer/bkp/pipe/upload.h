#pragma once
// The upload stage: PUTs each upload batch's payload to its pre-signed URL (object
// storage or the cache server) under the session's byte budget, with the retry policy of
// that target and up to ten refreshes of an expired URL, then hands every unit to the
// object-commit stage with the store's ETag. A cache-server failure other than an expired
// URL marks the cache server disconnected for the session and moves the batch to the
// fallback stage.
//
// Batches take their bytes from the budget in queue order: a batch that waits holds up
// those behind it.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/batch/commit.h"
#include "syncer/bkp/batch/upload.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/data_limit.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::upload {

inline constexpr size_t kQueueCapacity = 40;
// Expired-URL refreshes per batch.
inline constexpr int32_t kUrlRefreshes = 10;

class UploadStage {
 public:
  using Sender = infra::sync::mpsc::Sender<batch::upload::UploadBatch>;
  using CommitSender = infra::sync::mpsc::Sender<batch::commit::CommitFeed>;

  static Sender start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard, CommitSender commit_tx,
                      Sender fallback_tx, DataLimit limit);
  // The stage table's row: needs the commit and fallback senders, stores its own.
  static infra::Expected<infra::Unit, error::Error> start_stage(pipeline::StageStart a);

  // Uploads the payload and, on success, empties the batch into the commit queue. On
  // failure the caller still owns what the batch holds; a cache-server failure comes back
  // as 100106 (the batch belongs to the fallback stage). The permit goes right after the
  // PUT. A batch without payload fails with 100035.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> upload_batch(
      std::shared_ptr<context::Context> ctx, CommitSender commit_tx, DataLimit::Permit permit,
      batch::upload::UploadBatch& b);

  // The hand-off after a successful PUT: a file commit per block that carries one, one
  // chunk list per file for the rest, then attributes and components. 100028 when the
  // commit stage has gone.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> send_to_batch_commit(
      CommitSender& commit_tx, batch::upload::UploadBatch& b, const std::string& etag, bool kw);

  // The per-batch task: upload, then route a fallback to its queue or fail the batch.
  static boost::asio::awaitable<void> upload(std::shared_ptr<context::Context> ctx, CommitSender commit_tx,
                                             Sender fallback_tx, DataLimit::Permit permit,
                                             batch::upload::UploadBatch b);
};

}  // namespace syncer::bkp::pipe::upload
