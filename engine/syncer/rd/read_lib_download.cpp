// GCC 12 sees a block result moved through a failed send as maybe-uninitialized inside its variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "syncer/rd/read_lib_download.h"

#include <functional>
#include <mutex>
#include <span>
#include <variant>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/context/cpu_task.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"
#include "syncer/download_unit.h"
#include "syncer/map_id.h"
#include "definitions/defs.h"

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
namespace {

using rst::pipedefs::BlockType;
using rst::pipedefs::ObjectBlock;
using qnspec::restore_spec::DownloadInfo;
using Body = qnconnector::client::Body;

std::mutex g_gate_mu;
DecodeGate g_gate;

DecodeGate current_gate() {
  std::lock_guard lk(g_gate_mu);
  return g_gate;
}

uint64_t chunk_size(const qnspec::restore_spec::DataChunk& c) {
  return std::visit(
      [](const auto& k) -> uint64_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, qnspec::restore_spec::ComponentChunkInfo>)
          return k.chunk.size;
        else
          return k.size;
      },
      c.kind);
}

void log_decode_failure(const ObjectBlock& block, const error::Error& e) {
  VLOG_ERROR(kTarget)
      .message("Failed to decompress data Block " + block.debug() + ", Error: " + e.debug())
      .field("op", "download_and_decompress");
}

// One block into the caller's destination. `hold` marks this task as one that may write
// caller memory; nothing is written once the guard is stopped.
boost::asio::awaitable<void> decode_into(std::shared_ptr<context::Context> ctx, BlockSender tx, Body stored,
                                         infra::mem::CallerBuffer dest, ObjectBlock block, DownloadInfo info,
                                         uint64_t map_id, std::shared_ptr<DestinationGuard> guard,
                                         std::optional<waitg::waitgroup::WaitGuard> hold) {
  (void)hold;
  for (bool recovered = false;; recovered = true) {
    if (guard && guard->stopped()) co_return;
    if (auto gate = current_gate()) {
      auto wait = gate(block.block_info.block_id);
      co_await std::move(wait);
    }
    const std::span<uint8_t> out(dest.pos, dest.remaining);
    // A block that still decodes after damage is refused by its listed checksum.
    auto job = context::cpu_task(*ctx, [stored, algo = block.block_info.compression_algo, out,
                                        sum = block.block_info.checksum]() -> infra::Expected<infra::Unit, error::Error> {
      auto r = blockio::decompress_inner(std::span<const uint8_t>(stored.data(), stored.size()), algo, out);
      if (!r || !sum) return r;
      auto ok = blockio::verify_block_checksum(out, *sum);
      if (!ok) return infra::unexpected(std::move(ok).error());
      return infra::Unit{};
    });
    auto r = co_await std::move(job);
    std::optional<error::Error> err;
    if (!r)
      err = std::move(r).error();
    else if (!*r)
      err = std::move(*r).error();
    if (!err) {
      {
        auto op = tx.send(BlockResult(BlockType{block.block_info.block_id, info.download_type, std::nullopt, std::nullopt}));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
      co_return;
    }
    if (recovered || !info.is_url_type_kw()) {
      log_decode_failure(block, *err);
      {
        auto op = tx.send(BlockResult(infra::unexpected(std::move(*err))));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
      co_return;
    }
    auto again = redownload_compressed_after_kw_failure(
        ctx, map_id,
        "Decompress into caller buffer failed for tarn-hold block; retrying via download_single_block.", *err, block,
        info);
    auto bytes = co_await std::move(again);
    if (!bytes) {
      {
        auto op = tx.send(BlockResult(infra::unexpected(std::move(bytes).error())));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
      co_return;
    }
    stored = std::move(*bytes);
  }
}

// One block into a byte vector of its uncompressed size.
boost::asio::awaitable<void> decode_to_vec(std::shared_ptr<context::Context> ctx, BlockSender tx, Body stored,
                                           ObjectBlock block, DownloadInfo info, uint64_t map_id) {
  for (bool recovered = false;; recovered = true) {
    // Decoding and the checksum are one job: as two, each block's check would queue behind
    // every decode already waiting for the pool, and a block would be handed on only once
    // the pool had decoded all blocks queued before its check, out of file order.
    // As for a caller's destination: a block that still decodes after damage is refused by
    // its listed checksum, never handed on as data.
    const uint64_t size = chunk_size(block.chunk_info);
    const bool special = defs::qn::is_special_block(info.download_type);
    // A vector a consumer gave back (the cached read's evicted blocks) is decoded into in
    // place: the vector a block ends up in is otherwise fresh memory, a page fault per page.
    // Without one, a buffer decodes and is copied out, as a size never seen before is not
    // trusted with a zero-filled allocation of its own.
    std::optional<std::vector<uint8_t>> into;
    std::optional<infra::mem::BufVec> spare;
    if (size != 0 && !special) {
      into = ctx->allocator().take_spare_bytes(size);
      if (!into) spare = ctx->allocator().take_decode_spare(size, 1);
    }
    std::optional<std::vector<uint8_t>> sum;
    if (block.block_info.checksum && !special) sum = *block.block_info.checksum;
    // A fresh buffer is copied out on this thread, not the pool's: the copy's page faults
    // would otherwise hold up every decode queued behind it.
    using Decoded = std::variant<std::vector<uint8_t>, infra::mem::BufVec>;
    auto job = context::cpu_task(*ctx, [stored, algo = block.block_info.compression_algo, type = info.download_type, size,
                                        into = std::move(into), spare = std::move(spare),
                                        sum = std::move(sum)]() mutable -> infra::Expected<Decoded, error::Error> {
      Decoded out;
      std::span<const uint8_t> bytes;
      if (into) {
        auto ok = blockio::decompress_inner(std::span<const uint8_t>(stored.data(), stored.size()), algo, *into);
        if (!ok) return infra::unexpected(std::move(ok).error());
        bytes = *into;
        out = std::move(*into);
      } else {
        auto buf = blockio::decompress(stored, algo, type, size, 1, std::move(spare));
        if (!buf) return infra::unexpected(std::move(buf).error());
        bytes = std::span<const uint8_t>(buf->data(), static_cast<size_t>(buf->len()));
        out = std::move(*buf);
      }
      if (sum) {
        auto ok = blockio::verify_block_checksum(bytes, *sum);
        if (!ok) return infra::unexpected(std::move(ok).error());
      }
      return out;
    });
    auto done = co_await std::move(job);
    infra::Expected<std::vector<uint8_t>, error::Error> r = infra::unexpected(error::Error::reply_dropped());
    if (!done)
      r = infra::unexpected(std::move(done).error());
    else if (!*done)
      r = infra::unexpected(std::move(*done).error());
    else if (auto* v = std::get_if<std::vector<uint8_t>>(&**done))
      r = std::move(*v);
    else
      r = infra::mem::BufVec::get_vec_u8_from_non_aligned_bufvec(std::get<infra::mem::BufVec>(**done));
    if (r) {
      BlockType out{block.block_info.block_id, info.download_type, std::move(*r), block.chunk_info.attr_id()};
      {
        auto op = tx.send(BlockResult(std::move(out)));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
      co_return;
    }
    if (recovered || !info.is_url_type_kw()) {
      log_decode_failure(block, r.error());
      {
        auto op = tx.send(BlockResult(infra::unexpected(std::move(r).error())));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
      co_return;
    }
    auto again = redownload_compressed_after_kw_failure(
        ctx, map_id, "Block decompress failed for tarn-hold block; retrying via download_single_block.", r.error(),
        block, info);
    auto bytes = co_await std::move(again);
    if (!bytes) {
      {
        auto op = tx.send(BlockResult(infra::unexpected(std::move(bytes).error())));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
      co_return;
    }
    stored = std::move(*bytes);
  }
}

}  // namespace

void set_decode_gate_for_test(DecodeGate gate) {
  std::lock_guard lk(g_gate_mu);
  g_gate = std::move(gate);
}

void decompress_into_caller_buffer(std::shared_ptr<context::Context> ctx, BlockSender tx, Body stored,
                                   infra::mem::CallerBuffer dest, const ObjectBlock& block, DownloadInfo info,
                                   uint64_t map_id, std::shared_ptr<DestinationGuard> guard) {
  std::optional<waitg::waitgroup::WaitGuard> hold;
  if (guard) hold.emplace(guard->hold());  // before the task exists
  const auto& rt = ctx->runtime();
  (void)rt.spawn(decode_into(ctx, std::move(tx), std::move(stored), dest, block.clone(), std::move(info), map_id,
                             std::move(guard), std::move(hold)));
}

void decompress_to_bufvec(std::shared_ptr<context::Context> ctx, BlockSender tx, Body stored,
                          const ObjectBlock& block, DownloadInfo info, uint64_t map_id) {
  const auto& rt = ctx->runtime();
  (void)rt.spawn(decode_to_vec(ctx, std::move(tx), std::move(stored), block.clone(), std::move(info), map_id));
}

boost::asio::awaitable<void> download_and_decompress(std::shared_ptr<context::Context> ctx,
                                                     rst::pipedefs::BlockMeta unit, BlockSender tx,
                                                     std::optional<CallerBufferMap> bufs,
                                                     std::shared_ptr<DestinationGuard> guard) {
  constexpr const char* kOp = "download_and_decompress";
  const uint64_t map_id = get_map_id();
  VLOG_DEBUG(kTarget)
      .field("op", kOp)
      .field("map_id", map_id)
      .field("download_type", unit.download_info.download_type)
      .field("count", uint64_t{unit.blocks.size()});
  auto dl = retry_download_block(ctx, unit.clone(), map_id, 1);
  auto pairs = co_await std::move(dl);
  if (!pairs) {
    {
        auto op = tx.send(BlockResult(infra::unexpected(std::move(pairs).error())));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
    co_return;
  }
  VLOG_DEBUG(kTarget).field("op", kOp).field("map_id", map_id).field("items", uint64_t{pairs->size()});
  for (auto& [bmeta, bytes] : *pairs) {
    if (!bytes) {
      VLOG_ERROR(kTarget)
          .message("Got error in downloaded_items for bmeta " + bmeta.debug() + ", Error: " + bytes.error().debug())
          .field("op", kOp)
          .field("map_id", map_id);
      {
        auto op = tx.send(BlockResult(infra::unexpected(std::move(bytes).error())));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
      co_return;
    }
    const DownloadInfo& info = bmeta.download_info;
    VLOG_DEBUG(kTarget)
        .field("op", kOp)
        .field("map_id", map_id)
        .field("download_type", info.download_type)
        .field("count", uint64_t{bmeta.blocks.size()});
    for (const ObjectBlock& block : bmeta.blocks) {
      if (guard && guard->stopped()) co_return;
      auto sliced = blockio::slice_buffer(*ctx, *bytes, block.block_info, info.download_type, info.url_type);
      if (!sliced) {
        if (!info.is_url_type_kw()) {
          {
        auto op = tx.send(BlockResult(infra::unexpected(std::move(sliced).error())));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
          co_return;
        }
        auto again = redownload_compressed_after_kw_failure(
            ctx, map_id, "slice_buffer failed for tarn-hold block; retrying via download_single_block.", sliced.error(),
            block, info);
        auto rec = co_await std::move(again);
        if (!rec) {
          {
        auto op = tx.send(BlockResult(infra::unexpected(std::move(rec).error())));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
          co_return;
        }
        sliced = std::move(*rec);
      }
      if (!bufs) {
        decompress_to_bufvec(ctx, tx, std::move(*sliced), block, info.clone(), map_id);
        continue;
      }
      // Each destination is written at most once: a block the read did not ask for, or one
      // a unit already served, is left out.
      auto it = bufs->find(block.block_info.block_id);
      if (it == bufs->end()) {
        VLOG_WARN(kTarget)
            .message("Skipping a block that is not requested or already served.")
            .field("op", kOp)
            .field("map_id", map_id)
            .field("block_id", block.block_info.block_id);
        continue;
      }
      const infra::mem::CallerBuffer dest = it->second;
      bufs->erase(it);
      if (defs::qn::is_special_block(info.download_type)) {
        // Nothing to write for a zero or sparse block: the destination stays as it is.
        {
        auto op = tx.send(BlockResult(BlockType{block.block_info.block_id, info.download_type, std::nullopt, std::nullopt}));
        (void)co_await std::move(op);  // a reader that has gone drops it
      }
        continue;
      }
      decompress_into_caller_buffer(ctx, tx, std::move(*sliced), dest, block, info.clone(), map_id, guard);
    }
  }
}

}  // namespace syncer::rd::read_lib
