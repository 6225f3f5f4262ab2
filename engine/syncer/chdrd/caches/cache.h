#pragma once
// The cache set of one cached-read session.

#include <cstdint>

namespace syncer::chdrd::caches::cache {

// A new cache-set identifier: 0 for the first set of the process, then 1, 2, ...
uint64_t get_cache_id();

}  // namespace syncer::chdrd::caches::cache
