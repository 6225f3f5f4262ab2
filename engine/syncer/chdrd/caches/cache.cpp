#include "syncer/chdrd/caches/cache.h"

#include <atomic>
#include <chrono>

#include "infra/logger.h"
#include "infra/sync/sleep.h"
#include "syncer/chdrd/fetch_data/fetch_filestat.h"

namespace syncer::chdrd::caches::cache {
namespace {

constexpr const char* kLog = "syncer::chdrd::caches::cache";
constexpr std::chrono::seconds kStatsEvery{120};

// The file-stat fetch as the generic cache calls it.
class FileStatFetcher : public FileStatCache::Fetcher {
 public:
  explicit FileStatFetcher(std::shared_ptr<context::Context> ctx) : inner_(std::move(ctx)) {}
  boost::asio::awaitable<syncer::cache::Fetched<qnspec::obj::QnObject>> fetch_data(
      types::FileStatCacheKey key, std::optional<std::vector<std::string>> attrs) override {
    auto f = inner_.fetch_data(key, std::move(attrs));
    co_return co_await std::move(f);
  }

 private:
  fetch_data::fetch_filestat::FetchFileStat inner_;
};

}  // namespace

std::atomic<uint64_t> CACHE_ID{0};

uint64_t get_cache_id() { return CACHE_ID.fetch_add(1, std::memory_order_relaxed); }

FileStatCache new_file_stat_cache(size_t capacity, std::shared_ptr<context::Context> ctx) {
  return FileStatCache(std::make_shared<FileStatFetcher>(std::move(ctx)), capacity);
}

boost::asio::awaitable<infra::Expected<CacheStatsPair, error::Error>> Cache::get_cache_stats() const {
  auto b = co_await block_cache.cache().stats();
  if (!b) co_return infra::unexpected(b.error());
  auto m = co_await meta_cache.stats();
  if (!m) co_return infra::unexpected(m.error());
  co_return CacheStatsPair{*b, *m};
}

boost::asio::awaitable<void> Cache::print_cache_stats() const {
  auto s = co_await get_cache_stats();
  if (!s) {
    VLOG_WARN(kLog).message("failed to get cache stats").field("cache_id", cache_id).field("op", "cache_stats_loop")
        .error("error", s.error());
    co_return;
  }
  auto f = co_await file_stat_cache.stats();
  if (!f) {
    VLOG_WARN(kLog).message("failed to get filestat cache stats").field("cache_id", cache_id)
        .field("op", "cache_stats_loop").error("error", f.error());
    co_return;
  }
  VLOG_INFO(kLog)
      .message("cache stats")
      .field("cache_id", cache_id)
      .field("op", "cache_stats_loop")
      .field("filestat_cache_hits", f->hits)
      .field("filestat_cache_misses", f->misses)
      .field("filestat_cache_inflight_hits", f->inflight_hits)
      .field("block_cache_hits", s->first.hits)
      .field("block_cache_misses", s->first.misses)
      .field("block_cache_inflight_hits", s->first.inflight_hits)
      .field("meta_cache_hits", s->second.hits)
      .field("meta_cache_misses", s->second.misses)
      .field("meta_cache_inflight_hits", s->second.inflight_hits);
}

boost::asio::awaitable<void> Cache::print_cache_stats_loop(Cache c) {
  for (;;) {
    if (c.close_guard->closed.load(std::memory_order_acquire)) {
      VLOG_INFO(kLog).message("Exiting print cache stats loop").field("cache_id", c.cache_id).field("op", "cache_stats_loop");
      co_return;
    }
    co_await c.print_cache_stats();
    co_await infra::sync::sleep_for(kStatsEvery);
  }
}

boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> Cache::end() const {
  if (!close_guard->closed.load(std::memory_order_acquire)) {
    if (auto p = close_guard->sem.try_acquire(1)) {
      close_guard->closed.store(true, std::memory_order_release);
      close_guard->sem.close();
      p->forget();
    }
  }
  co_await print_cache_stats();
  auto f = co_await file_stat_cache.close();
  if (!f) co_return infra::unexpected(f.error());
  auto m = co_await meta_cache.close();
  if (!m) co_return infra::unexpected(m.error());
  auto b = co_await block_cache.cache().close();
  if (!b) co_return infra::unexpected(b.error());
  co_return infra::Unit{};
}

}  // namespace syncer::chdrd::caches::cache
