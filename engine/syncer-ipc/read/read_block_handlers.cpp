// Handlers of a read session's block commands: where given blocks can be downloaded, the
// chunk lists of given files, and blocks decoded straight into the caller's buffers.

#include <utility>

#include "arg_objects.h"
#include "block_records.h"
#include "handlers.h"
#include "read/read_of.h"
#include "syncer/rd/read_inner.h"
#include "syncer/rd/read_listing.h"

namespace syncer_ipc {

boost::asio::awaitable<HandlerResult> handle(cmd::ReadFetchDownloadInfo c) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  auto op = syncer::rd::read::fetch_download_info((*rd)->ctx(), std::move(c.block_ids));
  auto maps = co_await std::move(op);
  if (!maps) co_return infra::unexpected(std::move(maps).error());
  qnspec::restore_spec::DownloadInfoResponse both{std::move(maps->blocks), std::move(maps->downloads)};
  FetchDownloadInfoRsp r = types::fetch_download_info_rsp_from(std::move(both));
  co_return IpcCmdRsp{rsp::ReadFetchDownloadInfo{Owned<FetchDownloadInfoRsp>(r, types::fetch_download_info_rsp_free)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::FetchChunks c) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  std::vector<qnspec::restore_spec::ListChunksRequestItemV3> items;
  if (c.paths) items = std::move(c.paths->v);
  auto op = syncer::rd::read::fetch_chunks((*rd)->ctx(), std::move(items), std::move(c.cookie));
  auto page = co_await std::move(op);
  if (!page) co_return infra::unexpected(std::move(page).error());
  QnObjFetchChunksRsp r = types::from_list_chunk_rsp(std::move(*page));
  co_return IpcCmdRsp{rsp::FetchChunks{Owned<QnObjFetchChunksRsp>(r, types::fetch_chunks_rsp_free)}};
}

// The read answers only once no task holds a destination any more, so the caller may free
// its buffers as soon as the answer arrives, error or not.
boost::asio::awaitable<HandlerResult> handle(cmd::ReadBlocks c) {
  auto rd = read::read_of(c);
  if (!rd) co_return infra::unexpected(std::move(rd).error());
  syncer::rd::read::ReadBlocksRequest req;
  if (c.request) req = std::move(c.request->v);
  auto op = (*rd)->read_blocks(std::move(req));
  auto types = co_await std::move(op);
  if (!types) co_return infra::unexpected(std::move(types).error());
  BlockTypeInfoVec v = types::block_type_info_from_hashmap(std::move(*types));
  co_return IpcCmdRsp{rsp::ReadBlocks{Owned<BlockTypeInfoVec>(v, types::block_type_info_free)}};
}

}  // namespace syncer_ipc
