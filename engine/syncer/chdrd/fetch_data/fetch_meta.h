#pragma once
// The chunk-list fetcher: one page of a file's block list through one chunk fetch.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qnspec/restore_spec.h"
#include "syncer/cache/generic_cache.h"
#include "syncer/chdrd/types.h"

namespace syncer::context {
class Context;
}

namespace syncer::chdrd::fetch_data::fetch_meta {

using ChunkList = std::vector<qnspec::restore_spec::FetchChunkObject>;

class FetchMeta : public syncer::cache::FetchData<types::MetaCacheKey, ChunkList, uint64_t> {
 public:
  explicit FetchMeta(std::shared_ptr<context::Context> ctx) : ctx_(std::move(ctx)) {}

  // The page's chunk entries (`count` bytes from the key's offset), sorted by offset.
  // 100044 unless the reply has exactly one item; 100001 for an item without chunks;
  // 100029 for an unsuccessful item.
  boost::asio::awaitable<syncer::cache::Fetched<ChunkList>> fetch_data(types::MetaCacheKey key, uint64_t count) override;

 private:
  std::shared_ptr<context::Context> ctx_;
};

}  // namespace syncer::chdrd::fetch_data::fetch_meta
