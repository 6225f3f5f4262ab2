#pragma once
// The cached reader as the C interface reaches it, and its sizing record.

#include <cstdint>
#include <string>

#include "infra/expected.h"
#include "syncer/error.h"

namespace syncer::chdrd {

struct CacheParams {
  uint64_t cache_entries = 0;
  uint64_t meta_ahead_count = 0;
  uint64_t read_ahead_count = 0;

  // 100046 at the first of: no cache entries; a meta-ahead count outside 1..256;
  // fewer cache entries than 16 per read-ahead block.
  infra::Expected<infra::Unit, error::Error> validate() const;
  std::string debug() const;
};

class CachedRead {
 public:
  virtual ~CachedRead() = default;
};

}  // namespace syncer::chdrd
