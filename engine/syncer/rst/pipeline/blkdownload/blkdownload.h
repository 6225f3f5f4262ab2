#pragma once
// The restore's download stage, between the block-metadata stage and decompression. Each
// unit is cut into sub-batches that fit the operation's memory limit; each sub-batch
// reserves its blocks' bytes, waits for room under the data limit, and is downloaded in a
// task of its own. A downloaded buffer is sliced into its blocks, which go on to the
// decompression queue as views of the buffer, each carrying its share of the reservation.
//
// Tasks: the stage task (the stage's unit of the restore's wait group) and one download task
// per sub-batch. Each holds a copy of the Downloader, and so a sender of the decompression
// queue: that queue closes when the last of them has ended.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "qnconnector/client/message.h"
#include "syncer/data_limit.h"
#include "syncer/error.h"
#include "syncer/rst/pipedefs.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}
namespace syncer::rst::restore_process {
class RestoreProcess;
}

namespace syncer::rst::pipeline::blkdownload {

inline constexpr size_t kDownloadQueue = 100;
inline constexpr uint8_t kUrlRefreshes = 10;

class Downloader {
 public:
  struct Started {
    infra::runtime::JoinHandle<void> task;
    infra::sync::mpsc::Sender<pipedefs::BlockMeta> tx;  // 100 slots
  };

  // 100068 without a sync configuration; everything given is then dropped.
  static infra::Expected<Started, error::Error> start(
      std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
      infra::sync::mpsc::Sender<pipedefs::CompressedDataBlock> decompress_tx,
      std::shared_ptr<restore_process::RestoreProcess> router);

  Downloader(std::shared_ptr<context::Context> ctx, infra::sync::mpsc::Sender<pipedefs::CompressedDataBlock> tx,
             std::shared_ptr<restore_process::RestoreProcess> router, DataLimit limit);

  // Bytes a block counts in a split and a reservation: its file or component chunk's size.
  static uint64_t block_bytes(const pipedefs::ObjectBlock& b);

  // Consecutive blocks whose bytes sum to at most `mem_limit` (0: the whole unit). A block
  // larger than the limit gets 100103 and joins no sub-batch.
  boost::asio::awaitable<std::vector<pipedefs::BlockMeta>> split_download_batch(pipedefs::BlockMeta unit,
                                                                                uint64_t mem_limit) const;
  // Reserves, takes data-limit permits and starts the sub-batch's download task.
  boost::asio::awaitable<void> process_download_batch(pipedefs::BlockMeta batch) const;
  // Slices every block, then sends them in order, each with its share of `reservation`. A
  // cache-server unit that cannot be sliced marks the cache server disconnected and gives
  // 100106 (nothing sent, nothing released); another slicing failure is returned as is.
  boost::asio::awaitable<infra::Status<error::Error>> handle_blocks(const pipedefs::BlockMeta& unit,
                                                                    qnconnector::client::Body buf,
                                                                    pipedefs::MemReservation& reservation) const;
  // Routes the error to every block of the unit, then gives `reservation` back.
  boost::asio::awaitable<void> propagate_errors_and_dereserve(const pipedefs::BlockMeta& unit, error::Error e,
                                                              pipedefs::MemReservation& reservation) const;
  boost::asio::awaitable<void> propagate_error(std::string path, error::Error e,
                                               qnspec::restore_spec::DataChunk chunk) const;

  // The task bodies.
  static boost::asio::awaitable<void> get_blocks(Downloader self, infra::sync::mpsc::Receiver<pipedefs::BlockMeta> rx,
                                                 waitg::waitgroup::WaitGuard guard);
  static boost::asio::awaitable<void> download_blocks(Downloader self, pipedefs::MemReservation reservation,
                                                      uint64_t data_size, pipedefs::BlockMeta batch,
                                                      DataLimit::Permit permit);

  const DataLimit& data_limit() const { return limit_; }

 private:
  // One downloaded part: its blocks go on, or its error to each of them.
  boost::asio::awaitable<void> deliver_part(const pipedefs::BlockMeta& part,
                                            infra::Expected<qnconnector::client::Body, error::Error> result,
                                            pipedefs::MemReservation& reservation, uint64_t map_id,
                                            bool may_fall_back) const;

  std::shared_ptr<context::Context> ctx_;
  mutable infra::sync::mpsc::Sender<pipedefs::CompressedDataBlock> tx_;
  std::shared_ptr<restore_process::RestoreProcess> router_;
  DataLimit limit_;
};

}  // namespace syncer::rst::pipeline::blkdownload
