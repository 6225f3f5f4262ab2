#include "syncer/bkp/kw_upload/kw_upload_stage.h"

#include <string>
#include <utility>

#include "infra/clock.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnconnector/client/message.h"
#include "qnspec/endpoints.h"
#include "syncer/bkp/lib_upload.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/retry_loop.h"
#include "syncer/context/session.h"
#include "syncer/stats.h"

namespace syncer::bkp::kw_upload::kw_upload_stage {

namespace {

constexpr const char* kTarget = "syncer::bkp::kw_upload::kw_upload_stage";
using error::Error;
using Kind = observe::SyncerStat::Kind;
using kw_commit::kw_commit_batch::KWCommitFeed;
using kw_upload_batch::KWUploadBatch;
using Failure = KWUploadStage::Failure;
using Receiver = infra::sync::mpsc::Receiver<KWUploadBatch>;
using CommitSender = KWUploadStage::CommitSender;

infra::Expected<infra::Unit, Failure> fail(Error e, bool cache_put = false) {
  return infra::unexpected(Failure{std::move(e), cache_put});
}

infra::logger::Event& put_event(infra::logger::Event&& ev, const char* status, uint64_t bid, uint64_t seq,
                                const char* url_type, uint64_t buflen) {
  return ev.field("op", "put-retry")
      .field("status", status)
      .field("map_id", bid)
      .field("seq_id", seq)
      .field("api", qnspec::endpoints::labels::kDataPut)
      .field("url_type", url_type)
      .field("buflen", buflen);
}

boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx, Receiver rx, CommitSender commit_tx,
                                    DataLimit limit, waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  while (auto b = co_await rx.recv()) {
    const uint64_t buflen = b->buflen();
    VLOG_DEBUG(kTarget).message("Begin handle request.").field("bid", b->bid).field("chunk_count", b->blocks.size());
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_kw_upload_in_count, 1));
    if (limit.limit() != 0 && buflen > limit.limit()) {
      VLOG_ERROR(kTarget)
          .message("Unexpected buflen: " + std::to_string(buflen) + " greater then data_limit: " +
                   std::to_string(limit.limit()) + ". chunk_list_size: " + std::to_string(b->blocks.size()))
          .field("bid", b->bid)
          .field("op", "KWUploadStage data_limit");
    }
    auto permit = co_await limit.limited_acquire(buflen);
    (void)ctx->runtime().spawn(KWUploadStage::upload(ctx, commit_tx, std::move(permit), std::move(*b)));
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  { auto g = std::move(guard); }
}

// The blocks to the commit queue, each with the ETag; a closed queue ends it and the rest
// of the blocks go with the batch.
boost::asio::awaitable<infra::Expected<infra::Unit, Failure>> send_to_kw_batch_commit(CommitSender& commit_tx,
                                                                                      KWUploadBatch& b,
                                                                                      const std::string& etag) {
  auto blocks = std::move(b.blocks);
  b.blocks.clear();
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto& blk = blocks[i];
    blk.chunk.upload_etag.assign(etag.begin(), etag.end());
    blk.chunk.cache_sync = true;
    KWCommitFeed feed{std::move(blk.chunk), blk.file};
    auto sent = co_await commit_tx.send(std::move(feed));
    if (!sent) {
      // The unsent blocks go back to the batch, so that its failure reaches their files.
      KWCommitFeed& back = sent.error().value;
      b.blocks.push_back(kw_upload_batch::KWUploadBlock{std::move(back.file), blk.offset, std::move(back.chunk)});
      for (size_t j = i + 1; j < blocks.size(); ++j) b.blocks.push_back(std::move(blocks[j]));
      co_return fail(Error::channel_send("Unable to write to KWCommitFeed channel from KWUploadStage of backup. "
                                         "Send Error Reason:" + std::string(pipe::pipeline::kChannelClosed)));
    }
  }
  co_return infra::Unit{};
}

}  // namespace

KWUploadStage::Sender KWUploadStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                           CommitSender commit_tx, DataLimit limit) {
  auto [tx, rx] = infra::sync::mpsc::channel<KWUploadBatch>(kQueueCapacity);
  const auto& rt = ctx->runtime();
  (void)rt.spawn(worker(std::move(ctx), std::move(rx), std::move(commit_tx), std::move(limit), std::move(guard)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> KWUploadStage::start_stage(pipe::pipeline::StageStart a) {
  if (!a.wiring.kw_commit) return infra::unexpected(Error::unknown("KWUploadStage needs the cache-server commit queue"));
  a.wiring.kw_upload = start(std::move(a.ctx), std::move(a.guard), *a.wiring.kw_commit, std::move(a.limit));
  return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<infra::Unit, Failure>> KWUploadStage::upload_batch(
    std::shared_ptr<context::Context> ctx, CommitSender commit_tx, KWUploadBatch& b) {
  if (!b.upload_block || !b.upload_block->bytes) co_return infra::Unit{};
  const uint64_t buflen = b.buflen();
  const auto span = b.upload_block->span();  // a payload may view only part of its bytes
  const qnconnector::client::Body body = qnconnector::client::Body::view(b.upload_block->bytes, span.data(), span.size());
  int32_t refresh_budget = kRefreshBudget;
  for (;;) {
    VLOG_DEBUG(kTarget).message("Starting REST call.").field("bid", b.bid).field("chunk_count", b.blocks.size()).field("buflen", buflen);
    const qnspec::objstart::SharedPutUrl url = b.put_url;
    if (!url) co_return fail(Error::unknown("upload batch without upload descriptor"));
    const bool kw = url->is_url_type_kw();
    const char* url_type = kw ? "Tarnhold" : "Cloud";
    qnspec::cset::RetryInfo policy;
    if (kw) {
      auto p = ctx->get_kw_retry_info();
      if (!p) co_return fail(std::move(p).error());
      policy = *p;
    } else {
      auto p = co_await ctx->get_cloud_retry_info();
      if (!p) co_return fail(std::move(p).error());
      policy = *p;
    }
    auto client = context::rest_data_api(kw ? ctx->session().kw_api() : ctx->session().s3_api());
    if (!client) co_return fail(std::move(client).error());
    const restsdk::api::DataApi* rest = *client;
    const auto begin = infra::clock::now();
    const uint64_t seq = retry::get_seq_id();
    put_event(infra::logger::Event(infra::logger::Level::Debug, kTarget), "init", b.bid, seq, url_type, buflen);

    // A cache server marked disconnected costs no attempt.
    if (kw && ctx->kw_disconnected()) {
      Error e = ctx->kw_disconnected_error().value_or(Error(error::ErrorKind::Tag::QuillmereUnavailable));
      put_event(infra::logger::Event(infra::logger::Level::Error, kTarget), "fail:KW-disconnected", b.bid, seq, url_type, buflen)
          .field("retry_count", 0)
          .field("elapsed", retry::detail::ms_since(begin))
          .field("hostname", url->host_name().value_or("unknown"));
      retry::abort_on_api_error(ctx, e);
      co_return fail(std::move(e));
    }

    context::DataSide side{*rest};
    context::Context* raw = ctx.get();
    bool held = false;  // the loop stopped on a held error, not on a failed PUT
    auto fatal = [raw, kw, &held]() -> std::optional<Error> {
      std::optional<Error> e = raw->fatal_err();
      if (!e && kw && raw->kw_disconnected()) e = raw->kw_disconnected_error();
      if (e) held = true;
      return e;
    };
    auto attempt = [rest, url, body](const retry::Attempt&) { return rest->put(*url, body); };
    auto op = retry::run<std::string>(ctx, std::string(qnspec::endpoints::labels::kDataPut), retry::CallFamily::DataUrl,
                                      policy, side, std::move(fatal), std::move(attempt), b.bid);
    auto etag = co_await std::move(op);
    if (etag) {
      put_event(infra::logger::Event(infra::logger::Level::Debug, kTarget), "ok", b.bid, seq, url_type, buflen)
          .field("elapsed", retry::detail::ms_since(begin));
      auto handed = send_to_kw_batch_commit(commit_tx, b, *etag);
      co_return co_await std::move(handed);
    }
    Error e = std::move(etag).error();
    const char* status =
        held ? "fail:fatal-error" : retry::is_err_retryable(e) ? "fail:retry-exhausted" : "fail:non-retryable";
    put_event(infra::logger::Event(infra::logger::Level::Error, kTarget), status, b.bid, seq, url_type, buflen)
        .field("elapsed", retry::detail::ms_since(begin))
        .field("error", e.debug())
        .field("hostname", url->host_name().value_or("unknown"));
    if (held) retry::abort_on_api_error(ctx, e);  // the loop applied it to its own failures
    if (held || e.tag() != error::ErrorKind::Tag::S3DownloadUrlExpired || refresh_budget <= 0)
      co_return fail(std::move(e), kw && !held);
    --refresh_budget;
    auto fetch = syncer::bkp::lib::fetch_upload_info(ctx, b.upload_id, 0, b.bid, false);
    auto fresh = co_await std::move(fetch);
    if (!fresh) co_return fail(std::move(fresh).error());
    if ((*fresh)->error || !(*fresh)->success) {
      std::string msg = (*fresh)->error ? (*fresh)->error->msg : std::string("upload descriptor refused");
      co_return fail(Error(error::ErrorKind(error::ErrorKind::Tag::QuennarResponseError, std::move(msg))));
    }
    b.put_url = std::move(*fresh);
  }
}

boost::asio::awaitable<void> KWUploadStage::upload(std::shared_ptr<context::Context> ctx, CommitSender commit_tx,
                                                   DataLimit::Permit permit, KWUploadBatch b) {
  uint64_t src_total = 0;
  for (const auto& blk : b.blocks) src_total += blk.chunk.size;
  const uint64_t buflen = b.buflen(), chunks = b.blocks.size(), bid = b.bid;
  auto op = upload_batch(ctx, std::move(commit_tx), b);
  auto done = co_await std::move(op);
  if (done) {
    ctx->update_stat(observe::SyncerStat::simple(Kind::kw_resync_comp_bytes_uploaded, buflen));
    ctx->update_stat(observe::SyncerStat::simple(Kind::comp_bytes_uploaded_cache, buflen));
    ctx->update_stat(observe::SyncerStat::simple(Kind::kw_resync_comp_chunks_uploaded, chunks));
    ctx->update_stat(observe::SyncerStat::simple(Kind::src_bytes_uploaded_cache, src_total));
  } else {
    const Failure& f = done.error();
    VLOG_ERROR(kTarget)
        .message("Error encountered for KW Upload batch. Error Reason: " + f.error.debug())
        .field("bid", bid)
        .field("chunk_count", chunks);
    Error m = f.error.map_err_kw_specific();
    // Only a failed PUT to the cache server says the cache server is gone; a closed
    // commit queue or a cloud URL's failure does not.
    if (f.cache_put_failed) ctx->set_kw_disconnected(Error(m));
    if (!ctx->kw_fall_back_to_cloud()) {
      VLOG_ERROR(kTarget)
          .message("KWError ignored. Setting batch error.")
          .field("bid", bid)
          .field("chunk_count", chunks)
          .field("kw_fall_back_to_cloud", false);
      m.set_abort_hint();
      KWUploadBatch::set_error(std::move(b), m);
    }
  }
  { auto p = std::move(permit); }
  { auto gone = std::move(b); }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_kw_upload_out_count, 1));
}

}  // namespace syncer::bkp::kw_upload::kw_upload_stage
