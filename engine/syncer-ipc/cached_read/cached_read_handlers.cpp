// Handlers of the cached-read commands: open a cached read on a read session, read byte
// ranges into the caller's buffer, look paths up through the file-stat cache, report the
// block and chunk-list counters, and close the caches. Reading and caching are the cached
// read's; these handlers choose the snapshot of a look-up and order the steps of a close.

#include <utility>

#include "arg_objects.h"
#include "handlers.h"
#include "infra/logger.h"
#include "list_records.h"
#include "read/read_of.h"
#include "syncer/chdrd/cached_read.h"
#include "syncer/chdrd/caches/cache.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/observe.h"
#include "syncer/rd/params.h"
#include "syncer/rd/read_inner.h"

namespace syncer_ipc {

namespace {

using syncer::chdrd::CachedRead;
using syncer::error::Error;
constexpr std::string_view kTarget = "syncer::chdrd::cached_read";

template <class Cmd>
infra::Expected<std::shared_ptr<CachedRead>, Error> cached_read_of(const Cmd& c) {
  if (!c.cr || !c.cr->cache()) return infra::unexpected(not_available(Cmd::kName));
  return c.cr;
}

// The object of `path` under `snapshot_id` from the file-stat cache, without attributes; the
// snapshot is not checked against the session's.
template <class Rsp>
boost::asio::awaitable<HandlerResult> cached_lookup_in(const CachedRead& cr, const char* op, std::string path,
                                                       std::string snapshot_id, bool log_snapshot) {
  const auto shown = infra::logger::Display{debug_path(path)};
  {
    infra::logger::Event ev(infra::logger::Level::Debug, kTarget);
    ev.field("op", op).field("cache_id", cr.cache_id());
    if (log_snapshot) ev.field("snapshot_id", infra::logger::Display{snapshot_id});
    ev.field("path", shown);
  }
  syncer::chdrd::types::FileStatCacheKey key{std::move(snapshot_id), path};
  const std::string snap_shown = key.snapshot_id;
  auto get = cr.cache()->file_stat_cache.get(std::move(key), std::nullopt);
  auto obj = co_await std::move(get);
  if (!obj) co_return infra::unexpected(std::move(obj).error());
  {
    infra::logger::Event ev(infra::logger::Level::Info, kTarget);
    ev.field("op", op).field("cache_id", cr.cache_id());
    if (log_snapshot) ev.field("snapshot_id", infra::logger::Display{snap_shown});
    ev.field("path", shown).field("stats", infra::logger::Display{obj->stat ? obj->stat->debug() : "None"});
  }
  // A record without its stat still goes out, with an empty one.
  if (!obj->stat) obj->stat = qnspec::obj::QnObjectStat{};
  QnObj out = types::from_qn_object(std::move(*obj), path);
  co_return IpcCmdRsp{Rsp{Owned<QnObj>(out, types::qn_obj_free)}};
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle(cmd::InitCache c) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  if (!c.cache_params) co_return infra::unexpected(Error::unknown("InitCache without parameters"));
  const syncer::chdrd::CacheParams& params = c.cache_params->v;
  if (auto ok = params.validate(); !ok) co_return infra::unexpected(std::move(ok).error());
  auto ctx = (*rd)->ctx();
  const auto& budgets = (*rd)->budgets();
  auto cr = std::make_shared<CachedRead>(CachedRead::new_(ctx, params, budgets));
  if (auto observer = ctx->session().observer()) {
    auto current = observer->register_data_limit("cache_current", budgets.get_current_data_limit());
    co_await std::move(current);
    auto ahead = observer->register_data_limit("cache_ahead", budgets.get_ahead_data_limit());
    co_await std::move(ahead);
  }
  VLOG_INFO("syncer_ipc::read").message("CachedRead Param Details: " + params.debug()).field("op", "init_cache");
  co_return IpcCmdRsp{rsp::InitCache{std::move(cr)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::ReadFile c) {
  auto cr = cached_read_of(c);
  if (!cr) co_return infra::unexpected(std::move(cr).error());
  // Returns only after the cached read's last write into the buffer.
  auto op = (*cr)->read_file(std::move(c.path.bytes), std::nullopt, c.offset, c.size,
                             infra::mem::CallerBuffer{c.buf, c.size});
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::ReadFile{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::MultiSnapshotsReadFile c) {
  auto cr = cached_read_of(c);
  if (!cr) co_return infra::unexpected(std::move(cr).error());
  auto op = (*cr)->read_file(std::move(c.path.bytes), std::optional<std::string>(std::move(c.snap_id)), c.offset,
                             c.size, infra::mem::CallerBuffer{c.buf, c.size});
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::MultiSnapshotsReadFile{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::CachedLookup c) {
  auto cr = cached_read_of(c);
  if (!cr) co_return infra::unexpected(std::move(cr).error());
  auto rp = (*cr)->context()->read_params();
  if (!rp) co_return infra::unexpected(std::move(rp).error());
  // The session's snapshot as it is, also when it has none.
  std::string snap = (*rp)->snapshot_id;
  co_return co_await cached_lookup_in<rsp::CachedLookup>(**cr, "cached_lookup", std::move(c.path.bytes),
                                                         std::move(snap), false);
}

boost::asio::awaitable<HandlerResult> handle(cmd::CachedMultiSnapshotsLookup c) {
  auto cr = cached_read_of(c);
  if (!cr) co_return infra::unexpected(std::move(cr).error());
  co_return co_await cached_lookup_in<rsp::CachedMultiSnapshotsLookup>(
      **cr, "cached_multi_snapshots_lookup", std::move(c.path.bytes), std::move(c.snap_id), true);
}

boost::asio::awaitable<HandlerResult> handle(cmd::CloseCachedRead c) {
  auto cr = cached_read_of(c);
  if (!cr) co_return infra::unexpected(std::move(cr).error());
  // Stop marker, one statistics line, then the stop of the three caches.
  auto end = (*cr)->cache()->end();
  auto r = co_await std::move(end);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::CloseCachedRead{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::GetCachedReadStats c) {
  auto cr = cached_read_of(c);
  if (!cr) co_return infra::unexpected(std::move(cr).error());
  auto op = (*cr)->stats();
  auto s = co_await std::move(op);
  if (!s) co_return infra::unexpected(std::move(s).error());
  const auto& [block, meta] = *s;
  co_return IpcCmdRsp{rsp::GetCachedReadStats{
      CachedReadStats{block.hits, block.misses, block.inflight_hits, meta.hits, meta.misses, meta.inflight_hits}}};
}

}  // namespace syncer_ipc
