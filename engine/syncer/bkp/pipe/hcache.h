#pragma once
// The checksum and hash-cache check stage, first of the backup data path: every
// written range is cut into blocks of the file's block size and bag-aligned groups,
// each group checksummed on the CPU pool and looked up in the file's hash cache in one
// query; hits stop here (or go to the cache server during a cache resync), misses go
// on to object start. Large attributes and components are checksummed and passed on;
// blobs gather into batches for one manager query per batch.
//
// CPU permits bound the units checksummed at once; the worker takes its next item
// only after the previous one got a permit, so a saturated pool holds the chunk queue
// full and slows the writers.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/digest.h"
#include "infra/expected.h"
#include "infra/mem.h"
#include "infra/sync/channel.h"
#include "infra/sync/oneshot.h"
#include "infra/sync/semaphore.h"
#include "syncer/bkp/batch/feed.h"
#include "syncer/bkp/kw_upload_info/kw_upload_info_batch.h"
#include "syncer/bkp/pipe/objstart_feed.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/bkp/types.h"
#include "syncer/error.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::pipe::hcache {

inline constexpr size_t kChunkQueueCapacity = 40;
inline constexpr size_t kBlobQueueCapacity = 100;
// A group's small blocks share CPU jobs of up to this many bytes: hashing 64 KiB takes
// about as long as the hops that post a job and wake its waiter. Blocks this large or
// larger keep a job each, so a group of large blocks still spreads over the pool.
inline constexpr uint64_t kCksumJobBytes = 256 << 10;

class HCStage {
 public:
  using ChunkSender = infra::sync::mpsc::Sender<batch::ChunkFeed>;
  using StartSender = infra::sync::mpsc::Sender<objstart::StartFeed>;
  using KwSender = infra::sync::mpsc::Sender<kw_upload_info::kw_upload_info_batch::KWUploadInfoFeed>;
  using Permit = infra::sync::Semaphore::Permit;

  // Creates the chunk queue, the internal blob queue and the permits, spawns the
  // worker and the blob worker, and hands back the chunk queue's sender.
  static ChunkSender start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                           StartSender start_tx, KwSender kw_tx);
  // The stage table's row: reads the object-start and cache-server senders from the
  // wiring and stores the chunk sender.
  static infra::Expected<infra::Unit, error::Error> start_stage(pipeline::StageStart a);

  // max(2 x the operation's CPU threads, 4).
  static uint64_t permit_count(const context::Context& ctx);
  // The session's algorithm: SHA-256 only for exactly "SHA-256".
  static infra::digest::Algo algo(const context::Context& ctx);
  // The digest of a byte range, computed here.
  static std::vector<uint8_t> cksum_update(const context::Context& ctx, std::span<const uint8_t> bytes);
  // The same as one job on the CPU pool.
  static boost::asio::awaitable<infra::Expected<std::vector<uint8_t>, error::Error>> cksum(
      std::shared_ptr<context::Context> ctx, std::shared_ptr<const std::vector<uint8_t>> bytes);

 private:
  struct Hashed {
    infra::mem::Block block;
    std::vector<uint8_t> digest;
  };

  HCStage(std::shared_ptr<context::Context> c, StartSender s, KwSender k, std::shared_ptr<infra::sync::Semaphore> p)
      : ctx_(std::move(c)), start_tx_(std::move(s)), kw_tx_(std::move(k)), permits_(std::move(p)) {}

  // Posts one CPU job over the block now; the job holds the block while it reads it and
  // hands it back with the digest, so a caller that goes away cannot free the bytes under it.
  infra::Expected<infra::sync::oneshot::Receiver<Hashed>, error::Error> start_cksum_block(infra::mem::Block block) const;
  // The same, awaited.
  boost::asio::awaitable<infra::Expected<Hashed, error::Error>> cksum_block(infra::mem::Block block) const;
  // One CPU job over several blocks, hashed one after another and handed back in order.
  infra::Expected<infra::sync::oneshot::Receiver<std::vector<Hashed>>, error::Error> start_cksum_blocks(
      std::vector<infra::mem::Block> blocks) const;
  std::string cksum_map_key() const;

  static boost::asio::awaitable<void> worker(HCStage self, waitg::waitgroup::WaitGuard guard,
                                             infra::sync::mpsc::Receiver<batch::ChunkFeed> rx, StartSender blob_tx);
  boost::asio::awaitable<void> handle_parent_chunk(types::SrcChunk range);
  boost::asio::awaitable<std::optional<Permit>> take_permit() const;
  static boost::asio::awaitable<void> handle_bag_aligned_chunk_group(HCStage self, std::vector<types::SrcChunk> group,
                                                                     Permit permit);
  static boost::asio::awaitable<void> handle_large_attr(HCStage self, types::LargeAttr attr, Permit permit);
  static boost::asio::awaitable<void> handle_component(HCStage self, batch::ChunkFeed::Component c, Permit permit);
  boost::asio::awaitable<void> submit_kw_resync_chunk(types::SrcChunk chunk);

  // The blob road.
  static boost::asio::awaitable<void> handle_blob(HCStage self, batch::ChunkFeed::Blob blob, Permit permit,
                                                  StartSender blob_tx);
  static boost::asio::awaitable<void> blob_worker(HCStage self, infra::sync::mpsc::Receiver<objstart::StartFeed> rx);
  static boost::asio::awaitable<void> check_blob(HCStage self, std::vector<objstart::StartFeed> items);
  boost::asio::awaitable<void> sendblob(std::optional<types::SrcChunk> chunk, FileStat stat, file::FilePtr file,
                                        std::optional<DoneReply> reply);

  std::shared_ptr<context::Context> ctx_;
  StartSender start_tx_;
  KwSender kw_tx_;
  std::shared_ptr<infra::sync::Semaphore> permits_;
};

}  // namespace syncer::bkp::pipe::hcache
