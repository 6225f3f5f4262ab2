#pragma once
// The cache-server upload-information stage: during a cache resync it gathers the blocks
// the hash cache already knows into batches by weight and hold time, asks the data service
// per batch which of them the cache server lacks, finishes the present ones, and hands one
// upload batch per upload id to the cache-server compression stage.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/kw_upload/kw_upload_batch.h"
#include "syncer/bkp/kw_upload_info/kw_upload_info_batch.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::kw_upload_info::kw_upload_info_stage {

inline constexpr size_t kQueueCapacity = 40;
// Bound on the configured batch weight of this stage.
inline constexpr uint64_t kMaxBatchWeight = 400;

class KWUploadInfoStage {
 public:
  using Sender = infra::sync::mpsc::Sender<kw_upload_info_batch::KWUploadInfoFeed>;
  using NextSender = infra::sync::mpsc::Sender<kw_upload::kw_upload_batch::KWUploadBatch>;

  // Creates the queue and spawns the worker; the guard goes when the worker ends.
  static Sender start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard, NextSender next);
  // The stage table's row: needs the compression queue, stores this one.
  static infra::Expected<infra::Unit, error::Error> start_stage(pipe::pipeline::StageStart a);

  // "restsdk::QnApi::kw_upload_info" through the retry loop, then the answer applied to
  // the batch. A batch without block ids makes no call.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> kw_upload_info(
      std::shared_ptr<context::Context> ctx, kw_upload_info_batch::KWUploadInfoBatch& b);

  // One batch: the disconnected check, the call, the split and the sends.
  static boost::asio::awaitable<void> handle_batch(std::shared_ptr<context::Context> ctx,
                                                   kw_upload_info_batch::KWUploadInfoBatch b, NextSender next);
};

}  // namespace syncer::bkp::kw_upload_info::kw_upload_info_stage
