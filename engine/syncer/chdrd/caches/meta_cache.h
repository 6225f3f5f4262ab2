#pragma once
// The chunk-list cache: pages of files' block lists by (snapshot, path, page offset).

#include <cstddef>
#include <memory>

#include "syncer/cache/generic_cache.h"
#include "syncer/chdrd/fetch_data/fetch_meta.h"

namespace syncer::chdrd::caches::meta_cache {

class MetaCache : public syncer::cache::GenericCache<types::MetaCacheKey, fetch_data::fetch_meta::ChunkList, uint64_t> {
 public:
  using GenericCache::GenericCache;
  // Not started; the cached-read set-up starts it.
  static MetaCache new_(size_t capacity, std::shared_ptr<context::Context> ctx) {
    return MetaCache(std::make_shared<fetch_data::fetch_meta::FetchMeta>(std::move(ctx)), capacity);
  }
};

}  // namespace syncer::chdrd::caches::meta_cache
