#pragma once
// The URL fetch stage: upload batches whose service wants the compressed size before it
// signs a URL are gathered by count and hold time, asked for in one upload-information
// call per gathering (cloud-only batches in a call of their own), given their records and
// passed to the upload stage. Groups hold a byte budget of twice the data limit while
// their call runs, so a slow service holds back compression.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/batch/fetch_url.h"
#include "syncer/bkp/batch/upload.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/data_limit.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::fetch_url {

inline constexpr size_t kQueueCapacity = 40;

class FetchUrlStage {
 public:
  using Sender = infra::sync::mpsc::Sender<batch::upload::UploadBatch>;

  static Sender start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard, Sender upload_tx);
  // The stage table's row: needs the upload sender, stores its own.
  static infra::Expected<infra::Unit, error::Error> start_stage(pipeline::StageStart a);

  // The budget of the stage's groups: twice the data limit, saturating.
  static uint64_t budget_for(uint64_t data_limit) { return data_limit > UINT64_MAX / 2 ? UINT64_MAX : 2 * data_limit; }

  // One group: the call, then each batch given its record and sent on, or failed.
  static boost::asio::awaitable<void> handle_batch(std::shared_ptr<context::Context> ctx,
                                                   batch::fetch_url::FetchUploadInfo g, Sender upload_tx,
                                                   DataLimit::Permit permit);
};

}  // namespace syncer::bkp::pipe::fetch_url
