#pragma once
// The cached reader as the C interface reaches it, and its sizing record.
//
// A CachedRead is a handle: copies share the session (its three caches, the operation
// context and the read-ahead settings). A default-made handle has no session; its calls
// fail with 100001.
//
//   auto cr = CachedRead::new_(ctx, params, limits);          // params validated first
//   auto r = co_await cr->read_file(path, std::nullopt, offset, size, dest);
//   co_await cr->cache()->end();                              // the close command

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/mem.h"
#include "syncer/chdrd/types.h"
#include "syncer/error.h"
#include "syncer/stats.h"

namespace syncer::context {
class Context;
}
namespace syncer::chdrd::caches::cache {
struct Cache;
}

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
  CachedRead() = default;
  CachedRead(const CachedRead&) = default;
  CachedRead(CachedRead&&) = default;
  CachedRead& operator=(const CachedRead&) = default;
  CachedRead& operator=(CachedRead&&) = default;
  virtual ~CachedRead() = default;

  // Builds and starts the three caches (file stat, chunk list, block; `cache_entries` each)
  // on the context's runtime and the 120 s statistics task. REQUIRES: params validated.
  static CachedRead new_(std::shared_ptr<context::Context> ctx, const CacheParams& params,
                         types::CachedReadDataLimit limits);

  // Copies `size` bytes of the file from `offset` into `dest`, from its start, and returns
  // only after its last write there (a read-ahead it starts never writes there). The
  // snapshot is `snapshot_id` or the read's own (exactly one of them must be set).
  boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> read_file(std::string path,
                                                                               std::optional<std::string> snapshot_id,
                                                                               uint64_t offset, uint64_t size,
                                                                               infra::mem::CallerBuffer dest) const;

  // Bytes of file one chunk-list page covers.
  uint64_t page_span(uint64_t block_size) const;
  // Starts fetching the chunk-list pages that the read-ahead after `range` will need.
  void warm_next_pages(const std::string& snapshot_id, const std::string& path, types::ReqBlockInfo range,
                       uint64_t block_size, uint64_t file_size) const;

  // The blocks that cover `range`, in file order, drawing on the budget of `kind`.
  boost::asio::awaitable<infra::Expected<std::vector<types::SharedBytes>, error::Error>> meta_and_block_read(
      std::string snapshot_id, std::string path, types::ReqBlockInfo range, uint64_t map_id, uint64_t block_size,
      uint64_t file_size, types::ReqType kind) const;

  // Block cache counters, then chunk-list cache counters.
  boost::asio::awaitable<
      infra::Expected<std::pair<observe::GenericCacheStats, observe::GenericCacheStats>, error::Error>>
  stats() const;

  // The session's cache set (its end() is the close command); null for a default handle.
  const caches::cache::Cache* cache() const;
  uint64_t cache_id() const;
  // The read session's context; null for a default handle.
  std::shared_ptr<context::Context> context() const;

 private:
  struct State;
  // One chunk-list page into the meta cache, the session kept alive until it is there.
  static boost::asio::awaitable<void> warm_page(std::shared_ptr<const State> keep, types::MetaCacheKey key,
                                                uint64_t count);
  // The detached read-ahead: owns a copy of the session; drops what it read.
  static boost::asio::awaitable<void> read_ahead(CachedRead self, std::string snapshot_id, std::string path,
                                                 types::ReqBlockInfo range, uint64_t map_id, uint64_t block_size,
                                                 uint64_t file_size);
  std::shared_ptr<const State> s_;
};

}  // namespace syncer::chdrd
