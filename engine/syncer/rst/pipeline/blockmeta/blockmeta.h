#pragma once
// The block-metadata stage between the block-map listing and the download stage. Special
// blocks seen before are answered from a small cache; all others are gathered into batches,
// each resolved by one download-information fetch in a task of its own, at most the worker
// count at once. Units go on to the download stage in listing order, batch after batch,
// however the fetches end: the download stage reserves memory in the order it gets units, and
// a consumer that takes files in the order they are offered must find the memory given to the
// files it holds, not to files behind them. Every error goes to the router.
//
// Tasks: the cache step, the batching task (the stage's unit of the restore's wait group)
// and one per-batch task per batch. Each holds its own copy of the stage, and so a sender of
// the download queue: that queue closes when the last task has ended.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/expected.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "infra/sync/oneshot.h"
#include "infra/sync/semaphore.h"
#include "qnspec/restore_spec.h"
#include "qnspec/sync_config.h"
#include "syncer/cache/bounded_cache.h"
#include "syncer/error.h"
#include "syncer/rst/params.h"
#include "syncer/rst/pipedefs.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}
namespace syncer::rst::restore_process {
class RestoreProcess;
}

namespace syncer::rst::pipeline::blockmeta {

struct MetaStageConfig {
  uint32_t worker_count = 0;            // batches fetched at once, 1 to 16
  uint32_t download_meta_max_size = 0;  // records in flight over all batches
  uint32_t channel_size = 0;            // depth of the batching queue

  bool operator==(const MetaStageConfig&) const = default;
};

// A special block's records, kept for later blocks of the same id.
struct CachedDInfo {
  qnspec::restore_spec::BlockInfo block_info;
  qnspec::restore_spec::DownloadInfo download_info;
};
using MetaCache = cache::BoundedCache<std::string, CachedDInfo>;

inline constexpr size_t kMetaCacheEntries = 128;
inline constexpr size_t kCacheQueue = 100;
inline constexpr size_t kResultQueue = 100;

class BlockMetaFetch {
 public:
  struct Started {
    infra::sync::mpsc::Sender<pipedefs::ObjectBMap> cache_tx;  // the listing's end, 100 slots
    infra::runtime::JoinHandle<void> batching;
  };

  // Makes the stage's queues and cache and spawns its tasks; fails with the batching
  // boundaries' error (everything given is then dropped).
  static boost::asio::awaitable<infra::Expected<Started, error::Error>> start(
      std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
      infra::sync::mpsc::Sender<pipedefs::BlockMeta> download_tx,
      std::shared_ptr<restore_process::RestoreProcess> router, RestoreParams params);

  static infra::Expected<MetaStageConfig, error::Error> get_meta_stage_config(const context::Context& ctx,
                                                                              const RestoreParams& params);
  // The configuration for these batching boundaries.
  static MetaStageConfig stage_config(const qnspec::cset::BatchingBoundaries& b, const RestoreParams& params);
  // Sorted by generation id, then cut into runs of one download id: one unit per run.
  static void sort_block_meta_vec_by_generation_id(std::vector<pipedefs::BlockMeta>& units);

  // Caches the blocks of a "Zero" or "Sparse" unit; other units are left alone.
  void populate_cache(const pipedefs::BlockMeta& unit) const;
  // Sends the unit on to the download stage; a closed queue is a restore-level error.
  boost::asio::awaitable<void> propagate_meta(pipedefs::BlockMeta unit) const;
  // Hands the error to the router as a restore-level error.
  boost::asio::awaitable<void> propagate_error(error::Error e) const;

  // The task bodies.
  static boost::asio::awaitable<void> process_cache(BlockMetaFetch self,
                                                    infra::sync::mpsc::Receiver<pipedefs::ObjectBMap> rx,
                                                    infra::sync::mpsc::Sender<pipedefs::ObjectBMap> batch_tx);
  static boost::asio::awaitable<void> process(BlockMetaFetch self, infra::sync::mpsc::Receiver<pipedefs::ObjectBMap> rx,
                                              waitg::waitgroup::WaitGuard guard, uint32_t worker_count,
                                              uint32_t download_meta_max_size, uint32_t batch_wait);
  // Fetches at once, but sends its units only once `turn` closes (the batch before has sent
  // all of its own), and closes `next` when it has.
  static boost::asio::awaitable<void> process_block_batch(BlockMetaFetch self, infra::sync::Semaphore::Permit permit,
                                                          std::vector<pipedefs::ObjectBMap> batch, uint64_t batch_time,
                                                          infra::sync::oneshot::Receiver<bool> turn,
                                                          infra::sync::oneshot::Sender<bool> next);

  BlockMetaFetch(RestoreParams params, std::shared_ptr<context::Context> ctx, MetaCache cache,
                 std::shared_ptr<restore_process::RestoreProcess> router,
                 infra::sync::mpsc::Sender<pipedefs::BlockMeta> download_tx);

  const MetaCache& cache() const { return cache_; }

 private:
  boost::asio::awaitable<void> route(error::Error e) const;

  RestoreParams params_;
  std::shared_ptr<context::Context> ctx_;
  mutable MetaCache cache_;  // shared by every copy
  std::shared_ptr<restore_process::RestoreProcess> router_;
  mutable infra::sync::mpsc::Sender<pipedefs::BlockMeta> download_tx_;
};

}  // namespace syncer::rst::pipeline::blockmeta
