// Handlers of a backup session's read-only and attribute commands: the three listings of
// a snapshot path, the lookup of one path, and the attributes of the backup set and of
// the started snapshot. Each command is one service call; paging is the caller's.

#include <mutex>
#include <utility>

#include "arg_objects.h"
#include "attr_records.h"
#include "backup_listing.h"
#include "handlers.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "list_records.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/context/context.h"
#include "syncer/map_id.h"

namespace syncer_ipc {

namespace backup {

namespace {
std::mutex g_routines_mu;
std::shared_ptr<const ListingRoutines> g_routines;  // guarded by g_routines_mu

std::shared_ptr<const ListingRoutines> data_service_routines() {
  static const auto table = std::make_shared<const ListingRoutines>(ListingRoutines{
      [](std::shared_ptr<syncer::context::Context> ctx, syncer::FetchQnObjectsArgs a) {
        return syncer::fetch_qn_objects(std::move(ctx), std::move(a));
      },
      [](std::shared_ptr<syncer::context::Context> ctx, syncer::FetchQnObjectsArgs a) {
        return syncer::fetch_qn_objects_v2(std::move(ctx), std::move(a));
      },
      [](std::shared_ptr<syncer::context::Context> ctx, syncer::FetchQnObjectsArgs a) {
        return syncer::fetch_qn_objects_with_attrs(std::move(ctx), std::move(a));
      },
      [](std::shared_ptr<syncer::context::Context> ctx, std::string snap, std::string path,
         std::optional<std::vector<std::string>> attrs, uint64_t map_id) {
        return syncer::lookup(std::move(ctx), std::move(snap), std::move(path), std::move(attrs), map_id);
      }});
  return table;
}
}  // namespace

void install_listing_routines(std::shared_ptr<const ListingRoutines> routines) {
  std::lock_guard lk(g_routines_mu);
  g_routines = std::move(routines);
}

std::shared_ptr<const ListingRoutines> listing_routines() {
  std::lock_guard lk(g_routines_mu);
  return g_routines ? g_routines : data_service_routines();
}

}  // namespace backup

namespace {

using syncer::bkp::backup::BackupInner;
using syncer::error::Error;
using Pairs = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
constexpr const char* kTarget = "syncer_ipc::backup";

template <class Cmd>
infra::Expected<std::shared_ptr<BackupInner>, Error> session_of(const Cmd& c) {
  auto s = std::dynamic_pointer_cast<BackupInner>(c.bkp);
  if (!s) return infra::unexpected(not_available(Cmd::kName));
  return s;
}

Pairs pairs_of(const StringVecMapRef& m) {
  Pairs out;
  if (m)
    for (auto& [k, v] : m->v) out.emplace_back(k, v);
  return out;
}

IpcCmdRsp objects_answer(qnspec::restore_spec::ListObjectsResponse page, bool all_attrs) {
  QnObjVec v = all_attrs ? types::from_list_rp(std::move(page)) : types::from_list_rp_with_small_attrs(std::move(page));
  return IpcCmdRsp{rsp::FetchQnObjects{Owned<QnObjVec>(v, types::qn_obj_vec_free)}};
}

// The fields every listing command carries; each handler sets the rest.
template <class Cmd>
syncer::FetchQnObjectsArgs listing_args(Cmd& c, std::string snapshot_id) {
  syncer::FetchQnObjectsArgs a;
  a.snapshot_id = std::move(snapshot_id);
  a.path = std::move(c.path.bytes);
  a.cookie = std::move(c.cookie);
  a.limit = c.limit;
  a.attrs = std::move(c.include_attrs);
  a.resync = c.resync;
  a.fetch_uncommitted = c.fetch_uncommitted;
  return a;
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle(cmd::BackupFetchQnObjects c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto a = listing_args(c, std::move(c.snap_id));
  a.recurse = c.recurse;
  a.exclude_quarantined = c.exclude_quarantined;
  auto routines = backup::listing_routines();
  auto op = routines->fetch_qn_objects((*s)->ctx(), std::move(a));
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  co_return objects_answer(std::move(*page), false);
}

boost::asio::awaitable<HandlerResult> handle(cmd::BackupFetchQnObjectsV2 c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto a = listing_args(c, std::move(c.snap_id));
  // The service does not send this command: the command's fetch_uncommitted asks for
  // uncommitted objects; quarantined ones are not excluded and the listing is one level.
  a.recurse = false;
  a.exclude_quarantined = false;
  a.fetch_bmap = c.fetch_bmap;
  a.include_components = c.include_components;
  auto routines = backup::listing_routines();
  auto op = routines->fetch_qn_objects_v2((*s)->ctx(), std::move(a));
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  co_return objects_answer(std::move(*page), false);
}

boost::asio::awaitable<HandlerResult> handle(cmd::BackupFetchQnObjectsWithAttrs c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto ctx = (*s)->ctx();
  // Always the snapshot the session is writing, whatever the command names.
  auto snap = ctx->snapshot_id();
  if (!snap) co_return infra::unexpected(Error::unknown("Snap ID not set"));
  auto a = listing_args(c, std::move(*snap));
  a.recurse = c.recurse;
  auto routines = backup::listing_routines();
  auto op = routines->fetch_qn_objects_with_attrs(std::move(ctx), std::move(a));
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  co_return objects_answer(std::move(*page), true);
}

boost::asio::awaitable<HandlerResult> handle(cmd::BackupMultiSnapshotsLookup c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  const size_t attr_len = c.include_attrs.size();
  auto include = syncer::get_include_attrs(std::move(c.include_attrs));
  const uint64_t map_id = syncer::get_map_id();
  const infra::logger::Display shown_path{debug_path(c.path.bytes)};
  if (include)
    VLOG_INFO(kTarget)
        .field("op", "multi_snapshots_lookup")
        .field("snapshot_id", c.snap_id)
        .field("path", shown_path)
        .field("attr_len", static_cast<uint64_t>(attr_len));
  else
    VLOG_INFO(kTarget).field("op", "multi_snapshots_lookup").field("snapshot_id", c.snap_id).field("path", shown_path);
  auto routines = backup::listing_routines();
  std::string path = c.path.bytes;
  auto op = routines->lookup((*s)->ctx(), std::move(c.snap_id), std::move(c.path.bytes), std::move(include), map_id);
  auto found = co_await std::move(op);
  if (!found) co_return infra::unexpected(std::move(found).error());
  // A found object without its stat cannot be shown.
  if (!found->stat)
    co_return infra::unexpected(
        Error(syncer::error::ErrorKind(syncer::error::ErrorKind::Tag::QuennarResponseError, "PathLevelError")));
  QnObj obj = types::from_qn_object(std::move(*found), path);
  co_return IpcCmdRsp{rsp::Lookup{Owned<QnObj>(obj, types::qn_obj_free)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::SetCSetAttr c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto op = (*s)->set_cset_attr(pairs_of(c.attrs));
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::SetCSetAttr{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::SetSnapshotAttr c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto op = (*s)->set_snapshot_attr(pairs_of(c.attrs));
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::SetSnapshotAttr{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::GetCSetAttr c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto op = (*s)->get_cset_attr(std::move(c.attr_names), std::move(c.next_page_token));
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  PaginatedAttrVec v = types::paginated_from_cset_attr_rsp(std::move(*page));
  co_return IpcCmdRsp{rsp::GetCSetAttr{Owned<PaginatedAttrVec>(v, types::paginated_attr_vec_free)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::GetSnapshotAttr c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto op = (*s)->get_snapshot_attr(std::move(c.attr_names), std::move(c.next_page_token));
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  auto [attrs, token] = std::move(*page);
  Pairs pairs;
  pairs.reserve(attrs.size());
  for (auto& a : attrs) pairs.emplace_back(std::move(a.name), std::move(a.value));
  PaginatedAttrVec v = types::paginated_from_snapshot_attr_rsp(std::move(pairs), std::move(token));
  co_return IpcCmdRsp{rsp::GetSnapshotAttr{Owned<PaginatedAttrVec>(v, types::paginated_attr_vec_free)}};
}

}  // namespace syncer_ipc
