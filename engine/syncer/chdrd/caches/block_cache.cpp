#include "syncer/chdrd/caches/block_cache.h"

#include <limits>

#include "infra/logger.h"
#include "syncer/chdrd/fetch_data/fetch_block.h"

namespace syncer::chdrd::caches::block_cache {
namespace {

constexpr const char* kLog = "syncer::chdrd::caches::block_cache";
using Tag = error::ErrorKind::Tag;

}  // namespace

BlockCache BlockCache::new_(size_t capacity, std::shared_ptr<context::Context> ctx, types::CachedReadDataLimit limits) {
  return BlockCache(std::make_shared<fetch_data::fetch_block::FetchBlock>(std::move(ctx)), capacity, std::move(limits));
}

boost::asio::awaitable<infra::Expected<std::vector<types::SharedBytes>, error::Error>> BlockCache::batched_get(
    std::vector<qnspec::restore_spec::FetchChunkObject> entries, types::ReqType kind) const {
  const DataLimit limit = kind == types::ReqType::Ahead ? limits_.get_ahead_data_limit() : limits_.get_current_data_limit();
  const uint64_t max_limit = limit.limit();
  uint64_t total = 0;
  Generic::KeyArgs fetch;
  for (const auto& e : entries) {
    const std::string& id = e.block.block_id;
    total = e.block.block_size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                              : total + e.block.block_size;
    if (e.block.block_size > max_limit) {
      VLOG_ERROR(kLog)
          .message(std::string("Unexpected. Data length is greater then max download limit for req_type: ") +
                   types::to_string(kind))
          .field("cached_read_op", "block_cache data_limit")
          .field("data_len", total)
          .field("max_limit", max_limit)
          .field("block_id", id);
    }
    fetch.insert_or_assign(id, e);
  }
  auto acquire = limit.limited_acquire(total);
  auto permit = co_await std::move(acquire);  // held until the results are sorted
  if (entries.empty()) co_return std::vector<types::SharedBytes>{};
  auto get = cache_.batched_get(std::move(fetch));
  auto results = co_await std::move(get);
  if (!results) co_return infra::unexpected(results.error());

  std::vector<types::SharedBytes> out;
  out.reserve(entries.size());
  bool data = false, sparse = false;
  for (const auto& e : entries) {
    const std::string& id = e.block.block_id;
    auto it = results->find(id);
    if (it == results->end()) {
      VLOG_ERROR(kLog).message("block_id not found in batched get response.").field("cached_read_op", "block_cache_get")
          .field("block_id", id);
      co_return infra::unexpected(error::Error::unknown(syncer::cache::kLeftOut));
    }
    if (it->second) {
      out.push_back(*it->second);
      data = true;
    } else if (it->second.error().errcode() == error::ErrorKind::code_of(Tag::CompleteSparseBlock)) {
      sparse = true;
    } else {
      VLOG_ERROR(kLog).message("Got error in batched get response.").field("cached_read_op", "block_cache_get")
          .field("block_id", id);
      co_return infra::unexpected(it->second.error());
    }
  }
  if (!sparse) co_return out;
  if (data) {
    VLOG_ERROR(kLog).message("cached read requested for partial sparse block.").field("cached_read_op", "filter_metadata");
    co_return infra::unexpected(error::Error(Tag::PartialSparseBlock));
  }
  VLOG_ERROR(kLog).message("cached read is not supported for sparse block.").field("cached_read_op", "filter_metadata");
  co_return infra::unexpected(error::Error(Tag::CompleteSparseBlock));
}

}  // namespace syncer::chdrd::caches::block_cache
