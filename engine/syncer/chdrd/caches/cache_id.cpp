#include <atomic>

#include "syncer/chdrd/caches/cache.h"

namespace syncer::chdrd::caches::cache {

std::atomic<uint64_t> CACHE_ID{0};

uint64_t get_cache_id() { return CACHE_ID.fetch_add(1, std::memory_order_relaxed); }

}  // namespace syncer::chdrd::caches::cache
