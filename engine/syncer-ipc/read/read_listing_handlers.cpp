// Handlers of a read session's metadata commands: look-ups, folder pages, object fetches,
// multi-snapshot pages and the three listing forms. Each is one service call on the read's
// context; paging is the caller's.

#include <utility>

#include "arg_objects.h"
#include "handlers.h"
#include "list_records.h"
#include "read/read_of.h"
#include "syncer/context/context.h"
#include "syncer/listing.h"
#include "syncer/rd/params.h"
#include "syncer/rd/read_inner.h"
#include "syncer/rd/read_listing.h"

namespace syncer_ipc {

namespace {

using syncer::error::Error;
using syncer::error::ErrorKind;
using Tag = ErrorKind::Tag;
namespace rs = qnspec::restore_spec;

IpcCmdRsp objects_answer(rs::ListObjectsResponse page, bool all_attrs) {
  QnObjVec v = all_attrs ? types::from_list_rp(std::move(page)) : types::from_list_rp_with_small_attrs(std::move(page));
  return IpcCmdRsp{rsp::FetchQnObjects{Owned<QnObjVec>(v, types::qn_obj_vec_free)}};
}

// A listed object without its stat cannot be shown.
infra::Expected<QnObj, Error> object_answer(qnspec::obj::QnObject obj, std::string_view path) {
  if (!obj.stat) return infra::unexpected(Error(ErrorKind(Tag::QuennarResponseError, "PathLevelError")));
  return types::from_qn_object(std::move(obj), path);
}

template <class Rsp, class Cmd>
boost::asio::awaitable<HandlerResult> lookup_in(Cmd& c, std::optional<std::string> snapshot_id) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  auto include = syncer::get_include_attrs(std::move(c.include_attrs));
  const std::string path = c.path.bytes;
  auto op = (*rd)->lookup(std::move(snapshot_id), std::move(c.path.bytes), std::move(include));
  auto found = co_await std::move(op);
  if (!found) co_return infra::unexpected(std::move(found).error());
  auto obj = object_answer(std::move(*found), path);
  if (!obj) co_return infra::unexpected(std::move(obj).error());
  co_return IpcCmdRsp{Rsp{Owned<QnObj>(*obj, types::qn_obj_free)}};
}

syncer::FetchQnObjectsArgs listing_args(std::string snapshot_id, PathBytes& path, std::string& cookie, uint64_t limit,
                                        Texts& attrs, bool resync, bool recurse) {
  syncer::FetchQnObjectsArgs a;
  a.snapshot_id = std::move(snapshot_id);
  a.path = std::move(path.bytes);
  a.cookie = std::move(cookie);
  a.limit = limit;
  a.attrs = std::move(attrs);
  a.resync = resync;
  a.recurse = recurse;
  return a;
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle(cmd::Lookup c) {
  // The session's own snapshot.
  co_return co_await lookup_in<rsp::Lookup>(c, std::nullopt);
}

boost::asio::awaitable<HandlerResult> handle(cmd::MultiSnapshotsLookup c) {
  std::optional<std::string> snap(std::move(c.snap_id));
  co_return co_await lookup_in<rsp::MultiSnapshotsLookup>(c, std::move(snap));
}

boost::asio::awaitable<HandlerResult> handle(cmd::ReadDir c) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  auto op = syncer::rd::read::read_dir((*rd)->ctx(), std::move(c.path.bytes), std::move(c.next_cookie), c.limit);
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  QnObjVec v = types::from_list_rp(std::move(*page));
  co_return IpcCmdRsp{rsp::ReadDir{Owned<QnObjVec>(v, types::qn_obj_vec_free)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::ReadFetch c) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  syncer::rd::read::FetchArgs a;
  a.snapshot_id = std::move(c.snapshot_id);
  a.path = std::move(c.path.bytes);
  a.cookie = std::move(c.cookie);
  a.limit = c.limit;
  a.include_attrs = std::move(c.include_attrs);
  a.recurse = c.recurse;
  a.fetch_bmap = c.fetch_bmap;
  a.continue_on_block_error = c.continue_on_block_error;
  a.diff_base = std::move(c.diff_fetch);
  a.fetch_all_bmap = c.fetch_all_bmap;
  auto op = syncer::rd::read::fetch((*rd)->ctx(), std::move(a));
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  FetchRsp r = types::fetch_rsp_from(std::move(*page));
  co_return IpcCmdRsp{rsp::ReadFetch{Owned<FetchRsp>(r, types::fetch_rsp_free)}};
}

namespace {
template <class Cmd>
boost::asio::awaitable<HandlerResult> ms_fetch(Cmd& c) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  if (!c.ms_fetch_params) co_return infra::unexpected(Error::unknown(std::string(Cmd::kName) + " without parameters"));
  auto op = syncer::rd::read::multi_snapshots_fetch((*rd)->ctx(), *c.ms_fetch_params);
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  auto v = types::from_multi_snap_fetch(std::move(*page));
  if (!v) co_return infra::unexpected(std::move(v).error());
  co_return IpcCmdRsp{rsp::MSFetch{Owned<MultiSnapShotObjVec>(*v, types::multi_snap_free)}};
}
}  // namespace

boost::asio::awaitable<HandlerResult> handle(cmd::MSFetch c) { co_return co_await ms_fetch(c); }
boost::asio::awaitable<HandlerResult> handle(cmd::MSFetchV2 c) { co_return co_await ms_fetch(c); }

boost::asio::awaitable<HandlerResult> handle(cmd::ReadFetchQnObjects c) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  auto a = listing_args(std::move(c.snap_id), c.path, c.cookie, c.limit, c.include_attrs, c.resync, c.recurse);
  a.fetch_uncommitted = c.fetch_uncommitted;
  a.exclude_quarantined = c.exclude_quarantined;
  auto op = syncer::fetch_qn_objects((*rd)->ctx(), std::move(a));
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  if (auto large = page->contains_large_attrs())
    co_return infra::unexpected(Error(ErrorKind(Tag::UnexpectedLargeAttr).path(std::move(*large))));
  co_return objects_answer(std::move(*page), true);
}

boost::asio::awaitable<HandlerResult> handle(cmd::ReadFetchQnObjectsV2 c) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  auto a = listing_args(std::move(c.snap_id), c.path, c.cookie, c.limit, c.include_attrs, c.resync, c.recurse);
  a.exclude_quarantined = c.exclude_quarantined;
  a.fetch_bmap = c.fetch_bmap;
  a.include_components = c.include_components;
  auto op = syncer::fetch_qn_objects_v2((*rd)->ctx(), std::move(a));
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  co_return objects_answer(std::move(*page), false);
}

boost::asio::awaitable<HandlerResult> handle(cmd::ReadFetchQnObjectsWithAttrs c) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  auto ctx = (*rd)->ctx();
  auto rp = ctx->read_params();
  if (!rp) co_return infra::unexpected(std::move(rp).error());
  // One page is one snapshot: the command's, else the session's; two different ones are refused
  // before anything is sent.
  std::string snap = std::move(c.snap_id);
  const std::string& own = (*rp)->snapshot_id;
  if (snap.empty()) snap = own;
  else if (!own.empty() && own != snap)
    co_return infra::unexpected(Error(ErrorKind(
        Tag::UnexpectedInput, "Unexpected Input: snapshot_id " + snap + " differs from the read session's " + own)));
  auto a = listing_args(std::move(snap), c.path, c.cookie, c.limit, c.include_attrs, c.resync, c.recurse);
  auto op = syncer::fetch_qn_objects_with_attrs(std::move(ctx), std::move(a));
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  co_return objects_answer(std::move(*page), true);
}

}  // namespace syncer_ipc
