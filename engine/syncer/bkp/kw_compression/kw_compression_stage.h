#pragma once
// The cache-server compression stage: one task per upload batch compresses its block, or
// packs its blocks into a bag, and hands it to the cache-server upload stage.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/kw_upload/kw_upload_batch.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::kw_compression::kw_compression_stage {

inline constexpr size_t kQueueCapacity = 10;

class KWCompStage {
 public:
  using Sender = infra::sync::mpsc::Sender<kw_upload::kw_upload_batch::KWUploadBatch>;

  // Creates the queue and spawns the worker; the guard goes when the worker ends.
  static Sender start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard, Sender upload_tx);
  static infra::Expected<infra::Unit, error::Error> start_stage(pipe::pipeline::StageStart a);

  // "Block" or "Bag" by the descriptor's upload type (exact text); another type: 100029.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> compress(
      kw_upload::kw_upload_batch::KWUploadBatch& b, const context::Context& ctx);
  // One batch: compression, then the send; a failure goes to the batch's files.
  static boost::asio::awaitable<void> compress_batch(std::shared_ptr<context::Context> ctx, Sender upload_tx,
                                                     kw_upload::kw_upload_batch::KWUploadBatch b);
};

}  // namespace syncer::bkp::kw_compression::kw_compression_stage
