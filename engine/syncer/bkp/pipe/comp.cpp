#include "syncer/bkp/pipe/comp.h"

#include <string>
#include <utility>

#include "infra/clock.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"
#include "syncer/context/task_params.h"
#include "syncer/observe.h"
#include "syncer/stats.h"

namespace syncer::bkp::pipe::comp {

namespace {

constexpr const char* kTarget = "syncer::bkp::pipe::comp";
using batch::upload::UploadBatch;
using error::Error;
using infra::sync::mpsc::Receiver;
template <class T>
using Sender = infra::sync::mpsc::Sender<T>;
using Kind = observe::SyncerStat::Kind;
using Tag = error::ErrorKind::Tag;

struct Counts {
  uint64_t chunks = 0, attrs = 0, components = 0, paths = 0;
  infra::logger::Event& put(infra::logger::Event& ev, uint64_t bid) const {
    return ev.field("bid", bid).field("chunk_count", chunks).field("attr_count", attrs).field("path_count", paths);
  }
};

Counts count(const batch::Batch& b) {
  Counts c;
  for (const auto& [path, pi] : b.paths) {
    c.chunks += pi.chunk_map.size();
    c.attrs += pi.attr_map.size();
    c.components += pi.components.size();
  }
  c.paths = b.paths.size();
  return c;
}

boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx, Receiver<batch::Batch> rx,
                                    Sender<UploadBatch> upload_tx, Sender<UploadBatch> fetch_url_tx,
                                    waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  auto slots = std::make_shared<infra::sync::Semaphore>(CompStage::permits_for(ctx->params().cpu_threads()));
  while (auto got = co_await rx.recv()) {
    batch::Batch b = std::move(*got);
    const Counts c = count(b);
    if (c.chunks == 0 && c.attrs == 0 && c.components == 0) continue;
    if (auto fatal = ctx->fatal_err()) {
      infra::logger::Event ev(infra::logger::Level::Error, kTarget);
      ev.message("Encountered fatal error in context. Setting batch error. Error Reason: " + fatal->debug());
      c.put(ev, b.bid);
      batch::Batch::set_error(std::move(b), *fatal);
      continue;
    }
    {
      infra::logger::Event ev(infra::logger::Level::Debug, kTarget);
      ev.message("Begin Compression request.");
      c.put(ev, b.bid);
    }
    VLOG_DEBUG(kTarget).message("Splitting-up Object Start batches.").field("bid", b.bid);
    auto split = b.split_by_upload_id();
    if (!split) {
      // The split has failed what it had moved out; the rest of this batch fails here and
      // the stage goes on with the next one.
      VLOG_ERROR(kTarget).message("Error while splitting batch. Setting batch error. Error Reason: " +
                                  split.error().debug()).field("bid", b.bid);
      batch::Batch::set_error(std::move(b), split.error());
      continue;
    }
    for (auto& ub : *split) {
      auto permit = co_await slots->acquire(1);
      if (!permit) break;  // never closed
      ctx->update_stat(observe::SyncerStat::simple(Kind::stage_compression_in_count, 1));
      (void)ctx->runtime().spawn(
          CompStage::compress_upload_batch(ctx, upload_tx, fetch_url_tx, std::move(ub), std::move(*permit)));
    }
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  (void)guard;
}

}  // namespace

Sender<batch::Batch> CompStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                      Sender<UploadBatch> upload_tx, Sender<UploadBatch> fetch_url_tx) {
  auto [tx, rx] = infra::sync::mpsc::channel<batch::Batch>(kQueueCapacity);
  (void)ctx->runtime().spawn(worker(ctx, std::move(rx), std::move(upload_tx), std::move(fetch_url_tx), std::move(guard)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> CompStage::start_stage(pipeline::StageStart a) {
  auto& w = a.wiring;
  if (!w.upload || !w.fetch_url) return infra::unexpected(Error::unknown("CompStage needs the upload and URL fetch queues"));
  w.comp = start(a.ctx, std::move(a.guard), *w.upload, *w.fetch_url);
  return infra::Unit{};
}

boost::asio::awaitable<void> CompStage::compress_upload_batch(std::shared_ptr<context::Context> ctx,
                                                              Sender<UploadBatch> upload_tx,
                                                              Sender<UploadBatch> fetch_url_tx, UploadBatch b,
                                                              infra::sync::Semaphore::Permit permit) {
  const auto t0 = infra::clock::now();
  const std::string type = b.put_info.put_url ? b.put_url().upload_type : std::string();
  const bool bag = type == "Bag";
  auto fail = [&](const Error& e, const std::string& msg) {
    VLOG_ERROR(kTarget).message(msg + e.debug() + ".").field("bid", b.bid);
    UploadBatch::set_error(std::move(b), e);
  };
  if (!bag && type != "Block") {
    Error e(error::ErrorKind(Tag::QuennarResponseError, "Received invalid upload type from Quennar."));
    { auto held = std::move(permit); }
    VLOG_ERROR(kTarget).message("Error encountered for Upload batch. Setting batch error. Error: " + e.debug()).field("bid", b.bid);
    UploadBatch::set_error(std::move(b), e);
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_compression_out_count, 1));
    co_return;
  }
  VLOG_DEBUG(kTarget).message(bag ? "Initiating bag compression." : "Initiating block compression.").field("bid", b.bid);
  infra::Expected<infra::Unit, Error> done = infra::Unit{};
  if (bag) {
    auto op = b.compress_bag(*ctx);
    done = co_await std::move(op);
  } else {
    auto op = b.compress_block(*ctx);
    done = co_await std::move(op);
  }
  { auto held = std::move(permit); }  // the slot goes before any send waits
  if (!done) {
    fail(done.error(), bag ? "Error in bag compression. Setting batch error. Error reason: "
                           : "Error in block compression. Setting batch error. Error reason: ");
  } else {
    const bool need_size = b.put_url().need_upload_size;
    VLOG_DEBUG(kTarget)
        .message(bag ? "Bag compression done. Sending upload batch to next stage."
                     : "Block compression done. Sending upload batch to next stage.")
        .field("bid", b.bid)
        .field("elapsed", uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - t0).count()))
        .field("need_upload_size", need_size)
        .field("size", b.size);
    auto& tx = need_size ? fetch_url_tx : upload_tx;
    auto sent = co_await tx.send(std::move(b));
    if (!sent) {
      std::string text(bag ? "Unable to write to Uploadbatch channel from compression stage of backup. Send Error Reason:"
                           : "Unable to write to next stage channel from compression stage of backup. Send Error Reason:");
      text += pipeline::kChannelClosed;
      Error e = Error::channel_send(std::move(text));
      UploadBatch back = std::move(sent.error().value);
      VLOG_ERROR(kTarget)
          .message(std::string(bag ? "Error in sending upload batch to upload stage. Setting batch error. Send Error Reason: "
                                   : "Error in sending upload batch to next stage. Setting batch error. Send Error Reason: ") +
                   e.debug() + ".")
          .field("bid", back.bid);
      UploadBatch::set_error(std::move(back), e);
    }
  }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_compression_out_count, 1));
}

}  // namespace syncer::bkp::pipe::comp
