#pragma once
// The restore's last stage: every downloaded block is decoded on the CPU pool, checked
// against its listed checksum, and handed to its object (a file block) or to its
// container's component (a component block). A cache-server block that fails is fetched
// once more from cloud storage. Failures reach the router at the block's own reach.
//
// Tasks: the receive loop (the stage's unit of the restore's wait group), which posts each
// block's decode and check straight to the CPU pool, and one detached task per block for
// its delivery (and a failed block's retry). A semaphore bounds the decodes running at once,
// never the deliveries: the CPU job gives its permit back itself, so the loop can post the
// next block without waiting for a runtime thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/mem.h"
#include "infra/cpu_pool.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "infra/sync/semaphore.h"
#include "qnconnector/client/message.h"
#include "syncer/error.h"
#include "syncer/rst/pipedefs.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}
namespace syncer::rst::restore_process {
class RestoreProcess;
}

namespace syncer::rst::pipeline::decompression {

inline constexpr size_t kDecompressQueue = 100;

class Decompressor {
 public:
  struct Started {
    infra::runtime::JoinHandle<void> task;
    infra::sync::mpsc::Sender<pipedefs::CompressedDataBlock> tx;  // 100 slots
  };

  // Twice the operation's CPU threads, 4 when that is below 5.
  static uint64_t permit_count(const context::Context& ctx);
  static Started start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                       std::shared_ptr<restore_process::RestoreProcess> router);

  Decompressor(std::shared_ptr<context::Context> ctx, std::shared_ptr<restore_process::RestoreProcess> router,
               uint64_t permits);

  // Decodes one block and hands it on; every failure is routed, its memory given back.
  // `held`, when given, is the permit for the first decode.
  boost::asio::awaitable<void> do_decompression(pipedefs::CompressedDataBlock block,
                                                std::optional<infra::sync::Semaphore::Permit> held = std::nullopt) const;
  // One decode (and checksum check) on the CPU pool while holding one permit (`held`, or
  // one taken here).
  boost::asio::awaitable<infra::Expected<infra::mem::BufVec, error::Error>> decompress_with_permit(
      pipedefs::SharedBytes data, std::string compression, std::string block_type, uint64_t size, uint64_t alignment,
      std::vector<uint8_t> checksum, std::optional<infra::sync::Semaphore::Permit> held = std::nullopt) const;

  // Starts one block holding `permit`: its decode and check as a CPU job, then its delivery
  // as a task. The receive loop's step.
  void start_block(pipedefs::CompressedDataBlock block, std::optional<infra::sync::Semaphore::Permit> permit) const;

  // The receive loop.
  static boost::asio::awaitable<void> get_blocks(Decompressor self,
                                                 infra::sync::mpsc::Receiver<pipedefs::CompressedDataBlock> rx,
                                                 waitg::waitgroup::WaitGuard guard);

  // For tests: decodes running now, and the most that ran at once.
  uint64_t running() const { return gauge_->now.load(); }
  uint64_t peak_running() const { return gauge_->peak.load(); }

 private:
  struct Gauge {
    std::atomic<uint64_t> now{0};
    std::atomic<uint64_t> peak{0};
  };
  using Decoded = infra::Expected<infra::mem::BufVec, error::Error>;

  // The CPU work of one block: decode into a spare, then check the checksum.
  static Decoded decode_checked(Gauge& gauge, const infra::mem::Allocator& allocator, qnconnector::client::Body body,
                                std::string_view compression, std::string_view block_type, uint64_t size,
                                uint64_t alignment, const std::vector<uint8_t>& checksum);
  // do_decompression, its first decode's outcome given when `first` is set.
  boost::asio::awaitable<void> finish_block(pipedefs::CompressedDataBlock block, std::optional<Decoded> first,
                                            std::optional<infra::sync::Semaphore::Permit> held) const;
  // Counts a block taken from the queue; false (the block to be dropped) after a
  // restore-level error.
  bool admit(const pipedefs::CompressedDataBlock& block) const;
  // The next queued block that is admitted, without waiting; none when the queue is empty
  // (or the stage has no queue).
  std::optional<pipedefs::CompressedDataBlock> take_queued() const;
  // Posts the block's CPU job holding `permit`.
  void post_job(const std::shared_ptr<infra::runtime::CpuPool>& pool, pipedefs::CompressedDataBlock block,
                std::optional<infra::sync::Semaphore::Permit> permit) const;
  // start_block from a CPU job, on the pool it runs on.
  void start_next(const std::shared_ptr<infra::runtime::CpuPool>& pool, pipedefs::CompressedDataBlock block,
                  std::optional<infra::sync::Semaphore::Permit> permit) const;
  // finish_block as a task of its own, holding its copy of the stage.
  static boost::asio::awaitable<void> finish_detached(Decompressor self, pipedefs::CompressedDataBlock block,
                                                      std::optional<Decoded> first);

  std::shared_ptr<context::Context> ctx_;
  std::shared_ptr<restore_process::RestoreProcess> router_;
  std::shared_ptr<infra::sync::Semaphore> sem_;
  std::shared_ptr<Gauge> gauge_;
  // The stage's queue once the receive loop runs; its CPU jobs take from it too.
  std::shared_ptr<infra::sync::mpsc::Receiver<pipedefs::CompressedDataBlock>> rx_;
};

}  // namespace syncer::rst::pipeline::decompression
