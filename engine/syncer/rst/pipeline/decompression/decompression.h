#pragma once
// The restore's last stage: every downloaded block is decoded on the CPU pool, checked
// against its listed checksum, and handed to its object (a file block) or to its
// container's component (a component block). A cache-server block that fails is fetched
// once more from cloud storage. Failures reach the router at the block's own reach.
//
// Tasks: the receive loop (the stage's unit of the restore's wait group) and one detached
// task per block on the loop's strand; a semaphore bounds the decodes running at once, never
// the deliveries.

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/mem.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "infra/sync/semaphore.h"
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

  std::shared_ptr<context::Context> ctx_;
  std::shared_ptr<restore_process::RestoreProcess> router_;
  std::shared_ptr<infra::sync::Semaphore> sem_;
  std::shared_ptr<Gauge> gauge_;
};

}  // namespace syncer::rst::pipeline::decompression
