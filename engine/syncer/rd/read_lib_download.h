#pragma once
// Download units turned into decoded blocks for every reader of stored data but the restore
// pipeline's own decompressor: one download per unit, one slice and one CPU-pool decode per
// block, one result per block on the caller's queue; either into a destination the caller
// owns or into a new byte vector.
//
// Getting a block back when its cache-server copy fails to slice or decode: the cache server
// is marked disconnected for the operation and the block is fetched once more, from cloud
// storage with fresh download information, and cut out of its object.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/mem.h"
#include "infra/sync/channel.h"
#include "qnconnector/client/message.h"
#include "qnspec/restore_spec.h"
#include "syncer/error.h"
#include "syncer/rst/pipedefs.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::rd::read_lib {

using BlockResult = infra::Expected<rst::pipedefs::BlockType, error::Error>;
using BlockSender = infra::sync::mpsc::Sender<BlockResult>;
using BlockReceiver = infra::sync::mpsc::Receiver<BlockResult>;
// Block id -> the caller's destination.
using CallerBufferMap = std::unordered_map<std::string, infra::mem::CallerBuffer>;

// What ties the tasks that may write caller memory to the read that owns it. Every such
// task holds a work mark from before it is started until it has ended; after stop() no
// decode into a destination begins, and wait() returns once every mark is gone.
class DestinationGuard {
 public:
  void stop() { stopped_.store(true, std::memory_order_release); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  waitg::waitgroup::WaitGuard hold() { return wg_.add_work(); }
  boost::asio::awaitable<void> wait() { return wg_.wait(); }

 private:
  std::atomic<bool> stopped_{false};
  waitg::waitgroup::WaitGroup wg_;
};

// The decode tasks: each starts one task that answers one result on `tx`. A cache-server
// copy that fails to decode is fetched once more from cloud storage and decoded again.
void decompress_into_caller_buffer(std::shared_ptr<context::Context> ctx, BlockSender tx,
                                   qnconnector::client::Body stored, infra::mem::CallerBuffer dest,
                                   const rst::pipedefs::ObjectBlock& block, qnspec::restore_spec::DownloadInfo info,
                                   uint64_t map_id, std::shared_ptr<DestinationGuard> guard = nullptr);
void decompress_to_bufvec(std::shared_ptr<context::Context> ctx, BlockSender tx, qnconnector::client::Body stored,
                          const rst::pipedefs::ObjectBlock& block, qnspec::restore_spec::DownloadInfo info,
                          uint64_t map_id);

// Awaited by every decode into caller memory once it may write, with the block id (tests
// hold a decode there); an empty function removes it.
using DecodeGate = std::function<boost::asio::awaitable<void>(const std::string& block_id)>;
void set_decode_gate_for_test(DecodeGate gate);

// Downloads the unit (URL-refresh budget 1, cache-server fallback), cuts out each of its
// blocks and starts one decode task per block, each answering one BlockType or error on
// `tx`. With `bufs` each block is decoded into its destination, taken out of the map; a
// block the map does not hold is skipped with a warning and gets no result. Without it each
// block becomes a new vector. The first error it meets itself is sent and ends it; blocks
// already handed over still answer. `guard`, when given, covers this call's decode tasks.
boost::asio::awaitable<void> download_and_decompress(std::shared_ptr<context::Context> ctx,
                                                     rst::pipedefs::BlockMeta unit, BlockSender tx,
                                                     std::optional<CallerBufferMap> bufs,
                                                     std::shared_ptr<DestinationGuard> guard = nullptr);

// Logs the failure with `reason`, marks the cache server disconnected with its cache-server
// form and returns download_single_block of a unit of `info` and `block`.
boost::asio::awaitable<infra::Expected<qnconnector::client::Body, error::Error>> redownload_compressed_after_kw_failure(
    std::shared_ptr<context::Context> ctx, uint64_t map_id, std::string reason, const error::Error& err,
    const rst::pipedefs::ObjectBlock& block, const qnspec::restore_spec::DownloadInfo& info);

// The stored bytes of the unit's one block, downloaded with a URL-refresh budget of 1 (a
// cache-server unit falls back to the cloud once the cache server is marked disconnected)
// and sliced out of the object. 100035 when the unit or the answer is not exactly one block.
boost::asio::awaitable<infra::Expected<qnconnector::client::Body, error::Error>> download_single_block(
    std::shared_ptr<context::Context> ctx, rst::pipedefs::BlockMeta bmeta);

}  // namespace syncer::rd::read_lib
