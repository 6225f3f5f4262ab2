#include "syncer/rst/pipeline/decompression/decompression.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "definitions/defs.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "qnconnector/client/message.h"
#include "syncer/blockio.h"
#include "syncer/context/context.h"
#include "syncer/context/cpu_task.h"
#include "syncer/context/task_params.h"
#include "syncer/map_id.h"
#include "syncer/rd/params.h"
#include "syncer/rd/read_lib_download.h"
#include "syncer/rst/pipeline/pipeline_lib/pipeline_lib.h"
#include "syncer/rst/restore_process.h"
#include "syncer/stats.h"

namespace syncer::rst::pipeline::decompression {

namespace {
constexpr const char* kTarget = "syncer::rst::pipeline::decompression";
namespace rs = qnspec::restore_spec;
using error::Error;
using infra::debugfmt::quoted;
using Kind = observe::SyncerStat::Kind;
using pipedefs::CompressedDataBlock;
using pipedefs::DataBlock;

std::string where(const std::string& path, uint64_t offset, const std::string& block_type) {
  return quoted(path) + ", offset=" + std::to_string(offset) + ", block_type=" + quoted(block_type);
}

boost::asio::awaitable<void> run_block(Decompressor self, CompressedDataBlock block,
                                       std::optional<infra::sync::Semaphore::Permit> permit) {
  auto work = self.do_decompression(std::move(block), std::move(permit));
  co_await std::move(work);
}

}  // namespace

Decompressor::Decompressor(std::shared_ptr<context::Context> ctx,
                           std::shared_ptr<restore_process::RestoreProcess> router, uint64_t permits)
    : ctx_(std::move(ctx)),
      router_(std::move(router)),
      sem_(std::make_shared<infra::sync::Semaphore>(permits)),
      gauge_(std::make_shared<Gauge>()) {}

uint64_t Decompressor::permit_count(const context::Context& ctx) {
  const uint64_t n = ctx.params().cpu_threads();
  const uint64_t twice = n > UINT64_MAX / 2 ? UINT64_MAX : 2 * n;
  return twice < 5 ? 4 : twice;
}

Decompressor::Started Decompressor::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                          std::shared_ptr<restore_process::RestoreProcess> router) {
  auto [tx, rx] = infra::sync::mpsc::channel<CompressedDataBlock>(kDecompressQueue);
  const uint64_t permits = permit_count(*ctx);
  VLOG_INFO(kTarget).message("Starting Decompressor receiver thread.").field("comp_sema", permits);
  Decompressor self(ctx, std::move(router), permits);
  auto task = ctx->runtime().spawn(get_blocks(std::move(self), std::move(rx), std::move(guard)));
  return Started{std::move(task), std::move(tx)};
}

boost::asio::awaitable<void> Decompressor::get_blocks(Decompressor self,
                                                      infra::sync::mpsc::Receiver<CompressedDataBlock> rx,
                                                      waitg::waitgroup::WaitGuard guard) {
  const auto& rt = self.ctx_->runtime();
  const boost::asio::any_io_executor loop_ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto next = rx.recv();
    std::optional<CompressedDataBlock> block = co_await std::move(next);
    if (!block) break;
    // After a restore-level error blocks are drained unprocessed; each gives its memory back
    // as it goes.
    if (self.router_->fatal_error()) continue;
    self.ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_decompressor_item_in, 1));
    // The block's task starts once a permit is free: tasks waiting for one would each hold a
    // coroutine frame, and a fast sender would have a thousand of them growing the heap.
    auto acquire = self.sem_->acquire(1);
    auto permit = co_await std::move(acquire);
    // On the loop's strand, the stage's hand-offs queue behind each other on the worker
    // already running it instead of each waking an idle worker.
    rt.spawn_detached_on(loop_ex, run_block(self, std::move(*block), std::move(permit)));
  }
  VLOG_INFO(kTarget).message("Shutting down Decompressor receiver thread. Channel closed.");
  { auto done = std::move(guard); }
}

boost::asio::awaitable<infra::Expected<infra::mem::BufVec, Error>> Decompressor::decompress_with_permit(
    pipedefs::SharedBytes data, std::string compression, std::string block_type, uint64_t size, uint64_t alignment,
    std::vector<uint8_t> checksum, std::optional<infra::sync::Semaphore::Permit> held) const {
  std::optional<infra::sync::Semaphore::Permit> permit = std::move(held);
  if (!permit) {
    auto acquire = sem_->acquire(1);
    permit = co_await std::move(acquire);
  }
  auto body = qnconnector::client::Body::view(data.owner(), data.bytes().data(), data.size());
  data = pipedefs::SharedBytes();  // the job holds the only share of the bytes
  // The buffer is taken on the CPU thread when the job runs: a spare the service gave back
  // (free_block_mem) saves the system allocator's page faults, and one this thread decoded
  // into last is still in its cache; queued jobs hold none.
  auto job = [gauge = gauge_, allocator = ctx_->allocator(), body = std::move(body),
              compression = std::move(compression), block_type = std::move(block_type), size, alignment,
              checksum = std::move(checksum)]() mutable -> infra::Expected<infra::mem::BufVec, Error> {
    const uint64_t now = gauge->now.fetch_add(1) + 1;
    uint64_t peak = gauge->peak.load();
    while (now > peak && !gauge->peak.compare_exchange_weak(peak, now)) {
    }
    auto out = blockio::decompress_into_spare(allocator, std::move(body), compression, block_type, size, alignment);
    if (out && !defs::qn::is_special_block(block_type)) {
      auto ok = blockio::verify_block_checksum({out->data(), static_cast<size_t>(out->len())}, checksum);
      if (!ok) {
        allocator.keep_spare(std::move(*out));
        out = infra::unexpected(std::move(ok).error());
      }
    }
    gauge->now.fetch_sub(1);
    return out;
  };
  auto run = context::cpu_task(*ctx_, std::move(job));
  auto r = co_await std::move(run);
  { auto done = std::move(permit); }  // the permit covers the CPU work only
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return std::move(*r);
}

boost::asio::awaitable<void> Decompressor::do_decompression(CompressedDataBlock block,
                                                            std::optional<infra::sync::Semaphore::Permit> held) const {
  const rs::DataChunk chunk = block.chunk;
  const std::string path = block.path;
  const std::string block_type = block.block_type;
  const uint64_t offset = pipeline_lib::chunk_offset(chunk);
  const uint64_t size = pipeline_lib::chunk_size(chunk);
  VLOG_DEBUG(kTarget)
      .field("op", "do_decompression")
      .field("status", "received")
      .field("path", path)
      .field("offset", offset)
      .field("size", size)
      .field("buflen", static_cast<uint64_t>(block.data.size()))
      .field("block_type", block_type);
  pipedefs::MemReservation reservation = std::move(block.reservation);

  if (pipeline_lib::is_attr_chunk(chunk)) {
    // The download stage never sends one: a broken invariant ends the restore, not the process.
    held.reset();
    const char* text = "Unexpected attr chunk in decompression stage";
    VLOG_ERROR(kTarget).message(text).field("path", path);
    reservation.release(pipedefs::kReleaseFailedBlock);
    pipedefs::RestorePipeError pe{Error::unknown(text), {pipedefs::RestoreLevel{}}};
    auto routed = router_->process_error(std::move(pe));
    co_await std::move(routed);
    co_return;
  }

  const rs::DownloadInfo download_info = block.download_info;
  const std::vector<pipedefs::ObjectBlock> blocks = block.blocks;
  const bool from_kw = download_info.is_url_type_kw();
  auto rp = ctx_->read_params();
  const uint64_t alignment = rp ? (*rp)->buffer_alignment : 1;
  const std::vector<uint8_t> checksum = chunk.checksum();
  std::string compression = block.compression_algo;
  pipedefs::SharedBytes data = std::move(block.data);
  bool retried = false;

  std::optional<infra::mem::BufVec> decoded;
  std::optional<Error> failure;
  for (;;) {
    auto op = decompress_with_permit(std::move(data), compression, block_type, size, alignment, checksum, std::move(held));
    held.reset();
    auto r = co_await std::move(op);
    if (r) {
      decoded = std::move(*r);
      break;
    }
    Error e = std::move(r).error();
    if (!retried && from_kw && !blocks.empty()) {
      retried = true;
      auto again = rd::read_lib::redownload_compressed_after_kw_failure(
          ctx_, get_map_id(), "decompress failed for tarn-hold block in restore pipeline; retrying via download_single_block.",
          e, blocks.front(), download_info);
      auto fresh = co_await std::move(again);
      if (fresh) {
        compression = blocks.front().block_info.compression_algo;
        data = pipedefs::SharedBytes::hold(std::make_shared<qnconnector::client::Body>(*fresh), fresh->data(),
                                           fresh->size());
        continue;
      }
      e = std::move(fresh).error();
    }
    VLOG_ERROR(kTarget).message("Unable to decompress block for path=" + where(path, offset, block_type));
    failure = std::move(e);
    break;
  }

  if (failure) {
    auto routed = pipeline_lib::propagate_error(router_, path, std::move(*failure), chunk);
    co_await std::move(routed);
    reservation.release(pipedefs::kReleaseFailedBlock);
    co_return;
  }

  DataBlock out;
  out.path = path;
  out.block_type = block_type;
  out.data.push_back(std::move(*decoded));
  out.chunk = chunk;
  out.reservation = std::move(reservation);
  if (const auto* c = std::get_if<rs::ComponentChunkInfo>(&chunk.kind)) {
    const std::string container = c->container_path;
    const std::string name = c->component_name;
    VLOG_DEBUG(kTarget)
        .message("Decompression stage sending component block via ComponentBlockStore")
        .field("container_path", container)
        .field("component_name", infra::logger::Display{name})
        .field("offset", offset);
    auto send = router_->send_component_block(container, name, std::move(out));
    auto sent = co_await std::move(send);
    if (!sent) {
      VLOG_ERROR(kTarget)
          .message("Component block level error. Unable to send_component_block for path=" + where(path, offset, block_type) +
                   ". Error: " + sent.error().debug())
          .field("container_path", container)
          .field("component_name", infra::logger::Display{name});
      pipedefs::RestorePipeError pe{std::move(sent).error(), {pipedefs::ComponentLevel{container, name}}};
      auto routed = router_->process_error(std::move(pe));
      co_await std::move(routed);
    }
  } else {
    VLOG_DEBUG(kTarget).message("Decompression stage sending block from path=" + quoted(path) +
                                ", offset=" + std::to_string(offset) + ",  block_type=" + quoted(block_type));
    auto send = router_->process_block(std::move(out));
    auto sent = co_await std::move(send);
    if (!sent) {
      VLOG_ERROR(kTarget).message("Setting block level error. Unable to process_block for path=" +
                                  where(path, offset, block_type) + ".");
      pipedefs::RestorePipeError pe{std::move(sent).error(), {pipedefs::PathLevel{path}}};
      auto routed = router_->process_error(std::move(pe));
      co_await std::move(routed);
    }
  }
  ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_decompressor_chunk_out, 1));
}

}  // namespace syncer::rst::pipeline::decompression
