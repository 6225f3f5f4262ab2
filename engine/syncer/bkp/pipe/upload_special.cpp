#include "syncer/bkp/pipe/upload_special.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnspec/endpoints.h"
#include "syncer/batch.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"
#include "syncer/context/qn_call.h"
#include "syncer/observe.h"

namespace syncer::bkp::pipe::upload_special {

namespace {

using batch::upload_special::UploadSpecialBatch;
using error::Error;
using Kind = observe::SyncerStat::Kind;
constexpr const char* kTarget = "syncer::bkp::pipe::upload_special";
using Answer = UploadSpecialStage::Answer;

}  // namespace

infra::Expected<UploadSpecialStage::Sender, Error> UploadSpecialStage::start(std::shared_ptr<context::Context> ctx,
                                                                             waitg::waitgroup::WaitGuard guard) {
  auto [tx, rx] = infra::sync::mpsc::channel<types::SrcChunkSpecial>(kQueueCapacity);
  auto task = [](std::shared_ptr<context::Context> c, waitg::waitgroup::WaitGuard g,
                 infra::sync::mpsc::Receiver<types::SrcChunkSpecial> r) -> boost::asio::awaitable<void> {
    auto done = co_await worker(std::move(c), std::move(g), std::move(r));
    if (!done) {
      VLOG_INFO(kTarget).message("Error while starting worker thread. Error Reason: " + done.error().debug());
    }
  };
  const auto& rt = ctx->runtime();
  (void)rt.spawn(task(std::move(ctx), std::move(guard), std::move(rx)));
  return std::move(tx);
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> UploadSpecialStage::worker(
    std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
    infra::sync::mpsc::Receiver<types::SrcChunkSpecial> rx) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  auto max_batch = ctx->get_batching_boundries();
  if (!max_batch) co_return infra::unexpected(max_batch.error());  // the receiver, ctx and guard go with the frame
  auto max_wait = ctx->get_batching_boundries();
  if (!max_wait) co_return infra::unexpected(max_wait.error());

  {
    syncer::batch::RecvBatcher<types::SrcChunkSpecial> batcher("UploadSpecialStage", std::move(rx),
                                                               max_batch->max_special_chunks_batch,
                                                               max_wait->max_special_chunks_wait);
    while (auto got = co_await batcher.next_batch()) {
      if (got->items.empty()) continue;  // the hold time ran out with nothing
      ctx->update_stat(observe::SyncerStat::simple(Kind::stage_upload_special_in_count, 1));
      auto b = UploadSpecialBatch::new_(std::move(got->items), got->elapsed_ms, got->weight);
      (void)ctx->runtime().spawn(handle_feed(ctx, std::move(b)));
    }
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  { auto g = std::move(guard); }  // the pipeline hears the end; batch tasks may still run
  co_return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<Answer, Error>> UploadSpecialStage::upload_special(
    std::shared_ptr<context::Context> ctx, const UploadSpecialBatch& b) {
  const auto reqs = b.upload_special_req();  // built once; every attempt encodes it anew
  VLOG_DEBUG(kTarget).message("Upload special chunks: " + UploadSpecialBatch::debug(reqs));
  VLOG_INFO(kTarget)
      .message("Starting REST call.")
      .field("bid", b.bid())
      .field("batch_time", b.batch_time())
      .field("batch_weightage", b.batch_weightage())
      .field("zero_size", b.zero_size())
      .field("sparse_size", b.sparse_size());

  // One attempt: POST of the bare request list with the Access token and the session id.
  auto op = context::run_qn_call<Answer>(
      ctx, qnspec::endpoints::labels::kSpecialChunks,
      [&reqs](const restsdk::api::QnApi& api, const qnspec::session::Session& session) {
        return context::qn_post<Answer>(
            api, session, qnspec::endpoints::data_url(api.client().base_url(), qnspec::endpoints::DataCall::SpecialChunks),
            reqs);
      });
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> UploadSpecialStage::handle_feed(std::shared_ptr<context::Context> ctx,
                                                             UploadSpecialBatch b) {
  auto answer = co_await upload_special(ctx, b);
  if (!answer) {
    const Error& e = answer.error();
    VLOG_ERROR(kTarget).message("Error while uploading special chunks. Setting file error. Error Reason: " + e.debug());
    // Once per range; each file keeps its first error. All of it before any unit goes.
    for (const auto& c : b.chunks()) c.file->set_error(Error(e));
  } else {
    // A path the service did not confirm has ranges a restore would get wrong: its file fails.
    std::unordered_set<std::string> refused;
    for (auto& [path, reason] : b.refused_paths(*answer)) {
      Error e(error::ErrorKind(error::ErrorKind::Tag::QuennarResponseError, reason));
      bool logged = false;
      for (const auto& c : b.chunks()) {
        if (*c.file->shared_path() != path) continue;
        if (!logged) {
          VLOG_ERROR(kTarget)
              .message("Special chunks not registered. Setting file error. Error Reason: " + e.debug())
              .field("bid", b.bid())
              .field("file_id", c.file->file_id());
          logged = true;
        }
        c.file->set_error(Error(e));
      }
      refused.insert(std::move(path));
    }
    const uint64_t uploaded = b.special_bytes_except(refused);
    if (uploaded) ctx->update_stat(observe::SyncerStat::simple(Kind::src_special_bytes_uploaded, uploaded));
  }
  b.release();
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_upload_special_out_count, 1));
}

}  // namespace syncer::bkp::pipe::upload_special
