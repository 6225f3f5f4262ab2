#pragma once
// The special-range upload stage: gathers the one-block zero and sparse ranges that the
// hash-cache stage hands on into batches bounded by block count and hold time, and
// registers each batch with the data service in one call. No data travels; the call only
// names the ranges per file.
//
// Each batch holds its ranges (their permits and their files' wait units) until its call
// has ended and its outcome is on the files, so a file's close and commit see it. The
// answer is read per path: a path the service does not confirm fails its file.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "qnspec/special_chunk.h"
#include "syncer/bkp/batch/upload_special.h"
#include "syncer/bkp/types.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::upload_special {

inline constexpr size_t kQueueCapacity = 40;

class UploadSpecialStage {
 public:
  using Sender = infra::sync::mpsc::Sender<types::SrcChunkSpecial>;
  using Answer = std::vector<qnspec::special_chunk::SpecialChunkRsp>;

  // Creates the queue and spawns the stage task, which ends once every sender is gone
  // (the batch gathered then is still sent); the guard goes with the task.
  static infra::Expected<Sender, error::Error> start(std::shared_ptr<context::Context> ctx,
                                                     waitg::waitgroup::WaitGuard guard);

  // The call "restsdk::QnApi::special_chunks" through the retry loop; the decoded answer.
  static boost::asio::awaitable<infra::Expected<Answer, error::Error>> upload_special(
      std::shared_ptr<context::Context> ctx, const batch::upload_special::UploadSpecialBatch& b);

  // One batch: the call, the outcome on the files, then the release of the ranges.
  static boost::asio::awaitable<void> handle_feed(std::shared_ptr<context::Context> ctx,
                                                  batch::upload_special::UploadSpecialBatch b);

 private:
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> worker(
      std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
      infra::sync::mpsc::Receiver<types::SrcChunkSpecial> rx);
};

}  // namespace syncer::bkp::pipe::upload_special
