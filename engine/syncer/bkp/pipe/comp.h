#pragma once
// The compression stage: splits each object-start batch into one upload batch per upload
// id, compresses each (or packs it into a bag) on the CPU pool in a task of its own, and
// hands it to the URL fetch stage when the service needs the compressed size first, else
// straight to the upload stage. At most max(2N, 4) batches compress at once, N being the
// operation's CPU thread count; the worker waits for a slot, so object start is held
// back through the queue of 10.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "infra/sync/semaphore.h"
#include "syncer/bkp/batch/mod.h"
#include "syncer/bkp/batch/upload.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::comp {

inline constexpr size_t kQueueCapacity = 10;

class CompStage {
 public:
  template <class T>
  using Sender = infra::sync::mpsc::Sender<T>;

  // Creates the queue and spawns the worker; the worker ends when every sender is gone.
  static Sender<batch::Batch> start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                    Sender<batch::upload::UploadBatch> upload_tx,
                                    Sender<batch::upload::UploadBatch> fetch_url_tx);
  // The stage table's row: needs the upload and URL fetch senders, stores its own.
  static infra::Expected<infra::Unit, error::Error> start_stage(pipeline::StageStart a);

  // Compression slots for N CPU threads.
  static uint64_t permits_for(uint64_t cpu_threads) { return cpu_threads > 2 ? 2 * cpu_threads : 4; }

  // One upload batch: compress, release the slot, send on (or fail the batch).
  static boost::asio::awaitable<void> compress_upload_batch(std::shared_ptr<context::Context> ctx,
                                                            Sender<batch::upload::UploadBatch> upload_tx,
                                                            Sender<batch::upload::UploadBatch> fetch_url_tx,
                                                            batch::upload::UploadBatch b,
                                                            infra::sync::Semaphore::Permit permit);
};

}  // namespace syncer::bkp::pipe::comp
