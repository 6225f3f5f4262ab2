// The start of a restore: the checkpoint steps and the four stages joined by their queues.
// It lives apart from the rest of the restore job because it links every stage.
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/context/context.h"
#include "syncer/observe.h"
#include "syncer/rd/params.h"
#include "syncer/rst/pipeline/blkdownload/blkdownload.h"
#include "syncer/rst/pipeline/blockmeta/blockmeta.h"
#include "syncer/rst/pipeline/decompression/decompression.h"
#include "syncer/rst/pipeline/listobjbmap/listobjbmap.h"
#include "syncer/rst/restore.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/restore_process.h"

namespace syncer::rst::restore {

namespace {
constexpr const char* kTarget = "syncer::rst::restore";
using error::Error;

std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + infra::debugfmt::quoted(v[i]);
  return out + "]";
}
std::string list(const std::optional<std::vector<std::string>>& v) { return v ? "Some(" + list(*v) + ")" : "None"; }
}  // namespace

boost::asio::awaitable<infra::Expected<RestoreJob::Started, Error>> RestoreJob::start(
    std::vector<std::string> paths, std::optional<std::vector<std::string>> include_attrs,
    std::optional<std::vector<std::string>> exclude_attrs) {
  auto rp = ctx_->read_params();
  if (!rp) co_return infra::unexpected(std::move(rp).error());
  const std::string snapshot_id = (*rp)->snapshot_id;
  sort_paths(paths);
  VLOG_INFO(kTarget)
      .message("paths=" + list(paths) + " include_attrs=" + list(include_attrs) + " exclude_attrs=" + list(exclude_attrs))
      .field("op", "start");
  if (auto ok = check_restore_path_conflict(paths); !ok) co_return infra::unexpected(std::move(ok).error());

  auto lock_op = lock_checkpoint();
  auto lock = co_await std::move(lock_op);  // held to the end, on every path

  restore_ckpt::RestoreIdentity identity{paths, snapshot_id, params_.diff_base_snapshot_id, false};
  std::optional<restore_ckpt::OldCheckpoint> old;
  {
    auto saved_op = checkpoint_.get_saved_checkpoint(ctx_, identity);
    auto saved = co_await std::move(saved_op);
    if (saved) old.emplace(std::move(*saved));  // any failure: a fresh start
  }
  const bool resume = old.has_value();
  checkpoint_.start_checkpoint(ctx_, identity);

  auto root = restore_object::RstObj::dummy_folder(ctx_, "", checkpoint_);
  std::shared_ptr<restore_object::ObjCtx> root_ctx = root.obj_ctx;
  auto router = restore_process::RestoreProcess::new_(ctx_, checkpoint_, std::move(root), paths, params_);

  // Decompression, download, block metadata, listing: each stage is handed the sending end of
  // the next one's queue. A stage that fails to start drops what it was given, so the stages
  // already running see their input close and wind down.
  auto dec = pipeline::decompression::Decompressor::start(ctx_, wait_group_.add_work(), router);
  {
    auto reg = ctx_->register_channel_probe("decompress", observe::ChannelProbe::from_sender(dec.tx));
    co_await std::move(reg);
  }
  auto dl = pipeline::blkdownload::Downloader::start(ctx_, wait_group_.add_work(), std::move(dec.tx), router);
  if (!dl) co_return infra::unexpected(std::move(dl).error());
  {
    auto reg = ctx_->register_channel_probe("download", observe::ChannelProbe::from_sender(dl->tx));
    co_await std::move(reg);
  }
  auto meta_op =
      pipeline::blockmeta::BlockMetaFetch::start(ctx_, wait_group_.add_work(), std::move(dl->tx), router, params_);
  auto meta = co_await std::move(meta_op);
  if (!meta) co_return infra::unexpected(std::move(meta).error());
  {
    auto reg = ctx_->register_channel_probe("blkmeta_cache", observe::ChannelProbe::from_sender(meta->cache_tx));
    co_await std::move(reg);
  }
  auto listing = pipeline::listobjbmap::ListObjBMap::start(ctx_, wait_group_.add_work(), std::move(old), router,
                                                           std::move(meta->cache_tx), paths, std::move(include_attrs),
                                                           std::move(exclude_attrs), params_);
  (void)listing;  // the stages run detached; close waits for them through the wait group
  co_return Started{std::move(root_ctx), resume};
}

}  // namespace syncer::rst::restore
