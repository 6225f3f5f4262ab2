#pragma once
// Small value types of the cached read: the two byte budgets a read session hands to its
// block cache, and the key of the file-stat cache.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/expected.h"
#include "syncer/data_limit.h"
#include "syncer/error.h"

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

namespace syncer::chdrd::types {

// ---- ranges, request kinds and chunk-list keys of a read

// The decoded bytes of one block as the block cache hands them out: shared, never copied.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Which budget a block request draws on.
enum class ReqType : uint8_t { Current = 0, Ahead = 1 };
const char* to_string(ReqType t);

// A requested byte range of one file.
struct ReqBlockInfo {
  uint64_t offset = 0;
  uint64_t size = 0;

  // 100048 for an offset at or past the end of the file (also with size 0), 100041 for a
  // range that goes past it.
  infra::Expected<infra::Unit, error::Error> validate(uint64_t file_size, std::string path) const;
  // The read-ahead range after this one: from the block boundary that follows it to one
  // whole window (block_size * read_ahead_count) past the next window boundary, cut at the
  // end of the file. None at the end of the file or when either size is 0.
  std::optional<ReqBlockInfo> next_block_info(uint64_t block_size, uint64_t file_size,
                                              uint64_t read_ahead_count) const;
  bool operator==(const ReqBlockInfo&) const = default;
  std::string debug() const;
};

// One chunk-list page of one file of one snapshot; `offset` is the page's first byte.
// Paths compare and hash as paths, snapshot ids byte for byte.
struct MetaCacheKey {
  std::string snapshot_id;
  std::string path;
  uint64_t offset = 0;

  bool operator==(const MetaCacheKey& o) const;
  std::size_t hash() const;
  // MetaCacheKey { snapshot_id: "..", path: "..", offset: n }
  std::string debug() const;
};

}  // namespace syncer::chdrd::types

template <>
struct std::hash<syncer::chdrd::types::MetaCacheKey> {
  std::size_t operator()(const syncer::chdrd::types::MetaCacheKey& k) const { return k.hash(); }
};
