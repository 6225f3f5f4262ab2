// Handlers of the commands on a restore as a whole: estimate, checkpoint file name and
// clean-up, close.

#include <utility>

#include "attr_records.h"
#include "handlers.h"
#include "syncer/context/context.h"
#include "syncer/rst/restore.h"
#include "syncer/rst/restore_lib/estimate.h"

namespace syncer_ipc {

namespace {

using syncer::error::Error;
using syncer::rst::restore::RestoreJob;

// The restore behind a command's handle; a handle of another maker has none of its machinery.
template <class Cmd>
infra::Expected<std::shared_ptr<RestoreJob>, Error> job_of(const Cmd& c) {
  auto j = std::dynamic_pointer_cast<RestoreJob>(c.rst);
  if (!j) return infra::unexpected(not_available(Cmd::kName));
  return j;
}

std::vector<std::string> path_texts(std::vector<PathBytes> v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& p : v) out.push_back(std::move(p.bytes));
  return out;
}

}  // namespace

// An empty name list means no filter at all.
static std::optional<std::vector<std::string>> name_filter(Texts names) {
  if (names.empty()) return std::nullopt;
  return names;
}

boost::asio::awaitable<HandlerResult> handle(cmd::StartRestore c) {
  auto j = job_of(c);
  if (!j) co_return infra::unexpected(std::move(j).error());
  auto started = co_await (*j)->start(path_texts(std::move(c.paths)), name_filter(std::move(c.include_attrs)),
                                      name_filter(std::move(c.exclude_attrs)));
  if (!started) co_return infra::unexpected(std::move(started).error());
  co_return IpcCmdRsp{rsp::StartRestore{std::move(started->root), started->resume}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::RestoreEstimate c) {
  auto j = job_of(c);
  if (!j) co_return infra::unexpected(std::move(j).error());
  auto paths = path_texts(std::move(c.paths));
  RestoreJob::sort_paths(paths);
  if (auto ok = RestoreJob::check_restore_path_conflict(paths); !ok) co_return infra::unexpected(std::move(ok).error());
  auto keys = RestoreJob::validate_and_process_est_dist_keys(std::move(c.ed_keys));
  if (!keys) co_return infra::unexpected(std::move(keys).error());
  const auto& params = (*j)->params();
  syncer::rst::restore_lib::EstimateArgs args{std::move(paths), std::move(*keys), params.diff_base_snapshot_id,
                                              params.exclude_quarantined};
  auto e = co_await syncer::rst::restore_lib::estimate((*j)->ctx(), std::move(args));
  if (!e) co_return infra::unexpected(std::move(e).error());
  co_return IpcCmdRsp{rsp::RestoreEstimate{
      Owned<EstimateStatsObj>(types::estimate_from(std::move(*e)), types::estimate_free)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::GetCheckpointFileName c) {
  auto j = job_of(c);
  if (!j) co_return infra::unexpected(std::move(j).error());
  co_return IpcCmdRsp{rsp::GetCheckpointFileName{(*j)->get_checkpoint_file_name()}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::CleanupCheckpoint c) {
  if (auto j = std::dynamic_pointer_cast<RestoreJob>(c.rst)) co_await j->cleanup_checkpoint();
  co_return IpcCmdRsp{rsp::CleanupCheckpoint{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::CloseRestore c) {
  if (auto j = std::dynamic_pointer_cast<RestoreJob>(c.rst)) co_await j->close();
  co_return IpcCmdRsp{rsp::CloseRestore{}};
}

}  // namespace syncer_ipc
