#include "syncer/rst/restore.h"

#include <algorithm>
#include <set>
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/context/context.h"
#include "syncer/rd/params.h"
#include "syncer/rst/pathkey.h"

namespace syncer::rst::restore {

namespace {
constexpr const char* kTarget = "syncer::rst::restore";
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;

Error unexpected_input(const std::string& msg, const char* op) {
  Error e(ErrorKind(Tag::UnexpectedInput, msg));
  VLOG_ERROR(kTarget).message("error=" + e.to_string()).field("op", op);
  return e;
}
}  // namespace

RestoreJob::RestoreJob(std::shared_ptr<context::Context> ctx, RestoreParams params, std::string file_name,
                       restore_ckpt::RestoreCheckpoint checkpoint)
    : ctx_(std::move(ctx)),
      params_(std::move(params)),
      checkpoint_file_name_(std::move(file_name)),
      checkpoint_(std::move(checkpoint)) {}

infra::Expected<std::unique_ptr<RestoreJob>, Error> RestoreJob::new_(std::shared_ptr<context::Context> ctx,
                                                                     RestoreParams params) {
  auto rp = ctx->read_params();
  if (!rp) return infra::unexpected(std::move(rp).error());
  std::string name, full;
  if (!params.checkpoint_path.empty()) {
    name = std::to_string((*rp)->cid) + "-" + std::to_string((*rp)->job_id);
    full = params.checkpoint_path + "/" + name;
  }
  if (params.restore_containers && params.ordered_restore)
    return infra::unexpected(unexpected_input("ordered restore is not supported for containers restore", "with_context"));
  if (!params.restore_containers && params.include_containers)
    return infra::unexpected(
        unexpected_input("include_containers is supported only for containers restore", "with_context"));
  restore_ckpt::RestoreCheckpoint ckpt(
      std::move(full),
      params.checkpoint_after == 0 ? restore_ckpt::kDefaultBytesBetweenSaves : params.checkpoint_after,
      params.checkpoint_after_container == 0 ? restore_ckpt::kDefaultContainersBetweenSaves
                                             : params.checkpoint_after_container,
      params.checkpoint_mode);
  return std::make_unique<RestoreJob>(std::move(ctx), std::move(params), std::move(name), std::move(ckpt));
}

void RestoreJob::abort() {
  VLOG_INFO(kTarget).message("Aborting restore job").field("op", "abort");
  ctx_->set_job_aborted();
}

Error RestoreJob::report_error(Error e) { return ctx_->report_error(std::move(e)); }

std::string RestoreJob::get_checkpoint_file_name() const {
  if (params_.checkpoint_mode == CheckpointMode::None) {
    VLOG_INFO(kTarget).message("Checkpoint disabled, returning checkpoint file name as empty string");
    return {};
  }
  return checkpoint_file_name_;
}

boost::asio::awaitable<infra::sync::Semaphore::Permit> RestoreJob::lock_checkpoint() {
  auto p = co_await checkpoint_lock_.acquire(1);
  co_return p ? std::move(*p) : infra::sync::Semaphore::Permit{};
}

boost::asio::awaitable<void> RestoreJob::cleanup_checkpoint() {
  auto lock = co_await lock_checkpoint();
  auto clean = checkpoint_.cleanup(ctx_);
  co_await std::move(clean);
}

boost::asio::awaitable<void> RestoreJob::wait() {
  VLOG_INFO(kTarget).message("Waiting for restore pipeline to exit").field("op", "wait");
  co_await wait_group_.wait();
  VLOG_INFO(kTarget).message("Pipeline exited").field("op", "wait");
}

boost::asio::awaitable<void> RestoreJob::end_ckpt() {
  VLOG_INFO(kTarget).field("op", "end_ckpt").field("status", "init");
  auto lock = co_await lock_checkpoint();
  auto end = checkpoint_.end();
  co_await std::move(end);
  VLOG_INFO(kTarget).field("op", "end_ckpt").field("status", "ok");
}

boost::asio::awaitable<void> RestoreJob::close() {
  VLOG_INFO(kTarget).field("op", "close").field("status", "init");
  co_await wait();
  co_await end_ckpt();
  VLOG_INFO(kTarget).field("op", "close").field("status", "ok");
}

void RestoreJob::sort_paths(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(), pathkey::Less{});
}

infra::Status<Error> RestoreJob::check_restore_path_conflict(const std::vector<std::string>& paths) {
  for (size_t i = 1; i < paths.size(); ++i) {
    const auto& first = paths[i - 1];
    const auto& second = paths[i];
    const std::string msg = infra::debugfmt::quoted(first) + ", " + infra::debugfmt::quoted(second);
    if (pathkey::lies_under(second, first)) {
      VLOG_ERROR(kTarget).message("One or more path in restore request have parent child relation. " + msg);
    } else if (pathkey::compare(first, second) >= 0) {
      VLOG_ERROR(kTarget).message("Paths not sorted in restore request. " + msg);
    } else {
      continue;
    }
    return infra::unexpected(Error(ErrorKind(Tag::RestorePathsNested, msg)));
  }
  return infra::Unit{};
}

infra::Expected<std::vector<uint64_t>, Error> RestoreJob::validate_and_process_est_dist_keys(
    std::vector<uint64_t> keys) {
  std::set<uint64_t> set(keys.begin(), keys.end());
  if (set.size() != keys.size()) {
    Error e(ErrorKind(Tag::UnexpectedInput, "duplicates in estimate_distribution_keys for restore-estimate"));
    VLOG_ERROR(kTarget)
        .message("error=" + infra::debugfmt::quoted(
                                "Unexpected Input: restore_estimate request contains duplicates in estimate_distribution_keys"))
        .field("op", "validate_and_process_est_dist_keys");
    return infra::unexpected(std::move(e));
  }
  set.insert(UINT64_MAX);
  return std::vector<uint64_t>(set.begin(), set.end());
}

}  // namespace syncer::rst::restore
