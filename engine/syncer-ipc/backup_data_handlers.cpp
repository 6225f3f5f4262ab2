// Handlers of a backup's data commands: data buffers within the session's memory
// limit; files, small files, containers, folders, links and deletions. Each runs as its
// command's task over the session (BackupInner) or the handle the command carries.

#include <chrono>
#include <utility>

#include "arg_objects.h"
#include "c_records.h"
#include "handlers.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"

namespace syncer_ipc {

namespace {

using infra::unexpected;
using syncer::bkp::FileStat;
using syncer::bkp::SharedPath;
using syncer::bkp::backup::BackupInner;
using syncer::bkp::container::ContainerInner;
using syncer::bkp::file::AttrMap;
using syncer::bkp::file::FileInner;
using syncer::error::Error;
constexpr const char* kTarget = "syncer_ipc::backup";

// The engine object behind a command's handle; a handle of another maker has none of
// the machinery these commands need.
template <class Inner, class Ref, class Cmd>
infra::Expected<std::shared_ptr<Inner>, Error> inner_of(const Ref& r, const Cmd&) {
  auto p = std::dynamic_pointer_cast<Inner>(r);
  if (!p) return unexpected(not_available(Cmd::kName));
  return p;
}

SharedPath shared(PathBytes p) { return std::make_shared<const std::string>(std::move(p.bytes)); }

AttrMap take(const AttrMapRef& m) { return m ? std::move(m->v) : AttrMap{}; }

FileStat prev_stat(uint64_t size, uint64_t dusize, int64_t mtime) {
  FileStat s;
  s.prev_size = size;
  s.prev_dusize = dusize;
  s.prev_mtime = mtime;
  return s;
}

// The commit stat as the C record holds it; its attribute bytes stay the command's.
FileStat stat_of(const FileStatInput& in) {
  FileStat s;
  s.size = in.size;
  s.dusize = in.dusize;
  s.mtime = in.mtime;
  s.prev_size = in.prev_size;
  s.prev_dusize = in.prev_dusize;
  s.prev_mtime = in.prev_mtime;
  if (in.stat_attr.len != 0) s.stat_attr.emplace(in.stat_attr.ptr, in.stat_attr.ptr + in.stat_attr.len);
  return s;
}

// Takes the command's data buffer over; it leaves the command empty.
infra::mem::Buffer take_buffer(const std::shared_ptr<Buffer>& b) {
  if (!b) return infra::mem::Buffer::empty();
  return csyncer::from_c(std::exchange(*b, Buffer{nullptr, 0, 0, 1}));
}

template <class T>
HandlerResult done(infra::Expected<infra::Unit, Error> r, T ok) {
  if (!r) return unexpected(std::move(r).error());
  return IpcCmdRsp{std::move(ok)};
}

// ---------------------------------------------------------------- memory

// Waits for the bytes of the memory limit; once the operation records a fatal error
// (abort, backup window, session) a waiting request ends with it. The wait for permits
// and the wait for the error run as two tasks; the loser is aborted, and permits granted
// to an aborted wait are given back.
boost::asio::awaitable<infra::Expected<infra::Unit, Error>> acquire_or_fatal(
    std::shared_ptr<syncer::context::Context> ctx, infra::mem::Allocator alloc, uint64_t size) {
  if (alloc.try_acquire_permits(size, infra::mem::kAlloc)) co_return infra::Unit{};
  if (size > alloc.limit()) {
    // Never met: the allocator refuses it at once.
    co_return co_await alloc.acquire_permits(size, infra::mem::kAlloc);
  }
  enum Which : uint8_t { Permits, Fatal };
  auto ch = infra::sync::mpsc::channel<Which>(2);
  auto rx = std::move(ch.second);
  auto permits_task =
      [](infra::mem::Allocator a, uint64_t n,
         infra::sync::mpsc::Sender<Which> s) -> boost::asio::awaitable<infra::Expected<infra::Unit, Error>> {
    auto r = co_await a.acquire_permits(n, infra::mem::kAlloc);
    (void)s.try_send(Permits);
    co_return r;
  };
  auto fatal_task = [](std::shared_ptr<syncer::context::Context> c,
                       infra::sync::mpsc::Sender<Which> s) -> boost::asio::awaitable<std::optional<Error>> {
    auto e = co_await c->wait_fatal_err();
    (void)s.try_send(Fatal);
    co_return std::optional<Error>(std::move(e));
  };
  // The tasks hold the only senders.
  auto permits = [&] {
    auto tx = ch.first;
    return ctx->runtime().spawn(permits_task(alloc, size, std::move(tx)));
  }();
  auto fatal = [&] {
    auto tx = std::move(ch.first);
    return ctx->runtime().spawn(fatal_task(ctx, std::move(tx)));
  }();
  auto first = co_await rx.recv();
  if (first && *first == Permits) {
    fatal.abort();
    auto r = co_await permits.join();
    if (!r) co_return unexpected(Error::unknown(r.error().to_string()));
    co_return std::move(*r);
  }
  permits.abort();
  auto granted = co_await permits.join();
  if (granted && *granted) alloc.release_permits(infra::mem::kRelease, size);
  auto e = co_await fatal.join();
  if (!e || !*e) co_return unexpected(Error::unknown(e ? "no fatal error" : e.error().to_string()));
  co_return unexpected(std::move(**e));
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle(cmd::AllocMem c) {
  auto s = inner_of<BackupInner>(c.bkp, c);
  if (!s) co_return unexpected(std::move(s).error());
  const auto start = std::chrono::steady_clock::now();
  auto ctx = (*s)->ctx();
  const infra::mem::Allocator& alloc = ctx->allocator();
  const uint64_t size = c.mem_size;
  auto charged = co_await acquire_or_fatal(ctx, alloc, size);
  if (!charged) co_return unexpected(std::move(charged).error());
  auto v = alloc.charged_bufvec(size);
  if (!v) co_return unexpected(std::move(v).error());
  auto buf = infra::mem::Buffer::from_bufvec(std::move(*v));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  VLOG_DEBUG(kTarget)
      .message("Successful.")
      .field("op", "alloc_mem")
      .field("elapsed", static_cast<uint64_t>(ms.count()))
      .field("size", size);
  co_return IpcCmdRsp{rsp::AllocMem{Owned<Buffer>(csyncer::to_c(buf), &csyncer::buffer_free)}};
}

// ---------------------------------------------------------------- files

boost::asio::awaitable<HandlerResult> handle(cmd::StartFile c) {
  auto s = inner_of<BackupInner>(c.bkp, c);
  if (!s) co_return unexpected(std::move(s).error());
  if (!c.file_args) co_return unexpected(Error::unknown("StartFile without file arguments"));
  auto f = co_await (*s)->start_file(shared(std::move(c.path)), *c.file_args);
  if (!f) co_return unexpected(std::move(f).error());
  co_return IpcCmdRsp{rsp::StartFile{FileRef(std::move(*f))}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::CommitFile c) {
  auto f = inner_of<FileInner>(c.file, c);
  if (!f) co_return unexpected(std::move(f).error());
  if (!c.stat) co_return unexpected(Error::unknown("CommitFile without a stat"));
  auto r = co_await (*f)->commit(stat_of(*c.stat));
  co_return done(std::move(r), rsp::CommitFile{});
}

boost::asio::awaitable<HandlerResult> handle(cmd::CloseFile c) {
  if (auto f = std::dynamic_pointer_cast<FileInner>(c.file)) co_await f->close();
  co_return IpcCmdRsp{rsp::CloseFile{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::WriteSpecial c) {
  auto f = inner_of<FileInner>(c.file, c);
  if (!f) co_return unexpected(std::move(f).error());
  if (!c.chunk) co_return unexpected(Error::unknown("WriteSpecial without a range"));
  auto r = co_await (*f)->write_special(c.chunk->v);
  if (!r) co_return unexpected((*f)->set_error(std::move(r).error()));
  co_return IpcCmdRsp{rsp::WriteSpecial{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::BackupBlob c) {
  auto s = inner_of<BackupInner>(c.bkp, c);
  if (!s) co_return unexpected(std::move(s).error());
  if (!c.file_args) co_return unexpected(Error::unknown("BackupBlob without file arguments"));
  // An empty buffer makes no block and stays with the command, which releases it.
  std::optional<infra::mem::Block> block;
  if (c.data && c.data->len != 0) block.emplace((*s)->ctx()->allocator().to_block(take_buffer(c.data)));
  auto cksum = c.cksum_map ? std::move(c.cksum_map->v) : syncer::bkp::ChecksumMap{};
  auto r = co_await (*s)->backup_blob(shared(std::move(c.path)), *c.file_args, std::move(block), take(c.attrs),
                                      std::move(cksum));
  co_return done(std::move(r), rsp::BackupBlob{});
}

// ---------------------------------------------------------------- containers

boost::asio::awaitable<HandlerResult> handle(cmd::StartContainer c) {
  auto s = inner_of<BackupInner>(c.bkp, c);
  if (!s) co_return unexpected(std::move(s).error());
  auto r = co_await (*s)->start_container(shared(std::move(c.path)));
  if (!r) co_return unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::StartContainer{ContainerRef(std::move(*r))}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::ContainerCommit c) {
  auto k = inner_of<ContainerInner>(c.container, c);
  if (!k) co_return unexpected(std::move(k).error());
  if (!c.stat) co_return unexpected(Error::unknown("ContainerCommit without a stat"));
  auto r = co_await (*k)->commit(c.stat->v);
  co_return done(std::move(r), rsp::ContainerCommit{});
}

boost::asio::awaitable<HandlerResult> handle(cmd::CloseContainer c) {
  if (auto k = std::dynamic_pointer_cast<ContainerInner>(c.container)) co_await k->close();
  co_return IpcCmdRsp{rsp::CloseContainer{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::ContainerWriteComponentBlob c) {
  if (!c.container) co_return unexpected(not_available(cmd::ContainerWriteComponentBlob::kName));
  if (!c.file_args) co_return unexpected(Error::unknown("ContainerWriteComponentBlob without file arguments"));
  auto cksum = c.cksum_map ? std::move(c.cksum_map->v) : syncer::bkp::ChecksumMap{};
  auto r = c.container->write_component_blob(std::move(c.component_id), c.file_args->stat, take(c.attrs),
                                             take_buffer(c.data), std::move(cksum), c.file_args->sync_method);
  co_return done(std::move(r), rsp::ContainerWriteComponentBlob{});
}

boost::asio::awaitable<HandlerResult> handle(cmd::ContainerWriteAttributes c) {
  if (!c.container) co_return unexpected(not_available(cmd::ContainerWriteAttributes::kName));
  auto r = c.container->write_attributes(take(c.attrs));
  co_return done(std::move(r), rsp::ContainerWriteAttributes{});
}

// ---------------------------------------------------------------- folders and links

boost::asio::awaitable<HandlerResult> handle(cmd::CreateFolder c) {
  auto s = inner_of<BackupInner>(c.bkp, c);
  if (!s) co_return unexpected(std::move(s).error());
  if (!c.file_args) co_return unexpected(Error::unknown("CreateFolder without file arguments"));
  auto r = co_await (*s)->create_folder(shared(std::move(c.path)), *c.file_args, take(c.attrs), c.skip_batch_wait);
  co_return done(std::move(r), rsp::CreateFolder{});
}

boost::asio::awaitable<HandlerResult> handle(cmd::CreateFolderWithSymlink c) {
  auto s = inner_of<BackupInner>(c.bkp, c);
  if (!s) co_return unexpected(std::move(s).error());
  if (!c.folder_file_args || !c.symlink_file_args)
    co_return unexpected(Error::unknown("CreateFolderWithSymlink without file arguments"));
  auto r = co_await (*s)->create_folder_with_symlink(
      shared(std::move(c.folder_path)), shared(std::move(c.symlink_path)), std::move(c.target.bytes),
      *c.folder_file_args, *c.symlink_file_args, take(c.folder_attrs), take(c.symlink_attrs));
  co_return done(std::move(r), rsp::CreateFolderWithSymlink{});
}

// ---------------------------------------------------------------- deletions

boost::asio::awaitable<HandlerResult> handle(cmd::Delete c) {
  auto s = inner_of<BackupInner>(c.bkp, c);
  if (!s) co_return unexpected(std::move(s).error());
  auto r = co_await (*s)->delete_file(shared(std::move(c.path)), std::move(c.sync_method), take(c.attrs),
                                      prev_stat(c.prev_size, c.prev_dusize, c.prev_mtime));
  co_return done(std::move(r), rsp::Delete{});
}

boost::asio::awaitable<HandlerResult> handle(cmd::DeleteFolder c) {
  auto s = inner_of<BackupInner>(c.bkp, c);
  if (!s) co_return unexpected(std::move(s).error());
  auto r = co_await (*s)->delete_folder(shared(std::move(c.path)), take(c.attrs),
                                        prev_stat(c.prev_size, c.prev_dusize, c.prev_mtime));
  co_return done(std::move(r), rsp::DeleteFolder{});
}

boost::asio::awaitable<HandlerResult> handle(cmd::DeleteSymLink c) {
  auto s = inner_of<BackupInner>(c.bkp, c);
  if (!s) co_return unexpected(std::move(s).error());
  auto r = co_await (*s)->delete_symlink(shared(std::move(c.symlink_path)), take(c.attrs),
                                         prev_stat(c.prev_size, c.prev_dusize, c.prev_mtime));
  co_return done(std::move(r), rsp::DeleteSymLink{});
}

boost::asio::awaitable<HandlerResult> handle(cmd::DeleteFolderWithSymlink c) {
  auto s = inner_of<BackupInner>(c.bkp, c);
  if (!s) co_return unexpected(std::move(s).error());
  auto r = co_await (*s)->delete_folder_with_symlink(
      shared(std::move(c.folder_path)), prev_stat(c.folder_prev_size, c.folder_prev_dusize, c.folder_prev_mtime),
      take(c.folder_attrs), shared(std::move(c.symlink_path)),
      prev_stat(c.symlink_prev_size, c.symlink_prev_dusize, c.symlink_prev_mtime), take(c.symlink_attrs));
  co_return done(std::move(r), rsp::DeleteFolderWithSymlink{});
}

}  // namespace syncer_ipc
