#include "syncer/chdrd/cached_read.h"

#include <chrono>
#include <limits>

#include "definitions/defs.h"
#include "infra/clock.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/chdrd/block_util.h"
#include "syncer/chdrd/caches/cache.h"
#include "syncer/chdrd/meta_utils.h"
#include "syncer/chdrd/read_ahead.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"
#include "syncer/rd/params.h"

namespace syncer::chdrd {
namespace {

constexpr const char* kLog = "syncer::chdrd::cached_read";
using Tag = error::ErrorKind::Tag;
using Kind = observe::SyncerStat::Kind;

std::string quoted(std::string_view s) {
  std::string out;
  infra::debugfmt::append_quoted(out, s);
  return out;
}

// Raises the counter's twin when the read ends, whichever way it ends.
class Balanced {
 public:
  Balanced(const context::Context& ctx, Kind out) : ctx_(ctx), out_(out) {}
  Balanced(const Balanced&) = delete;
  Balanced& operator=(const Balanced&) = delete;
  ~Balanced() { ctx_.update_stat(observe::SyncerStat::simple(out_, 1)); }

 private:
  const context::Context& ctx_;
  Kind out_;
};

error::Error not_set_up() { return error::Error::unknown("Cached read is not set up."); }

}  // namespace

struct CachedRead::State {
  caches::cache::Cache cache;
  std::shared_ptr<context::Context> ctx;
  uint64_t meta_ahead_count = 0;
  uint64_t read_ahead_count = 0;
  std::shared_ptr<read_ahead::ReadAheadRuns> runs = std::make_shared<read_ahead::ReadAheadRuns>();
};

CachedRead CachedRead::new_(std::shared_ptr<context::Context> ctx, const CacheParams& params,
                            types::CachedReadDataLimit limits) {
  const auto& rt = ctx->runtime();
  const uint64_t id = caches::cache::get_cache_id();
  const size_t entries = static_cast<size_t>(params.cache_entries);
  auto file_stat = caches::cache::new_file_stat_cache(entries, ctx);
  file_stat.start(rt);
  auto meta = caches::meta_cache::MetaCache::new_(entries, ctx);
  meta.start(rt);
  auto blocks = caches::block_cache::BlockCache::new_(entries, ctx, std::move(limits));
  blocks.cache().start(rt);
  caches::cache::Cache set{std::move(file_stat), std::move(meta), std::move(blocks),
                           std::make_shared<caches::cache::CloseGuard>(), id};
  auto stats_task = caches::cache::Cache::print_cache_stats_loop(set);
  (void)rt.spawn(std::move(stats_task));
  CachedRead cr;
  cr.s_ = std::make_shared<const State>(State{std::move(set), std::move(ctx), params.meta_ahead_count,
                                              params.read_ahead_count});
  return cr;
}

const caches::cache::Cache* CachedRead::cache() const { return s_ ? &s_->cache : nullptr; }
uint64_t CachedRead::cache_id() const { return s_ ? s_->cache.cache_id : 0; }
std::shared_ptr<context::Context> CachedRead::context() const { return s_ ? s_->ctx : nullptr; }

boost::asio::awaitable<infra::Expected<std::pair<observe::GenericCacheStats, observe::GenericCacheStats>, error::Error>>
CachedRead::stats() const {
  auto keep = s_;
  if (!keep) co_return infra::unexpected(not_set_up());
  co_return co_await keep->cache.get_cache_stats();
}

boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> CachedRead::read_file(
    std::string path, std::optional<std::string> snapshot_id, uint64_t offset, uint64_t size,
    infra::mem::CallerBuffer dest) const {
  auto keep = s_;  // the session outlives this call even when the handle goes
  if (!keep) co_return infra::unexpected(not_set_up());
  const State& s = *keep;
  const auto start = infra::clock::now();
  s.ctx->update_stat(observe::SyncerStat::simple(Kind::read_file_in, 1));
  Balanced balanced(*s.ctx, Kind::read_file_out);
  const uint64_t map_id = get_map_id();
  const uint64_t cache_id = s.cache.cache_id;
  VLOG_DEBUG(kLog).field("op", "read_file").field("map_id", map_id).field("status", "init").field("cache_id", cache_id)
      .field("offset", offset).field("size", size).field("path", path);
  if (size == 0) {
    VLOG_ERROR(kLog).message("Requested size can't be zero for path=" + quoted(path)).field("op", "read_file")
        .field("map_id", map_id).field("cache_id", cache_id);
    co_return infra::unexpected(error::Error(error::ErrorKind(Tag::InvalidReadSize).counts(0).path(path)));
  }
  if (dest.remaining < size)  // the caller's room is checked, never trusted
    co_return infra::unexpected(error::Error(error::ErrorKind(Tag::InvalidReadSize).counts(size).path(path)));

  auto params = s.ctx->read_params();
  if (!params) co_return infra::unexpected(params.error());
  auto snap = (*params)->is_valid_snapshot(snapshot_id);
  if (!snap) co_return infra::unexpected(snap.error());
  const std::string snapshot = std::move(*snap);

  auto stat_get = s.cache.file_stat_cache.get(types::FileStatCacheKey{snapshot, path}, std::nullopt);
  auto object = co_await std::move(stat_get);
  if (!object) co_return infra::unexpected(object.error());
  if (!object->stat) {
    co_return infra::unexpected(error::Error(
        error::ErrorKind(Tag::QuennarResponseError, "No stat in the object record of path " + quoted(path))));
  }
  const uint64_t file_size = object->stat->size;
  const std::string& method = object->stat->sync_method;
  VLOG_DEBUG(kLog).field("op", "read_file").field("map_id", map_id).field("status", "file_stat_found")
      .field("file_size", file_size).field("sync_method", method);

  const bool folder = method == "Folder";
  const uint64_t block_size = method == "FileBlob" ? file_size : folder ? 0 : defs::qn::sync_method_to_blocksz(method);
  if (folder) {
    VLOG_ERROR(kLog).message("Not supported. Path=" + quoted(path)).field("op", "read_file").field("map_id", map_id)
        .field("cache_id", cache_id).field("sync_method", method);
    co_return infra::unexpected(error::Error(error::ErrorKind(Tag::ReadSyncMethodNotSupported, method).path(path)));
  }
  const types::ReqBlockInfo range{offset, size};
  auto valid = range.validate(file_size, path);
  if (!valid) co_return infra::unexpected(valid.error());
  if (block_size == 0) {
    // "Container" and unknown methods: no block size to page or copy by.
    VLOG_ERROR(kLog).message("Not supported. Path=" + quoted(path)).field("op", "read_file").field("map_id", map_id)
        .field("cache_id", cache_id).field("sync_method", method);
    co_return infra::unexpected(error::Error(error::ErrorKind(Tag::ReadSyncMethodNotSupported, method).path(path)));
  }

  if (s.read_ahead_count != 0) {
    if (auto ahead = range.next_block_info(block_size, file_size, s.read_ahead_count)) {
      const uint64_t window = block_size > std::numeric_limits<uint64_t>::max() / s.read_ahead_count
                                  ? std::numeric_limits<uint64_t>::max()
                                  : block_size * s.read_ahead_count;
      const uint64_t budget = s.cache.block_cache.limits().get_ahead_data_limit().limit();
      auto fetch = s.runs->plan(types::FileStatCacheKey{snapshot, path}, range, *ahead, window, file_size, budget);
      VLOG_DEBUG(kLog).field("op", "read_file").field("map_id", map_id).field("status", "read_ahead_request")
          .field("offset", ahead->offset).field("size", ahead->size)
          .field("fetch_offset", fetch ? fetch->offset : 0).field("fetch_size", fetch ? fetch->size : 0);
      s.ctx->update_stat(observe::SyncerStat::simple(Kind::read_file_ahead_in, 1));
      if (fetch) {
        auto task = read_ahead(*this, snapshot, path, *fetch, map_id, block_size, file_size);
        (void)s.ctx->runtime().spawn(std::move(task));
      } else {
        // Earlier reads of this run have asked for all of it already.
        s.ctx->update_stat(observe::SyncerStat::simple(Kind::read_file_ahead_out, 1));
      }
    }
  }

  auto read = meta_and_block_read(snapshot, path, range, map_id, block_size, file_size, types::ReqType::Current);
  auto blocks = co_await std::move(read);
  if (!blocks) co_return infra::unexpected(blocks.error());
  auto copied = block_util::get_data_chunk(std::move(*blocks), range, block_size, dest, path);
  if (!copied) co_return infra::unexpected(copied.error());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - start).count();
  VLOG_DEBUG(kLog).field("op", "read_file").field("map_id", map_id).field("status", "success")
      .field("elapsed", static_cast<uint64_t>(elapsed));
  co_return infra::Unit{};
}

boost::asio::awaitable<void> CachedRead::read_ahead(CachedRead self, std::string snapshot_id, std::string path,
                                                    types::ReqBlockInfo range, uint64_t map_id, uint64_t block_size,
                                                    uint64_t file_size) {
  Balanced balanced(*self.s_->ctx, Kind::read_file_ahead_out);
  self.warm_next_pages(snapshot_id, path, range, block_size, file_size);
  auto read = self.meta_and_block_read(std::move(snapshot_id), std::move(path), range, map_id, block_size, file_size,
                                       types::ReqType::Ahead);
  auto dropped = co_await std::move(read);  // the blocks stay in the block cache
  (void)dropped;
}

uint64_t CachedRead::page_span(uint64_t block_size) const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t count = s_->meta_ahead_count;
  return count != 0 && block_size > kMax / count ? kMax : block_size * count;
}

void CachedRead::warm_next_pages(const std::string& snapshot_id, const std::string& path, types::ReqBlockInfo range,
                                 uint64_t block_size, uint64_t file_size) const {
  // The run's next top-up asks for about as much again after this range: the chunk-list
  // pages it reaches beyond this range's are asked for now, so their listing calls are over
  // before that batch needs them instead of holding it back.
  const uint64_t span = page_span(block_size);
  if (span == 0 || range.size == 0 || range.size > file_size || range.offset > file_size - range.size) return;
  const uint64_t end = range.offset + range.size;
  const uint64_t last_page = (end - 1) / span;
  auto keys = meta_utils::get_meta_cache_keys(snapshot_id, path, types::ReqBlockInfo{end, range.size}, span, file_size);
  for (auto& [key, count] : keys) {
    if (key.offset / span == last_page) continue;  // this range's own page
    auto warm = warm_page(s_, std::move(key), count);
    (void)s_->ctx->runtime().spawn(std::move(warm));
  }
}

boost::asio::awaitable<void> CachedRead::warm_page(std::shared_ptr<const State> keep, types::MetaCacheKey key,
                                                   uint64_t count) {
  auto get = keep->cache.meta_cache.get(std::move(key), count);
  auto page = co_await std::move(get);  // it stays in the meta cache; a failure is asked again by its reader
  (void)page;
}

boost::asio::awaitable<infra::Expected<std::vector<types::SharedBytes>, error::Error>> CachedRead::meta_and_block_read(
    std::string snapshot_id, std::string path, types::ReqBlockInfo range, uint64_t map_id, uint64_t block_size,
    uint64_t file_size, types::ReqType kind) const {
  auto keep = s_;  // the session outlives this call even when the handle goes
  if (!keep) co_return infra::unexpected(not_set_up());
  const State& s = *keep;
  const uint64_t span = page_span(block_size);
  auto keys = meta_utils::get_meta_cache_keys(snapshot_id, path, range, span, file_size);

  // All pages at once, taken in page order. A page left behind by a failure runs on and
  // puts its result, so it never holds later readers of it.
  using PageResult = syncer::cache::Fetched<fetch_data::fetch_meta::ChunkList>;
  std::vector<infra::runtime::JoinHandle<PageResult>> pages;
  pages.reserve(keys.size());
  for (auto& [key, count] : keys) {
    auto get = s.cache.meta_cache.get(std::move(key), count);
    pages.push_back(s.ctx->runtime().spawn(std::move(get)));
  }
  std::vector<qnspec::restore_spec::FetchChunkObject> chunks;
  for (auto& page : pages) {
    auto joined = co_await page.join();
    if (!joined) co_return infra::unexpected(error::Error::from_join(joined.error()));
    if (!*joined) co_return infra::unexpected(joined->error());
    auto& list = **joined;
    chunks.insert(chunks.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  VLOG_DEBUG(kLog).field("op", "read_file").field("map_id", map_id).field("status", "got_meta")
      .field("offset", range.offset).field("size", range.size);
  auto kept = meta_utils::filter_metadata(std::move(chunks), range, block_size, path);
  if (!kept) co_return infra::unexpected(kept.error());
  auto get = s.cache.block_cache.batched_get(std::move(*kept), kind);
  auto blocks = co_await std::move(get);
  VLOG_DEBUG(kLog).field("op", "read_file").field("map_id", map_id).field("status", "got_data")
      .field("offset", range.offset).field("size", range.size).field("req_type", types::to_string(kind));
  co_return blocks;
}

}  // namespace syncer::chdrd
