#pragma once
// Small value types of the cached read: the two byte budgets a read session hands to its
// block cache, and the key of the file-stat cache.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "syncer/data_limit.h"

namespace syncer::chdrd::types {

// Bytes of block data in flight: for the request being served and for read-ahead. Copies
// share both semaphores.
class CachedReadDataLimit {
 public:
  CachedReadDataLimit(uint64_t current_bytes, uint64_t ahead_bytes) : current_(current_bytes), ahead_(ahead_bytes) {}
  static CachedReadDataLimit new_(uint64_t current_bytes, uint64_t ahead_bytes) {
    return CachedReadDataLimit(current_bytes, ahead_bytes);
  }

  DataLimit get_current_data_limit() const { return current_; }
  DataLimit get_ahead_data_limit() const { return ahead_; }

 private:
  DataLimit current_;
  DataLimit ahead_;
};

// One file of one snapshot. Paths compare and hash as paths (component by component);
// snapshot ids byte for byte.
struct FileStatCacheKey {
  std::string snapshot_id;
  std::string path;

  bool operator==(const FileStatCacheKey& o) const;
  std::size_t hash() const;
  // FileStatCacheKey { snapshot_id: "..", path: ".." }
  std::string debug() const;
};

}  // namespace syncer::chdrd::types

template <>
struct std::hash<syncer::chdrd::types::FileStatCacheKey> {
  std::size_t operator()(const syncer::chdrd::types::FileStatCacheKey& k) const { return k.hash(); }
};
