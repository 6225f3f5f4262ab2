// Handlers of the backup session commands: create, start, commit, end and abort a
// session, report a resync stage, hand out the access token and change the retry
// budgets. Each runs as the command's task and answers once.

#include <utility>

#include "arg_objects.h"
#include "handlers.h"
#include "infra/runtime.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/context/context.h"

namespace syncer_ipc {

namespace {

using syncer::bkp::backup::BackupInner;
using syncer::error::Error;

// The session behind a command's handle; a handle of another maker has none of the
// session's machinery.
std::shared_ptr<BackupInner> session(const BackupRef& b) {
  return std::dynamic_pointer_cast<BackupInner>(b);
}

template <class Cmd>
infra::Expected<std::shared_ptr<BackupInner>, Error> session_of(const Cmd& c) {
  auto s = session(c.bkp);
  if (!s) return infra::unexpected(not_available(Cmd::kName));
  return s;
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle(cmd::NewBackup c) {
  if (!c.backup_params || !c.runtime) co_return infra::unexpected(Error::unknown("NewBackup without parameters"));
  if (auto ok = c.backup_params->v.validate(); !ok) co_return infra::unexpected(std::move(ok).error());
  auto table = syncer::bkp::backup::session_stage_table();
  auto built = co_await BackupInner::with_context(c.backup_params->v.clone(), *c.runtime, *table);
  if (!built) co_return infra::unexpected(std::move(built).error());
  co_return IpcCmdRsp{rsp::NewBackup{BackupRef(std::move(*built))}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::StartBackup c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto r = co_await (*s)->start();
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::StartBackup{std::move(r->snapshot_id), std::move(r->checksum_algo),
                                       std::move(r->resync_info.mode), std::move(r->resync_info.stage),
                                       r->resync_info.cache_resync}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::CommitBackup c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  std::vector<std::pair<std::string, std::vector<uint8_t>>> attrs;
  if (c.event_attr_map)
    for (auto& [k, v] : c.event_attr_map->v) attrs.emplace_back(k, v);
  auto r = co_await (*s)->commit(c.custom_ts, c.utc_off, std::move(c.tags), std::move(attrs));
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::CommitBackup{std::move(r->id), std::move(r->name)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::EndSession c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto r = co_await (*s)->end(c.state);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::EndSession{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::BackupAbort c) {
  if (auto s = session(c.bkp)) co_await s->abort();
  co_return IpcCmdRsp{rsp::BackupAbort{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::UpdateResync c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto r = co_await (*s)->update_resync(std::move(c.stage));
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::UpdateResync{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::GetAccessToken c) {
  auto s = session_of(c);
  if (!s) co_return infra::unexpected(std::move(s).error());
  auto token = co_await (*s)->get_access_token();
  co_return IpcCmdRsp{rsp::GetAccessToken{std::string(token.expose())}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::SetCloudRetryDuration c) {
  if (auto s = session(c.bkp)) co_await s->ctx()->set_cloud_retry_duration(c.duration);
  co_return IpcCmdRsp{rsp::SetCloudRetryDuration{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::SetQNRetryDuration c) {
  if (auto s = session(c.bkp)) co_await s->set_qn_retry_duration(c.duration);
  co_return IpcCmdRsp{rsp::SetQNRetryDuration{}};
}

}  // namespace syncer_ipc
