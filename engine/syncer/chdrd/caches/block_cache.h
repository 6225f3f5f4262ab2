#pragma once
// The block cache: decoded block bytes by block id, fetched in batches under the byte
// budget of the request's kind.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "qnspec/restore_spec.h"
#include "syncer/cache/generic_cache.h"
#include "syncer/chdrd/types.h"

namespace syncer::context {
class Context;
}

namespace syncer::chdrd::caches::block_cache {

class BlockCache {
 public:
  using Generic = syncer::cache::GenericCache<std::string, types::SharedBytes, qnspec::restore_spec::FetchChunkObject>;

  BlockCache(std::shared_ptr<Generic::Fetcher> fetcher, size_t capacity, types::CachedReadDataLimit limits)
      : cache_(std::move(fetcher), capacity), limits_(std::move(limits)) {}
  // With the block fetcher on the context; not started.
  static BlockCache new_(size_t capacity, std::shared_ptr<context::Context> ctx, types::CachedReadDataLimit limits);

  Generic& cache() { return cache_; }
  const Generic& cache() const { return cache_; }
  const types::CachedReadDataLimit& limits() const { return limits_; }

  // The bytes of each entry's block, in entry order (a block named twice comes twice,
  // shared). Takes the kind's budget for the sum of the entries' block sizes (capped at
  // the budget) before any look-up and holds it until the results are sorted. 100084 when
  // every block is sparse, 100083 when sparse and data blocks mix, 100001 for a block the
  // fetch did not answer, a block's own error otherwise.
  boost::asio::awaitable<infra::Expected<std::vector<types::SharedBytes>, error::Error>> batched_get(
      std::vector<qnspec::restore_spec::FetchChunkObject> entries, types::ReqType kind) const;

 private:
  Generic cache_;
  types::CachedReadDataLimit limits_;
};

}  // namespace syncer::chdrd::caches::block_cache
