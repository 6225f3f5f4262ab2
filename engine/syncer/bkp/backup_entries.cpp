// The session's entries: files (with their per-file hash cache), small files in one
// blob, containers, folders, folder-and-link pairs and deletions. The session checks
// what it owns (the hash-cache manager, sizes) and counts what it started; the file
// handle does the rest.

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/context/context.h"
#include "syncer/stats.h"

namespace syncer::bkp::backup {

namespace {

using error::Error;
using infra::Expected;
using infra::unexpected;
using infra::debugfmt::quoted;
using Kind = observe::SyncerStat::Kind;
using file::FileInner;
constexpr const char* kTarget = "syncer::bkp::backup";

// Whole small files above this size are refused.
constexpr uint64_t kBlobThreshold = 16'777'216;

void count(const context::Context& ctx, Kind k) { ctx.update_stat(observe::SyncerStat::simple(k, 1)); }

FileStat prev_only(const FileStat& prev) {
  FileStat s;
  s.prev_size = prev.prev_size;
  s.prev_dusize = prev.prev_dusize;
  s.prev_mtime = prev.prev_mtime;
  return s;
}

}  // namespace

boost::asio::awaitable<Expected<file::FilePtr, Error>> BackupInner::start_file(SharedPath path, FileArgs args) {
  auto hcm = hc_manager();
  if (!hcm) {
    Error e(Error::Tag::HCacheNotInitialized);
    VLOG_ERROR(kTarget)
        .message("path=" + quoted(*path) + ", args:" + args.debug() + ". error=" + e.debug())
        .field("op", "start_file");
    co_return unexpected(e);
  }
  auto opened = co_await (*hcm)->open(*path);
  if (!opened) {
    auto err = std::move(opened).error();
    if (!err.kind.should_rebuild()) co_return unexpected(err.to_syncer());
    VLOG_INFO(kTarget)
        .field("op", "start_file")
        .field("status", "rebuilding hcache")
        .field("path", quoted(*path))
        .field("err", err.debug());
    std::vector<std::string> paths{*path};
    auto removed = co_await (*hcm)->remove_hcache(std::move(paths));
    if (!removed) co_return unexpected(removed.error().to_syncer());
    auto rebuilt = co_await hcutils::rebuild_hcache_for_file(ctx_, *hcm, *path, rebuild_lister_);
    if (!rebuilt) co_return unexpected(std::move(rebuilt).error());
    opened = co_await (*hcm)->open(*path);
    if (!opened) co_return unexpected(opened.error().to_syncer());
  }
  std::shared_ptr<hc::HCache> cache(std::move(*opened));
  auto started = co_await FileInner::start_file(pipeline_, outstanding_files_, std::move(cache), path, ctx_, *hcm,
                                                std::move(args));
  if (!started) co_return unexpected(std::move(started).error());
  outstanding_files_.add();
  count(*ctx_, Kind::file_count);
  co_return std::move(*started);
}

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::backup_blob(SharedPath path, FileArgs args,
                                                                         std::optional<infra::mem::Block> data,
                                                                         file::AttrMap attrs, ChecksumMap cksum) {
  auto refuse = [&](Error e, bool stop) {
    VLOG_ERROR(kTarget)
        .message("path=" + quoted(*path) + ", args:" + args.debug() + ". error=" + e.debug() + (stop ? "." : ""))
        .field("op", "backup_blob");
    return unexpected(std::move(e));
  };
  // A refusal drops the block, which gives its memory and charge back.
  if (args.stat.size > kBlobThreshold)
    co_return refuse(Error::unknown("Blob size is greated than the threshold size."), true);
  if (args.stat.size == 0 && data) co_return refuse(Error::unknown("Blob size is 0 but block is not None"), true);
  auto hcm = hc_manager();
  if (!hcm) co_return refuse(Error(Error::Tag::HCacheNotInitialized), false);
  auto r = co_await FileInner::backup_blob(pipeline_, outstanding_files_, std::move(path), ctx_, *hcm, std::move(args),
                                           std::move(data), std::move(attrs), std::move(cksum));
  if (!r) co_return r;
  count(*ctx_, Kind::blob_count);
  co_return infra::Unit{};
}

boost::asio::awaitable<Expected<container::ContainerPtr, Error>> BackupInner::start_container(SharedPath path) {
  VLOG_INFO(kTarget).message("path=" + quoted(*path)).field("op", "start_container");
  FileArgs args(FileStat{}, "Container");
  auto params = ctx_->backup_params();
  if (!params) co_return unexpected(params.error());
  // A container keeps out of the session's cache, whatever its kind.
  auto made = hcutils::create_hc_manager(ctx_->runtime(), HCacheType::none(), (*params)->cset_id, *ctx_);
  if (!made) co_return unexpected(made.error().to_syncer());
  hc::SharedManager hcm = std::move(*made);
  auto opened = co_await hcm->open(*path);
  if (!opened) co_return unexpected(opened.error().to_syncer());
  std::shared_ptr<hc::HCache> cache(std::move(*opened));
  auto started =
      co_await FileInner::start_file(pipeline_, outstanding_files_, std::move(cache), path, ctx_, hcm, std::move(args));
  if (!started) co_return unexpected(std::move(started).error());
  auto c = container::ContainerInner::with_file(path, ctx_, pipeline_, outstanding_files_, std::move(*started));
  outstanding_files_.add();
  count(*ctx_, Kind::container_count);
  VLOG_INFO(kTarget)
      .message("path=" + quoted(*path))
      .field("op", "start_container")
      .field("container_id", c->file()->file_id())
      .field("status", "ok");
  co_return c;
}

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::create_folder(SharedPath path, FileArgs args,
                                                                           file::AttrMap attrs, bool skip_batch_wait) {
  auto refuse = [&](Error e) {
    VLOG_ERROR(kTarget)
        .message("path=" + quoted(*path) + ", args:" + args.debug() + ". error=" + e.debug())
        .field("op", "create_folder");
    return unexpected(std::move(e));
  };
  if (args.stat.size != 0) co_return refuse(Error::unknown("Folder size is not 0."));
  auto hcm = hc_manager();
  if (!hcm) co_return refuse(Error(Error::Tag::HCacheNotInitialized));
  auto r = co_await FileInner::create_folder(ctx_, outstanding_files_, pipeline_, *hcm, std::move(path),
                                             std::move(args), std::move(attrs), skip_batch_wait);
  if (!r) co_return r;
  count(*ctx_, Kind::folder_count);
  co_return infra::Unit{};
}

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::create_folder_with_symlink(
    SharedPath folder_path, SharedPath link_path, std::string target, FileArgs folder_args, FileArgs link_args,
    file::AttrMap folder_attrs, file::AttrMap link_attrs) {
  constexpr const char* kOp = "create_folder_with_symlink";
  if (folder_args.stat.size != 0) {
    auto e = Error::unknown("Folder size is not 0.");
    VLOG_ERROR(kTarget).message("folder_path=" + quoted(*folder_path) + ", error=" + e.debug()).field("op", kOp);
    co_return unexpected(e);
  }
  if (link_args.stat.size != 0) {
    auto e = Error::unknown("Symlink size is not 0.");
    VLOG_ERROR(kTarget).message("symlink_path=" + quoted(*link_path) + ", error=" + e.debug()).field("op", kOp);
    co_return unexpected(e);
  }
  auto hcm = hc_manager();
  if (!hcm) {
    Error e(Error::Tag::HCacheNotInitialized);
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", kOp);
    co_return unexpected(e);
  }
  VLOG_INFO(kTarget)
      .message("folder_path=" + quoted(*folder_path) + ", symlink_path=" + quoted(*link_path) +
               ", target=" + quoted(target))
      .field("op", kOp);
  auto r = co_await FileInner::create_folder_with_symlink(
      std::move(target), std::move(folder_args), std::move(link_args), std::move(folder_path), ctx_, outstanding_files_,
      pipeline_, *hcm, std::move(folder_attrs), std::move(link_path), std::move(link_attrs));
  if (!r) co_return r;
  count(*ctx_, Kind::folder_count);
  co_return infra::Unit{};
}

namespace {

struct DeleteRow {
  FileInner::DeleteKind kind;
  const char* op;
  const char* refused_text;     // the service answered success false
  const char* refused_message;  // between the path and the error in that event
};
constexpr DeleteRow kDeleteFile{FileInner::DeleteKind::File, "delete", "Delete file failed for path.", ". error="};
constexpr DeleteRow kDeleteFolder{FileInner::DeleteKind::Folder, "delete_folder", "Delete folder failed for path.",
                                  ". Error encountered. Error Reason "};
constexpr DeleteRow kDeleteSymlink{FileInner::DeleteKind::Symlink, "delete_symlink", "Delete symlink failed.",
                                   ". error="};

boost::asio::awaitable<Expected<infra::Unit, Error>> delete_one(const DeleteRow& row, BackupInner& s, SharedPath path,
                                                                std::string sync_method, file::AttrMap attrs,
                                                                FileStat prev) {
  auto hcm = s.hc_manager();
  if (!hcm) {
    Error e(Error::Tag::HCacheNotInitialized);
    VLOG_ERROR(kTarget).message("path=" + quoted(*path) + ". error=" + e.debug()).field("op", row.op);
    co_return unexpected(e);
  }
  auto answer = co_await FileInner::delete_entry(row.kind, path, s.ctx(), s.outstanding_files(), s.pipeline(), *hcm,
                                                 prev_only(prev), std::move(sync_method), std::move(attrs));
  if (!answer) co_return unexpected(std::move(answer).error());
  if (answer->success) co_return infra::Unit{};
  Error e(error::ErrorKind(Error::Tag::QuennarResponseError, row.refused_text));
  VLOG_ERROR(kTarget).message("path=" + quoted(*path) + row.refused_message + e.debug()).field("op", row.op);
  co_return unexpected(e);
}

}  // namespace

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::delete_file(SharedPath path, std::string sync_method,
                                                                         file::AttrMap attrs, FileStat prev) {
  co_return co_await delete_one(kDeleteFile, *this, std::move(path), std::move(sync_method), std::move(attrs),
                                std::move(prev));
}

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::delete_folder(SharedPath path, file::AttrMap attrs,
                                                                           FileStat prev) {
  co_return co_await delete_one(kDeleteFolder, *this, std::move(path), {}, std::move(attrs), std::move(prev));
}

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::delete_symlink(SharedPath path, file::AttrMap attrs,
                                                                            FileStat prev) {
  co_return co_await delete_one(kDeleteSymlink, *this, std::move(path), {}, std::move(attrs), std::move(prev));
}

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::delete_folder_with_symlink(
    SharedPath folder_path, FileStat folder_prev, file::AttrMap folder_attrs, SharedPath link_path, FileStat link_prev,
    file::AttrMap link_attrs) {
  constexpr const char* kOp = "delete_folder_with_symlink";
  auto hcm = hc_manager();
  if (!hcm) {
    Error e(Error::Tag::HCacheNotInitialized);
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", kOp);
    co_return unexpected(e);
  }
  VLOG_INFO(kTarget)
      .message("folder_path=" + quoted(*folder_path) + ", symlink_path=" + quoted(*link_path))
      .field("op", kOp);
  auto answers = co_await FileInner::delete_folder_with_symlink(
      folder_path, prev_only(folder_prev), std::move(folder_attrs), link_path, prev_only(link_prev),
      std::move(link_attrs), ctx_, outstanding_files_, pipeline_, *hcm);
  if (!answers) co_return unexpected(std::move(answers).error());
  if (!answers->first.success) {
    Error e(error::ErrorKind(Error::Tag::QuennarResponseError, "Delete folder failed."));
    VLOG_ERROR(kTarget).message("folder_path=" + quoted(*folder_path) + ". error=" + e.debug()).field("op", kOp);
    co_return unexpected(e);
  }
  if (!answers->second.success) {
    Error e(error::ErrorKind(Error::Tag::QuennarResponseError, "Delete symlink failed."));
    VLOG_ERROR(kTarget).message("symlink_path=" + quoted(*link_path) + ". error=" + e.debug()).field("op", kOp);
    co_return unexpected(e);
  }
  co_return infra::Unit{};
}

}  // namespace syncer::bkp::backup
