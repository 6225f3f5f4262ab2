// GCC 12 sees a block result moved through a failed send as maybe-uninitialized inside its variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "syncer/rd/read_lib_download.h"

#include "infra/logger.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"
#include "syncer/download_unit.h"
#include "syncer/map_id.h"

namespace syncer::rd::read_lib {
namespace {

constexpr std::string_view kTarget = "syncer::rd::read_lib";
using Tag = error::ErrorKind::Tag;

error::Error unexpected_input(std::string msg) {
  return error::Error::new_(error::ErrorKind(Tag::UnexpectedInput, std::move(msg)));
}

}  // namespace

boost::asio::awaitable<infra::Expected<qnconnector::client::Body, error::Error>> redownload_compressed_after_kw_failure(
    std::shared_ptr<context::Context> ctx, uint64_t map_id, std::string reason, const error::Error& err,
    const rst::pipedefs::ObjectBlock& block, const qnspec::restore_spec::DownloadInfo& info) {
  VLOG_WARN(kTarget)
      .field("op", "download_and_decompress")
      .field("map_id", map_id)
      .field("block_id", block.block_info.block_id)
      .field("reason", reason)
      .field("err", infra::logger::Display{err.debug()});
  ctx->set_kw_disconnected(err.map_err_kw_specific());  // the first error stays
  rst::pipedefs::BlockMeta unit{info.clone(), {block.clone()}};
  auto op = download_single_block(std::move(ctx), std::move(unit));
  co_return co_await std::move(op);
}

boost::asio::awaitable<infra::Expected<qnconnector::client::Body, error::Error>> download_single_block(
    std::shared_ptr<context::Context> ctx, rst::pipedefs::BlockMeta bmeta) {
  if (bmeta.blocks.size() != 1)
    co_return infra::unexpected(
        unexpected_input("download_single_block expects BlockMeta.blocks len 1, got " + std::to_string(bmeta.blocks.size())));
  const uint64_t map_id = get_map_id();
  VLOG_DEBUG(kTarget)
      .field("op", "download_single_block")
      .field("map_id", map_id)
      .field("download_type", bmeta.download_info.download_type);
  auto op = retry_download_block(ctx, std::move(bmeta), map_id, 1);
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  if (r->size() != 1)
    co_return infra::unexpected(
        unexpected_input("download_single_block expected one downloaded item, got " + std::to_string(r->size())));
  auto& [unit, bytes] = r->front();
  if (unit.blocks.size() != 1)
    co_return infra::unexpected(unexpected_input("download_single_block expected refreshed BlockMeta.blocks len 1, got " +
                                                 std::to_string(unit.blocks.size())));
  if (!bytes) co_return infra::unexpected(std::move(bytes).error());
  co_return blockio::slice_buffer(*ctx, std::move(*bytes), unit.blocks.front().block_info, unit.download_info.download_type,
                                  unit.download_info.url_type);
}

}  // namespace syncer::rd::read_lib

namespace syncer::rd::read_lib {

boost::asio::awaitable<void> download_and_decompress(std::shared_ptr<context::Context>, rst::pipedefs::BlockMeta,
                                                     BlockSender tx, std::optional<CallerBufferMap>,
                                                     std::shared_ptr<DestinationGuard>) {
  co_await tx.send(infra::unexpected(error::Error::unknown("download_and_decompress is not available yet")));
}

}  // namespace syncer::rd::read_lib
