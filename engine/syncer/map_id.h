#pragma once
// Ids of object-start batches and of the upload batches split from them: one sequence
// for the process, the first id being 1.

#include <atomic>
#include <cstdint>

namespace syncer {

inline std::atomic<uint64_t> MAP_ID_COUNTER{1};
inline uint64_t next_map_id() { return MAP_ID_COUNTER.fetch_add(1, std::memory_order_relaxed); }

}  // namespace syncer
