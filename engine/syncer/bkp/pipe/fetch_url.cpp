#include "syncer/bkp/pipe/fetch_url.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnspec/sync_config.h"
#include "syncer/batch.h"
#include "syncer/bkp/lib_upload.h"
#include "syncer/context/context.h"
#include "syncer/observe.h"
#include "syncer/stats.h"

namespace syncer::bkp::pipe::fetch_url {

namespace {

constexpr const char* kTarget = "syncer::bkp::pipe::fetch_url";
using batch::fetch_url::FetchUploadInfo;
using batch::upload::UploadBatch;
using error::Error;
using Kind = observe::SyncerStat::Kind;
using Tag = error::ErrorKind::Tag;

Error response_error(std::string text) { return Error::new_(error::ErrorKind(Tag::QuennarResponseError, std::move(text))); }

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> worker(std::shared_ptr<context::Context> ctx,
                                                                   infra::sync::mpsc::Receiver<UploadBatch> rx,
                                                                   FetchUrlStage::Sender upload_tx,
                                                                   waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  auto bounds = ctx->get_batching_boundries();
  if (!bounds) co_return infra::unexpected(bounds.error());
  auto limit = ctx->get_data_limit();
  if (!limit) co_return infra::unexpected(limit.error());
  DataLimit budget(FetchUrlStage::budget_for(*limit));
  syncer::batch::RecvBatcher<UploadBatch> batcher("fetch_url", std::move(rx), bounds->max_fetchurl_batch,
                                                  bounds->max_fetchurl_wait);
  while (auto got = co_await batcher.next_batch()) {
    if (got->items.empty()) continue;
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_fetch_url_in_count, 1));
    for (auto& g : FetchUploadInfo::create_batch(std::move(got->items), got->elapsed_ms)) {
      ctx->update_stat(observe::SyncerStat::simple(Kind::fetch_url_chunk_count, g.chunk_count));
      if (auto fatal = ctx->fatal_err()) {
        VLOG_ERROR(kTarget)
            .message("Encountered fatal error in context. Setting batch error. Error Reason: " + fatal->debug())
            .field("bid", g.bid)
            .field("chunk_count", g.chunk_count);
        FetchUploadInfo::set_error(std::move(g), *fatal);
        continue;
      }
      auto permit = co_await budget.limited_acquire(g.byte_count);
      (void)ctx->runtime().spawn(FetchUrlStage::handle_batch(ctx, std::move(g), upload_tx, std::move(permit)));
    }
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  (void)guard;
  co_return infra::Unit{};
}

boost::asio::awaitable<void> run_worker(std::shared_ptr<context::Context> ctx,
                                        infra::sync::mpsc::Receiver<UploadBatch> rx, FetchUrlStage::Sender upload_tx,
                                        waitg::waitgroup::WaitGuard guard) {
  auto r = co_await worker(std::move(ctx), std::move(rx), std::move(upload_tx), std::move(guard));
  if (!r) {
    VLOG_ERROR(kTarget).message("Error while starting worker thread. Error Reason: " + r.error().debug());
  }
}

}  // namespace

FetchUrlStage::Sender FetchUrlStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                           Sender upload_tx) {
  auto [tx, rx] = infra::sync::mpsc::channel<UploadBatch>(kQueueCapacity);
  (void)ctx->runtime().spawn(run_worker(ctx, std::move(rx), std::move(upload_tx), std::move(guard)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> FetchUrlStage::start_stage(pipeline::StageStart a) {
  auto& w = a.wiring;
  if (!w.upload) return infra::unexpected(Error::unknown("FetchUrlStage needs the upload queue"));
  w.fetch_url = start(a.ctx, std::move(a.guard), *w.upload);
  return infra::Unit{};
}

boost::asio::awaitable<void> FetchUrlStage::handle_batch(std::shared_ptr<context::Context> ctx, FetchUploadInfo g,
                                                         Sender upload_tx, DataLimit::Permit permit) {
  auto held = std::move(permit);  // until every batch is handed on or failed
  std::vector<qnspec::objstart::UploadObj> objs;
  std::map<std::string, uint64_t> first_size;
  std::set<std::string> repeated;
  for (const auto& b : g.batches) {
    auto [it, fresh] = first_size.emplace(b.upload_id, b.size);
    if (!fresh) {
      repeated.insert(b.upload_id);
      if (it->second != b.size) {
        const std::string msg = "Error size should be same for same upload_id.";
        VLOG_ERROR(kTarget)
            .message(msg)
            .field("bid", b.bid)
            .field("cloud_only", g.cloud_only)
            .field("upload_id", b.upload_id)
            .field("size1", b.size)
            .field("size2", it->second);
        ctx->update_stat(observe::SyncerStat::simple(Kind::failed_blocks_on_quennar, g.chunk_count));
        ctx->update_stat(observe::SyncerStat::simple(Kind::stage_fetch_url_out_count, 1));
        FetchUploadInfo::set_error(std::move(g), Error::new_(error::ErrorKind(Tag::UnexpectedInput, msg)));
        co_return;
      }
    }
    objs.push_back(qnspec::objstart::UploadObj{b.upload_id, b.size});
  }

  VLOG_INFO(kTarget)
      .message("Starting REST call.")
      .field("bid", g.bid)
      .field("batch_time", g.batch_time)
      .field("chunk_count", g.chunk_count)
      .field("byte_count", g.byte_count)
      .field("cloud_only", g.cloud_only);
  auto op = lib::fetch_upload_info_batched(ctx, std::move(objs), g.bid, g.cloud_only);
  auto answer = co_await std::move(op);
  if (!answer) {
    const Error& e = answer.error();
    VLOG_ERROR(kTarget)
        .message("Setting batch error for Object Start batch. Setting batch error. Error: " + e.debug())
        .field("bid", g.bid)
        .field("chunk_count", g.chunk_count)
        .field("cloud_only", g.cloud_only);
    ctx->update_stat(observe::SyncerStat::simple(Kind::failed_blocks_on_quennar, g.chunk_count));
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_fetch_url_out_count, 1));
    FetchUploadInfo::set_error(std::move(g), e);
    co_return;
  }
  auto& map = *answer;
  for (auto& b : g.batches) {
    qnspec::objstart::SharedPutUrl rec;
    if (repeated.contains(b.upload_id)) {
      if (auto it = map.find(b.upload_id); it != map.end()) rec = it->second;
    } else if (auto node = map.extract(b.upload_id); !node.empty()) {
      rec = std::move(node.mapped());
    }
    std::optional<Error> failed;
    if (!rec) {
      VLOG_ERROR(kTarget).message("PutUrl info not found for given upload id, \n                                batch_id: " +
                                  std::to_string(b.bid) + ", upload_id: " + b.upload_id);
      failed = response_error("PutUrl info not found for given upload id");
    } else if (rec->error || !rec->success) {
      // A record the service marks unsuccessful carries no URL to trust.
      std::string text = "Error found in PutUrl info for given upload id. Error: ";
      text += rec->error ? infra::debugfmt::debug(rec->error) : std::string("success=false");
      VLOG_ERROR(kTarget)
          .message(text)
          .field("bid", b.bid)
          .field("upload_id", b.upload_id)
          .field("size", b.size)
          .field("error", rec->error ? rec->error->debug() : std::string("None"));
      failed = response_error(std::move(text));
    } else if (rec->url.expose().empty()) {
      VLOG_ERROR(kTarget).message("Empty url in PutUrl info for given upload id,\n                                    batch_id: " +
                                  std::to_string(b.bid) + ", upload_id: " + b.upload_id);
      failed = response_error("Empty url in PutUrl info for given upload id");
    }
    if (failed) {
      ctx->update_stat(observe::SyncerStat::simple(Kind::failed_blocks_on_quennar, b.blocks.size()));
      UploadBatch::set_error(std::move(b), *failed);
      continue;
    }
    b.put_info.put_url = std::move(rec);
    const uint64_t bid = b.bid, blocks = b.blocks.size();
    auto sent = co_await upload_tx.send(std::move(b));
    if (!sent) {
      std::string text = "Unable to write to UploadBatch channel from FetchPutInfo stage. Send Error Reason:";
      text += pipeline::kChannelClosed;
      Error e = Error::channel_send(std::move(text));
      VLOG_ERROR(kTarget)
          .message("Error in sending upload batch to next stage. Setting batch error. Send Error Reason: " + e.debug() + ".")
          .field("bid", bid);
      ctx->update_stat(observe::SyncerStat::simple(Kind::failed_blocks_on_quennar, blocks));
      UploadBatch::set_error(std::move(sent.error().value), e);
    }
  }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_fetch_url_out_count, 1));
}

}  // namespace syncer::bkp::pipe::fetch_url
