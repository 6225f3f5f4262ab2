// Handlers of the hash-cache set-up commands and of the rebuild stream: init_hcache,
// init_map, next-object, the per-file cache name and the per-file rebuild.

#include <utility>

#include "arg_objects.h"
#include "c_records.h"
#include "handlers.h"
#include "list_records.h"
#include "rebuild_stream.h"
#include "syncer/bkp/backup_hcm.h"
#include "syncer/bkp/backup_inner.h"

namespace syncer_ipc {

namespace {

using syncer::bkp::backup::BackupInner;
using syncer::error::Error;

template <class Cmd>
infra::Expected<std::shared_ptr<BackupInner>, Error> session_of(const Cmd& c) {
  auto s = std::dynamic_pointer_cast<BackupInner>(c.bkp);
  if (!s) return infra::unexpected(not_available(Cmd::kName));
  return s;
}

// A failed set-up: the refusal of a second one is answered as it stands, past the
// command's report (abort hint and session report), which is for set-ups that failed.
HandlerResult setup_failed(Error e) {
  if (syncer::bkp::backup::is_setup_refusal(e)) return IpcCmdRsp{rsp::Error{std::move(e)}};
  return infra::unexpected(std::move(e));
}

Owned<Buffer> name_buffer(const std::string& name) {
  return Owned<Buffer>(csyncer::buffer_from_bytes(name), csyncer::buffer_free);
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle(cmd::InitHCache c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  if (!c.hctype) co_return infra::unexpected(Error::unknown("InitHCache without a hash-cache kind"));
  auto op = (*s)->init_hcm(c.hctype->v);
  auto r = co_await std::move(op);
  if (!r) co_return setup_failed(std::move(r).error());
  co_return IpcCmdRsp{rsp::InitHCache{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::InitMap c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  if (!c.hctype) co_return infra::unexpected(Error::unknown("InitMap without a hash-cache kind"));
  auto op = BackupInner::init_map(*s, c.hctype->v, std::move(c.include_attrs), c.force_smap_download);
  auto r = co_await std::move(op);
  if (!r) co_return setup_failed(std::move(r).error());
  auto stream = std::make_shared<backup::RebuildStream>(std::move(r->rx));
  co_return IpcCmdRsp{rsp::InitMap{ObjectReceiverRef(std::move(stream)), r->drop_map}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::NextListObject c) {
  auto stream = std::dynamic_pointer_cast<backup::RebuildStream>(c.receiver);
  c.receiver.reset();
  if (!stream) co_return infra::unexpected(not_available(cmd::NextListObject::kName));
  auto op = stream->next();
  auto entry = co_await std::move(op);
  stream.reset();
  if (!entry) co_return IpcCmdRsp{rsp::NextListObject{Owned<QnObj>(types::from_empty_obj(), types::qn_obj_free)}};
  if (!*entry) co_return infra::unexpected(std::move(*entry).error());
  QnObj obj = types::from_map_object(std::move(**entry));
  co_return IpcCmdRsp{rsp::NextListObject{Owned<QnObj>(obj, types::qn_obj_free)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::GetHCacheFileName c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto op = (*s)->get_hcache_file_name(std::move(c.path.bytes));
  std::string name = co_await std::move(op);
  co_return IpcCmdRsp{rsp::GetHCacheFileName{name_buffer(name)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::RebuildFileHC c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto op = (*s)->rebuild_file_hc(std::move(c.path.bytes));
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::RebuildFileHC{name_buffer(*r)}};
}

}  // namespace syncer_ipc
