// The file handle's commit and the entries that carry no data: folders, folder-and-link
// pairs and deletions. Each raises the session's count of open work for exactly as long
// as its item is with the commit stage, so a snapshot commit never overtakes it.

// GCC 12 sees the moved delete answer as maybe-uninitialized inside the reply's variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/context/context.h"

namespace syncer::bkp::file {

namespace {

using error::Error;
using infra::unexpected;
using infra::debugfmt::quoted;
namespace op = batch::pathinfo::op;
using batch::commit::CommitFile;
constexpr const char* kTarget = "syncer::bkp::file";

// The session unit of an entry waiting for the commit stage: released on every way out.
class SessionUnit {
 public:
  explicit SessionUnit(waitg::waitgroup::WaitGroup wg) : wg_(std::move(wg)) { wg_.add(); }
  SessionUnit(const SessionUnit&) = delete;
  ~SessionUnit() { wg_.done(); }

 private:
  waitg::waitgroup::WaitGroup wg_;
};

FileStat deletion_stat(FileStat prev) {
  FileStat s;
  s.prev_size = prev.prev_size;
  s.prev_dusize = prev.prev_dusize;
  s.prev_mtime = prev.prev_mtime;
  return s;
}

}  // namespace

// ---------------------------------------------------------------- commit

boost::asio::awaitable<UnitResult> FileInner::commit(FileStat stat) {
  auto self = shared_from_this();
  // Registered before anything waits, so a close that comes meanwhile leaves the
  // session unit to this commit.
  auto in_flight = commits_.add_work();
  VLOG_DEBUG(kTarget).message("waiting for chunks").field("op", "commit").field("file_id", file_id_);
  {
    auto wg = wg_;
    co_await wg.wait();
  }
  VLOG_DEBUG(kTarget).message("all chunks done").field("op", "commit").field("file_id", file_id_);
  auto outcome = co_await commit_inner(std::move(stat));
  if (set_committed()) {
    backup_wg_.done();
    VLOG_DEBUG(kTarget).message("commit_done set").field("op", "commit").field("file_id", file_id_);
  } else {
    constexpr const char* kMsg = "Failed to set commit_done after file commit internally";
    VLOG_ERROR(kTarget).field("op", "commit").field("file_id", file_id_).field("msg", kMsg);
    outcome = unexpected(Error::unknown(kMsg));
  }
  if (!outcome) co_return unexpected(set_error(std::move(outcome).error()));
  co_return infra::Unit{};
}

boost::asio::awaitable<UnitResult> FileInner::commit_inner(FileStat stat) {
  auto self = shared_from_this();
  if (auto e = fatal_or_file_error()) {
    VLOG_ERROR(kTarget)
        .message("error=" + e->debug())
        .field("op", "commit_inner")
        .field("file_id", file_id_)
        .field("status", "fatal_or_file_error");
    co_return unexpected(*e);
  }
  auto cookie = obj_cookie();
  if (!cookie) {
    auto e = Error::unknown("Fatal error: could not get obj_cookie");
    VLOG_ERROR(kTarget)
        .message("error=" + e.debug())
        .field("op", "commit_inner")
        .field("file_id", file_id_)
        .field("size", stat.size);
    co_return unexpected(e);
  }
  const uint64_t size = stat.size;
  if (hc_) {
    auto cut = co_await hc_->truncate_from(size);
    if (!cut) {
      auto e = co_await hcutils::handle_hc_corruption_error(std::move(cut).error(), ctx_, nullptr, false);
      co_return unexpected(e);
    }
  }
  auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
  {
    CommitFile cf{
        op::FileCommit{std::move(tx)}, std::move(*cookie), std::move(stat), std::nullopt, self, false, std::nullopt};
    co_await pipeline_.submit_commitfile(std::move(cf));
  }
  auto reply = co_await rx.recv();
  if (!reply) co_return unexpected(Error::reply_dropped());
  if (!*reply) co_return unexpected(std::move(*reply).error());
  if (hc_) {
    auto done = co_await hc_->commit();
    if (!done) {
      auto e = co_await hcutils::handle_hc_corruption_error(std::move(done).error(), ctx_, nullptr, false);
      co_return unexpected(e);
    }
  }
  VLOG_DEBUG(kTarget).field("op", "commit_inner").field("file_id", file_id_).field("size", size);
  co_return infra::Unit{};
}

// ---------------------------------------------------------------- folders and links

boost::asio::awaitable<UnitResult> FileInner::create_folder(std::shared_ptr<context::Context> ctx,
                                                            waitg::waitgroup::WaitGroup backup_wg,
                                                            pipe::pipeline::Pipeline pipeline, hc::SharedManager hcm,
                                                            SharedPath path, FileArgs args, AttrMap attrs,
                                                            bool skip_batch_wait) {
  if (args.sync_method != "Folder") {
    auto e = Error::unknown("create_folder needs sync method \"Folder\", got " + quoted(args.sync_method));
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "create_folder");
    co_return unexpected(e);
  }
  FileStat stat = args.stat;
  auto made = new_(path, ctx, backup_wg, pipeline, std::move(args), nullptr, std::move(hcm));
  if (!made) co_return unexpected(made.error());
  FilePtr f = std::move(*made);
  VLOG_INFO(kTarget)
      .message("path=" + quoted(*path))
      .field("op", "create_folder")
      .field("file_id", f->file_id_)
      .field("skip_batch_wait", skip_batch_wait);
  if (auto r = f->write_attributes(std::move(attrs), skip_batch_wait, true); !r) co_return r;
  {
    auto wg = f->wg_;
    co_await wg.wait();
  }
  std::optional<infra::Expected<UnitResult, infra::sync::oneshot::RecvError>> reply;
  {
    SessionUnit unit(backup_wg);
    auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
    {
      CommitFile cf{op::FileCommit{std::move(tx)}, {}, std::move(stat), std::nullopt, f, skip_batch_wait, std::nullopt};
      co_await pipeline.submit_create_folder(std::move(cf));
    }
    reply.emplace(co_await rx.recv());
  }
  if (!*reply) {
    auto e = Error::reply_dropped();
    VLOG_ERROR(kTarget)
        .message("args=" + f->args_debug_ + " error=" + e.debug())
        .field("op", "create_folder")
        .field("file_id", f->file_id_);
    co_return unexpected(e);
  }
  if (auto e = f->inner_error()) {
    VLOG_ERROR(kTarget)
        .message("args=" + f->args_debug_ + " error=" + e->debug())
        .field("op", "create_folder")
        .field("file_id", f->file_id_)
        .field("status", "inner_error");
    co_return unexpected(*e);
  }
  VLOG_DEBUG(kTarget).field("op", "create_folder").field("file_id", f->file_id_).field("status", "ok");
  co_return std::move(**reply);
}

boost::asio::awaitable<UnitResult> FileInner::create_folder_with_symlink(
    std::string target, FileArgs folder_args, FileArgs link_args, SharedPath folder_path,
    std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGroup backup_wg, pipe::pipeline::Pipeline pipeline,
    hc::SharedManager hcm, AttrMap folder_attrs, SharedPath link_path, AttrMap link_attrs) {
  constexpr const char* kOp = "create_folder_with_symlink";
  if (folder_args.sync_method != "Folder" || link_args.sync_method != "Symlink") {
    auto e = Error::unknown("create_folder_with_symlink needs sync methods \"Folder\" and \"Symlink\", got " +
                            quoted(folder_args.sync_method) + " and " + quoted(link_args.sync_method));
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", kOp);
    co_return unexpected(e);
  }
  FileStat folder_stat = folder_args.stat;
  FileStat link_stat = link_args.stat;
  auto fm = new_(folder_path, ctx, backup_wg, pipeline, std::move(folder_args), nullptr, hcm);
  if (!fm) co_return unexpected(fm.error());
  auto lm = new_(link_path, ctx, backup_wg, pipeline, std::move(link_args), nullptr, hcm);
  if (!lm) co_return unexpected(lm.error());
  FilePtr folder = std::move(*fm);
  FilePtr link = std::move(*lm);
  VLOG_INFO(kTarget)
      .message("folder=" + quoted(*folder_path) + ", symlink=" + quoted(*link_path) + ", target=" + quoted(target))
      .field("op", kOp)
      .field("folder_id", folder->file_id_)
      .field("symlink_id", link->file_id_);
  if (auto r = folder->write_attributes(std::move(folder_attrs), false, true); !r) co_return r;
  if (auto r = link->write_attributes(std::move(link_attrs), false, true); !r) co_return r;
  {
    auto wg = folder->wg_;
    co_await wg.wait();
  }
  {
    auto wg = link->wg_;
    co_await wg.wait();
  }
  using Reply = infra::Expected<UnitResult, infra::sync::oneshot::RecvError>;
  std::optional<Reply> folder_reply, link_reply;
  {
    SessionUnit unit(backup_wg);
    auto [ftx, frx] = infra::sync::oneshot::channel<UnitResult>();
    auto [ltx, lrx] = infra::sync::oneshot::channel<UnitResult>();
    {
      CommitFile fcf{
          op::FileCommit{std::move(ftx)}, {}, std::move(folder_stat), std::nullopt, folder, false, std::nullopt};
      CommitFile lcf{
          op::FileCommit{std::move(ltx)}, {}, std::move(link_stat), std::move(target), link, false, std::nullopt};
      auto pair = batch::commit::FolderSymlinkCommitFile::new_(std::move(fcf), std::move(lcf));
      co_await pipeline.submit_folder_symlink_create(std::move(pair));
    }
    folder_reply.emplace(co_await frx.recv());
    link_reply.emplace(co_await lrx.recv());
  }
  if (!*folder_reply) {
    auto e = Error::reply_dropped();
    VLOG_ERROR(kTarget)
        .message("error=" + e.debug())
        .field("op", kOp)
        .field("folder_id", folder->file_id_)
        .field("status", "folder_channel_error");
    co_return unexpected(e);
  }
  if (!**folder_reply) {
    auto e = (**folder_reply).error();
    VLOG_ERROR(kTarget)
        .message("error=" + e.debug())
        .field("op", kOp)
        .field("folder_id", folder->file_id_)
        .field("status", "folder_commit_error");
    co_return unexpected(e);
  }
  if (!*link_reply) {
    auto e = Error::reply_dropped();
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", kOp);
    co_return unexpected(e);
  }
  if (auto e = folder->inner_error()) {
    VLOG_ERROR(kTarget)
        .message("error=" + e->debug())
        .field("op", kOp)
        .field("folder_id", folder->file_id_)
        .field("status", "folder_inner_error");
    co_return unexpected(*e);
  }
  if (auto e = link->inner_error()) {
    VLOG_ERROR(kTarget)
        .message("error=" + e->debug())
        .field("op", kOp)
        .field("symlink_id", link->file_id_)
        .field("status", "symlink_inner_error");
    co_return unexpected(*e);
  }
  VLOG_DEBUG(kTarget).field("op", kOp).field("status", "ok");
  co_return std::move(**link_reply);
}

// ---------------------------------------------------------------- deletions

boost::asio::awaitable<DeleteResult> FileInner::delete_entry(DeleteKind kind, SharedPath path,
                                                             std::shared_ptr<context::Context> ctx,
                                                             waitg::waitgroup::WaitGroup backup_wg,
                                                             pipe::pipeline::Pipeline pipeline, hc::SharedManager hcm,
                                                             FileStat prev, std::string sync_method, AttrMap attrs) {
  const char* op_name = kind == DeleteKind::File     ? "delete_file"
                        : kind == DeleteKind::Folder ? "delete_folder"
                                                     : "delete_symlink";
  if (kind == DeleteKind::Folder) sync_method = "Folder";
  if (kind == DeleteKind::Symlink) sync_method = "Symlink";
  FileStat stat = deletion_stat(std::move(prev));
  auto made = new_(path, ctx, backup_wg, pipeline, FileArgs(stat, std::move(sync_method)), nullptr, std::move(hcm));
  if (!made) co_return unexpected(made.error());
  FilePtr f = std::move(*made);
  if (kind == DeleteKind::File) {
    VLOG_INFO(kTarget)
        .message("path=" + quoted(*path))
        .field("op", op_name)
        .field("file_id", f->file_id_)
        .field("prev_size", stat.prev_size)
        .field("sync_method", f->sync_method_);
  } else {
    VLOG_INFO(kTarget).message("path=" + quoted(*path)).field("op", op_name).field("file_id", f->file_id_);
  }
  if (auto r = f->write_attributes(std::move(attrs), false, false); !r) co_return unexpected(r.error());
  std::optional<infra::Expected<DeleteResult, infra::sync::oneshot::RecvError>> reply;
  {
    SessionUnit unit(backup_wg);
    auto [tx, rx] = infra::sync::oneshot::channel<DeleteResult>();
    if (kind == DeleteKind::File)
      co_await pipeline.submit_delete_file(std::move(stat), f, std::move(tx));
    else
      co_await pipeline.submit_delete_folder(std::move(stat), f, std::move(tx));
    reply.emplace(co_await rx.recv());
  }
  if (!*reply) {
    auto e = Error::reply_dropped();
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", op_name).field("file_id", f->file_id_);
    co_return unexpected(e);
  }
  VLOG_DEBUG(kTarget).field("op", op_name).field("file_id", f->file_id_).field("status", "ok");
  co_return std::move(**reply);
}

boost::asio::awaitable<infra::Expected<std::pair<qnspec::obj::DeleteObjRsp, qnspec::obj::DeleteObjRsp>, Error>>
FileInner::delete_folder_with_symlink(SharedPath folder_path, FileStat folder_prev, AttrMap folder_attrs,
                                      SharedPath link_path, FileStat link_prev, AttrMap link_attrs,
                                      std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGroup backup_wg,
                                      pipe::pipeline::Pipeline pipeline, hc::SharedManager hcm) {
  constexpr const char* kOp = "delete_folder_with_symlink";
  FileStat folder_stat = deletion_stat(std::move(folder_prev));
  FileStat link_stat = deletion_stat(std::move(link_prev));
  auto fm = new_(folder_path, ctx, backup_wg, pipeline, FileArgs(folder_stat, "Folder"), nullptr, hcm);
  if (!fm) co_return unexpected(fm.error());
  auto lm = new_(link_path, ctx, backup_wg, pipeline, FileArgs(link_stat, "Symlink"), nullptr, hcm);
  if (!lm) co_return unexpected(lm.error());
  FilePtr folder = std::move(*fm);
  FilePtr link = std::move(*lm);
  VLOG_INFO(kTarget)
      .message("folder=" + quoted(*folder_path) + ", symlink=" + quoted(*link_path))
      .field("op", kOp)
      .field("folder_id", folder->file_id_)
      .field("symlink_id", link->file_id_);
  if (auto r = folder->write_attributes(std::move(folder_attrs), false, false); !r) co_return unexpected(r.error());
  if (auto r = link->write_attributes(std::move(link_attrs), false, false); !r) co_return unexpected(r.error());
  using Reply = infra::Expected<DeleteResult, infra::sync::oneshot::RecvError>;
  std::optional<Reply> folder_reply, link_reply;
  {
    SessionUnit unit(backup_wg);
    auto [ftx, frx] = infra::sync::oneshot::channel<DeleteResult>();
    auto [ltx, lrx] = infra::sync::oneshot::channel<DeleteResult>();
    {
      CommitFile fcf{
          op::FileDelete{std::move(ftx)}, {}, std::move(folder_stat), std::nullopt, folder, false, std::nullopt};
      CommitFile lcf{op::FileDelete{std::move(ltx)}, {}, std::move(link_stat), std::nullopt, link, false, std::nullopt};
      batch::commit::FolderSymlinkCommitFile pair{std::move(fcf), std::move(lcf)};
      co_await pipeline.submit_folder_symlink_delete(std::move(pair));
    }
    folder_reply.emplace(co_await frx.recv());
    link_reply.emplace(co_await lrx.recv());
  }
  if (!*folder_reply) {
    auto e = Error::reply_dropped();
    VLOG_ERROR(kTarget).message("folder error=" + e.debug()).field("op", kOp).field("folder_id", folder->file_id_);
    co_return unexpected(e);
  }
  if (!**folder_reply) {
    auto e = (**folder_reply).error();
    VLOG_ERROR(kTarget).message("folder error=" + e.debug()).field("op", kOp).field("folder_id", folder->file_id_);
    co_return unexpected(e);
  }
  if (!*link_reply) {
    auto e = Error::reply_dropped();
    VLOG_ERROR(kTarget).message("symlink error=" + e.debug()).field("op", kOp).field("symlink_id", link->file_id_);
    co_return unexpected(e);
  }
  if (!**link_reply) {
    auto e = (**link_reply).error();
    VLOG_ERROR(kTarget).message("symlink error=" + e.debug()).field("op", kOp).field("symlink_id", link->file_id_);
    co_return unexpected(e);
  }
  VLOG_DEBUG(kTarget).field("op", kOp).field("status", "ok");
  co_return std::make_pair(std::move(***folder_reply), std::move(***link_reply));
}

}  // namespace syncer::bkp::file
