#pragma once
// The process-wide id of batches and multi-step fetches: one sequence for the process,
// the first id being 1, so the ids in the logs are unique across stages and calls.

#include <atomic>
#include <cstdint>

namespace syncer {

inline std::atomic<uint64_t> MAP_ID_COUNTER{1};

// The next id.
inline uint64_t get_map_id() { return MAP_ID_COUNTER.fetch_add(1, std::memory_order_relaxed); }

}  // namespace syncer
