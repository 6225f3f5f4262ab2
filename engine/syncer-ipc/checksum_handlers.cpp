// Handlers of the checksum object commands: feed a buffer, take the digest. The export
// refuses objects without an algorithm before a command is queued.

#include <utility>

#include "c_records.h"
#include "handlers.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/checksum.h"
#include "velmar.h"

namespace syncer_ipc {

boost::asio::awaitable<HandlerResult> handle(cmd::UpdateCheksum c) {
  auto s = std::dynamic_pointer_cast<syncer::bkp::backup::BackupInner>(c.bkp);
  if (!s) co_return infra::unexpected(not_available(cmd::UpdateCheksum::kName));
  if (!c.chkobj || !c.chkobj->algorithm())
    co_return infra::unexpected(syncer::error::Error(
        syncer::error::ErrorKind(syncer::error::ErrorKind::Tag::UnexpectedInput, "Invalid Checksum Algorithm")));
  auto r = co_await c.chkobj->write(*s->ctx(), c.buf_ptr, c.size);
  if (!r) co_return infra::unexpected(std::move(r).error());
  const uint64_t fed = c.buf_ptr ? c.size : 0;
  c.chkobj.reset();
  co_return IpcCmdRsp{rsp::UpdateCheksum{fed}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::FinishChecksum c) {
  if (!c.chkobj || !c.chkobj->algorithm())
    co_return infra::unexpected(syncer::error::Error(
        syncer::error::ErrorKind(syncer::error::ErrorKind::Tag::UnexpectedInput, "Invalid Checksum Algorithm")));
  auto digest = co_await c.chkobj->finish();
  c.chkobj.reset();  // normally the last reference
  co_return IpcCmdRsp{rsp::FinishChecksum{
      Owned<Buffer>(csyncer::to_c(infra::mem::Buffer::from_vec(std::move(digest))), free_buffer)}};
}

}  // namespace syncer_ipc
