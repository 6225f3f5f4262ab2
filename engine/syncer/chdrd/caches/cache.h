#pragma once
// The cache set of one cached-read session: file stat, chunk list and block caches, the
// guard that makes the close happen once, and the set's identifier. Copies share all.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/sync/semaphore.h"
#include "qnspec/qn_object.h"
#include "syncer/cache/generic_cache.h"
#include "syncer/chdrd/caches/block_cache.h"
#include "syncer/chdrd/caches/meta_cache.h"
#include "syncer/chdrd/types.h"
#include "syncer/stats.h"

namespace syncer::chdrd::caches::cache {

// A new cache-set identifier: 0 for the first set of the process, then 1, 2, ...
uint64_t get_cache_id();

using FileStatCache =
    syncer::cache::GenericCache<types::FileStatCacheKey, qnspec::obj::QnObject, std::optional<std::vector<std::string>>>;

// The file-stat cache with its fetcher on the context; not started.
FileStatCache new_file_stat_cache(size_t capacity, std::shared_ptr<context::Context> ctx);

// Taken once by the first end; the statistics task ends when it sees `closed`.
struct CloseGuard {
  infra::sync::Semaphore sem{1};
  std::atomic<bool> closed{false};
};

// Block cache statistics, then chunk-list cache statistics.
using CacheStatsPair = std::pair<observe::GenericCacheStats, observe::GenericCacheStats>;

struct Cache {
  FileStatCache file_stat_cache;
  meta_cache::MetaCache meta_cache;
  block_cache::BlockCache block_cache;
  std::shared_ptr<CloseGuard> close_guard;
  uint64_t cache_id = 0;

  boost::asio::awaitable<infra::Expected<CacheStatsPair, error::Error>> get_cache_stats() const;
  // The nine counters at info level, or a warning when a cache does not answer.
  boost::asio::awaitable<void> print_cache_stats() const;
  // Logs the counters now and every 120 s by the process clock until the set is closed.
  static boost::asio::awaitable<void> print_cache_stats_loop(Cache c);
  // Marks the set closed (once), logs the counters and sends Close to the file-stat, the
  // chunk-list and the block cache, stopping at the first that fails.
  boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> end() const;
};

}  // namespace syncer::chdrd::caches::cache
