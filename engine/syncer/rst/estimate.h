#pragma once
// The restore estimate: totals and a size distribution of a planned restore. A plain
// record; the restore pipeline computes it.

#include <cstdint>
#include <vector>

namespace syncer::rst {

struct FileDistributionBucket {
  uint64_t key_range = 0;
  uint64_t file_size_stat = 0;
  uint64_t file_count_stat = 0;
};

struct EstimateStats {
  std::vector<FileDistributionBucket> file_distribution;
  uint64_t size = 0;
  uint64_t file_count = 0;
  uint64_t folder_count = 0;
};

}  // namespace syncer::rst
