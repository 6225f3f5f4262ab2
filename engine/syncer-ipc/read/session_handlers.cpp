// Handlers of the read session commands: open a session, create a restore on it, set its
// file limit and end it.

#include <utility>

#include "arg_objects.h"
#include "handlers.h"
#include "read/read_of.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/rd/read_inner.h"
#include "syncer/rst/restore.h"

namespace syncer_ipc {

namespace {

constexpr const char* kTarget = "syncer_ipc::read";
using syncer::error::Error;
using read::read_of;
using syncer::rd::read::ReadInner;

std::string restore_params_debug(const syncer::rst::RestoreParams& p) {
  const char* mode = "BlockLevel";
  switch (p.checkpoint_mode) {
    case syncer::rst::CheckpointMode::FileLevel: mode = "FileLevel"; break;
    case syncer::rst::CheckpointMode::ContainerLevel: mode = "ContainerLevel"; break;
    case syncer::rst::CheckpointMode::None: mode = "None"; break;
    default: break;
  }
  std::string out = "RestoreParams { diff_base_snapshot_id: ";
  out += p.diff_base_snapshot_id ? "Some(" + infra::debugfmt::quoted(*p.diff_base_snapshot_id) + ")" : "None";
  out += ", checkpoint_path: " + infra::debugfmt::quoted(p.checkpoint_path);
  out += ", checkpoint_after: " + std::to_string(p.checkpoint_after);
  out += ", checkpoint_after_container: " + std::to_string(p.checkpoint_after_container);
  out += ", exclude_quarantined: " + std::string(p.exclude_quarantined ? "true" : "false");
  out += ", download_meta_worker_count: " + std::to_string(p.download_meta_worker_count);
  out += ", download_meta_max_size: " + std::to_string(p.download_meta_max_size);
  out += ", ordered_restore: " + std::string(p.ordered_restore ? "true" : "false");
  out += ", checkpoint_mode: " + std::string(mode);
  out += ", restore_containers: " + std::string(p.restore_containers ? "true" : "false");
  out += ", include_containers: " +
         (p.include_containers ? std::to_string(p.include_containers->size()) + " name(s)" : std::string("None"));
  return out + " }";
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle(cmd::NewRead c) {
  if (!c.params || !c.runtime) co_return infra::unexpected(Error::unknown("NewRead without parameters"));
  if (auto ok = c.params->v.validate(); !ok) co_return infra::unexpected(std::move(ok).error());
  auto rd = co_await ReadInner::with_context(*c.runtime, c.params->v.clone());
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  co_return IpcCmdRsp{rsp::NewRead{ReadRef(std::move(*rd))}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::InitRestore c) {
  auto r = read_of(c);
  if (!r) co_return infra::unexpected(std::move(r).error());
  if (!c.params) co_return infra::unexpected(Error::unknown("InitRestore without parameters"));
  auto job = syncer::rst::restore::RestoreJob::new_((*r)->ctx(), c.params->v);
  if (!job) co_return infra::unexpected(std::move(job).error());
  VLOG_INFO(kTarget)
      .message("Restore Param Details: " + restore_params_debug(c.params->v))
      .field("op", "init_restore");
  co_return IpcCmdRsp{rsp::InitRestore{RestoreRef(std::move(*job))}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::SetFileLimit c) {
  auto r = read_of(c);
  if (!r) co_return infra::unexpected(std::move(r).error());
  auto ok = (*r)->set_file_limit(c.limit);
  if (!ok) co_return infra::unexpected(std::move(ok).error());
  co_return IpcCmdRsp{rsp::SetFileLimit{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::EndReadSession c) {
  auto r = read_of(c);
  if (!r) co_return infra::unexpected(std::move(r).error());
  auto ctx = (*r)->ctx();
  VLOG_INFO(kTarget).field("op", "end").field("state", int64_t{c.state});
  std::optional<Error> kept;
  if (ctx->session().session_ended()) {
    VLOG_ERROR(kTarget).message("skipping end call, when session_ended is set").field("op", "end");
  } else {
    auto ended = co_await syncer::context::Context::end(ctx, c.state);
    if (!ended) kept = std::move(ended).error();
    // Ended whatever the answer: a repeated end sends nothing.
    ctx->session().set_session_ended();
  }
  co_await syncer::context::Context::log_stats(ctx, "end");
  if (kept) co_return infra::unexpected(std::move(*kept));
  co_return IpcCmdRsp{rsp::EndReadSession{}};
}

}  // namespace syncer_ipc
