#pragma once
// The special-range hash-cache stage, first of the two special-range stages: for every
// zero or sparse range a file writes it drops the file's cached checksums inside the
// range, then splits the range into one-block ranges for the upload stage, each with one
// permit of the special data limit split off the range's own, a new chunk id and a new
// unit of the file's wait group.
//
// One task per range, so a slow cache does not hold the queue. Failures reach the writer
// only as the file's error, set before the range's wait unit is released.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/batch/feed.h"
#include "syncer/bkp/types.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::hc_special {

inline constexpr size_t kQueueCapacity = 40;

class HCSpecialStage {
 public:
  using Sender = infra::sync::mpsc::Sender<batch::SpecialChunkFeed>;
  using UploadSender = infra::sync::mpsc::Sender<types::SrcChunkSpecial>;

  // Creates the queue and spawns the stage task. The task ends at the end marker (what is
  // queued behind it is dropped, its permits and units released) or once every sender is
  // gone; range tasks still running keep their clone of `upload_tx`.
  static infra::Expected<Sender, error::Error> start(std::shared_ptr<context::Context> ctx,
                                                     waitg::waitgroup::WaitGuard guard, UploadSender upload_tx);

 private:
  static boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                             UploadSender upload_tx,
                                             infra::sync::mpsc::Receiver<batch::SpecialChunkFeed> rx);
  static boost::asio::awaitable<void> chunk_task(std::shared_ptr<context::Context> ctx, UploadSender upload_tx,
                                                 types::SrcChunkSpecial chunk);
  // Drops the file's cached blocks inside the range.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> handle_hc(
      const types::SrcChunkSpecial& chunk);
  // Sends the one-block ranges in offset order.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> handle_chunk(
      UploadSender& upload_tx, types::SrcChunkSpecial& chunk);
};

}  // namespace syncer::bkp::pipe::hc_special
