#include "syncer/bkp/pipe/objcommit.h"

#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnspec/endpoints.h"
#include "restsdk/generic.h"
#include "syncer/batch.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/retry_loop.h"
#include "syncer/context/session.h"
#include "syncer/stats.h"

namespace syncer::bkp::pipe::objcommit {

namespace {

constexpr const char* kTarget = "syncer::bkp::pipe::objcommit";
constexpr std::string_view kDumpCode = "QuennarData-1002";
using error::Error;
using infra::sync::mpsc::Receiver;
template <class T>
using Sender = infra::sync::mpsc::Sender<T>;
using Kind = observe::SyncerStat::Kind;
using batch::commit::CommitBatch;
using batch::commit::CommitFeed;

Error send_error(std::string_view msg) {
  std::string text(msg);
  text += pipeline::kChannelClosed;
  return Error::channel_send(std::move(text));
}

struct Facts {
  explicit Facts(const CommitBatch& b)
      : bid(b.bid), chunks(b.chunk_count), attrs(b.attr_count), paths(b.path_count()), bytes(b.byte_count),
        del_attrs(b.delete_attr_count) {}
  infra::logger::Event& put(infra::logger::Event& ev) const {
    return ev.field("bid", bid).field("chunk_count", chunks).field("attr_count", attrs).field("path_count", paths);
  }
  uint64_t bid, chunks, attrs, paths, bytes, del_attrs;
};

boost::asio::awaitable<infra::Expected<qnspec::objcommit::BatchCommitRsp, restsdk::error::Error>> post_object_commit(
    const restsdk::api::QnApi& api, const qnspec::session::Session& session,
    const qnspec::objcommit::BatchCommitReq& req) {
  namespace generic = restsdk::restclient::generic;
  const auto& rc = api.client();
  auto client = rc.select_client();
  std::string url = qnspec::endpoints::data_url(rc.base_url(), qnspec::endpoints::DataCall::ObjectCommit);
  const generic::RequestHeaderOptions opts{true, rc.codec(), generic::TokenKind::Access};
  auto op = generic::post<qnspec::objcommit::BatchCommitRsp>(*client, std::move(url), session, opts, req);
  co_return co_await std::move(op);
}

bool is_dump_code(const Error& e) {
  if (e.tag() != error::ErrorKind::Tag::RestClient) return false;
  const auto* facts = e.kind().inner_value().get<retry::RestFacts>();
  return facts && facts->service_code == kDumpCode;
}

boost::asio::awaitable<void> worker_commitfile(std::shared_ptr<context::Context> ctx, Receiver<CommitFeed> rx,
                                               Sender<CommitFeed> main) {
  VLOG_DEBUG(kTarget).field("op", "worker_commitfile").field("status", "start");
  while (auto it = co_await rx.recv()) {
    std::string_view text = "Unable to write to CommitFeed channel from Object Commit Stage of backup. Send Error Reason:";
    if (std::holds_alternative<CommitFeed::Done>(it->v)) {
      VLOG_DEBUG(kTarget).field("op", "worker_commitfile").field("status", "done");
      break;
    }
    if (std::holds_alternative<CommitFeed::Chunks>(it->v) || std::holds_alternative<CommitFeed::LargeAttr>(it->v)) {
      // Only the main queue carries these; keep going rather than lose the rest.
      VLOG_ERROR(kTarget).message("Unexpected block item on the file-commit queue").field("op", "worker_commitfile");
    }
    if (std::holds_alternative<CommitFeed::ComponentCommit>(it->v))
      text = "Unable to write ComponentCommit to CommitFeed channel. Error: ";
    else if (std::holds_alternative<CommitFeed::ContainerCommit>(it->v))
      text = "Unable to write ContainerCommit to CommitFeed channel. Error: ";
    if (auto r = co_await main.send(std::move(*it)); !r) (void)ctx->report_error(send_error(text));
  }
  VLOG_INFO(kTarget).field("op", "worker_commitfile").field("status", "close");
}

boost::asio::awaitable<void> commit_batch(std::shared_ptr<context::Context> ctx, Sender<batch::hc::HCCommitList> hc_tx,
                                          CommitBatch b, DataLimit::Permit permit) {
  const Facts facts(b);
  auto done = co_await ObjCommitStage::object_commit(ctx, b, std::move(permit));
  if (!done) {
    const Error& e = done.error();
    {
      infra::logger::Event ev(infra::logger::Level::Error, kTarget);
      ev.message("Error encountered while processing Object Commit batch. Setting batch error. Error: " + e.debug());
      facts.put(ev);
    }
    if (is_dump_code(e)) b.debug_dump_chunks();
    ctx->update_stat(observe::SyncerStat::simple(Kind::failed_blocks_on_quennar, facts.chunks));
    CommitBatch::set_error(std::move(b), e);
  } else {
    {
      infra::logger::Event ev(infra::logger::Level::Debug, kTarget);
      ev.message("Sending batch commit items to next stage.");
      facts.put(ev).field("delete_attr_count", facts.del_attrs);
    }
    auto items = CommitBatch::get_hc_commit_items(std::move(b));
    if (auto r = co_await hc_tx.send(std::move(items)); !r) {
      auto e = send_error("Error in sending HC commit item to next stage. Setting file error. Send Error Reason: ");
      for (auto& item : r.error().value) {
        VLOG_ERROR(kTarget).message(e.debug()).field("bid", facts.bid).field("file_id", item.file->file_id());
        // A waiting blob hears it as well; the commit stands on the service.
        batch::hc::HCCommitItem::set_error(std::move(item), e);
      }
    }
  }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_obj_commit_out_count, 1));
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> worker(std::shared_ptr<context::Context> ctx,
                                                                   Receiver<CommitFeed> rx,
                                                                   Sender<batch::hc::HCCommitList> hc_tx,
                                                                   waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  auto bounds = ctx->get_batching_boundries();
  if (!bounds) co_return infra::unexpected(bounds.error());
  auto mem = ctx->get_data_limit();
  if (!mem) co_return infra::unexpected(mem.error());
  DataLimit data_limit(*mem);
  syncer::batch::RecvBatcher<CommitFeed> batcher("objcommit", std::move(rx), bounds->max_objcommit_batch,
                                                 bounds->max_objcommit_wait);
  for (;;) {
    auto gathering = co_await batcher.next_batch();
    if (!gathering) break;
    if (gathering->items.empty()) continue;
    auto& items = gathering->items;
    auto b = CommitBatch::new_(std::move(items), gathering->elapsed_ms, gathering->weight);
    batcher.recycle(std::move(items));  // emptied by new_: its room serves the next batch
    const Facts facts(b);
    if (auto fatal = ctx->fatal_err()) {
      infra::logger::Event ev(infra::logger::Level::Error, kTarget);
      ev.message("Encountered fatal error in context. Setting batch error. Error Reason: " + fatal->debug());
      facts.put(ev);
      CommitBatch::set_error(std::move(b), *fatal);
      continue;
    }
    {
      infra::logger::Event ev(infra::logger::Level::Debug, kTarget);
      ev.message("Begin handle request.");
      facts.put(ev).field("byte_count", facts.bytes).field("delete_attr_count", facts.del_attrs);
    }
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_obj_commit_in_count, 1));
    ctx->update_stat(observe::SyncerStat::simple(Kind::obj_commit_chunk_count, facts.chunks));
    auto permit = co_await data_limit.limited_acquire(b.byte_count);
    (void)ctx->runtime().spawn(commit_batch(ctx, hc_tx, std::move(b), std::move(permit)));
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  (void)guard;
  co_return infra::Unit{};
}

boost::asio::awaitable<void> run_worker(std::shared_ptr<context::Context> ctx, Receiver<CommitFeed> rx,
                                        Sender<batch::hc::HCCommitList> hc_tx, waitg::waitgroup::WaitGuard guard) {
  auto r = co_await worker(std::move(ctx), std::move(rx), std::move(hc_tx), std::move(guard));
  if (!r) {
    VLOG_ERROR(kTarget).message("Error while starting worker thread. Error Reason: " + r.error().debug());
  }
}

}  // namespace

ObjCommitStage::Inputs ObjCommitStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                             Sender<batch::hc::HCCommitList> hc_tx) {
  auto [mtx, mrx] = infra::sync::mpsc::channel<CommitFeed>(kQueueCapacity);
  auto [ftx, frx] = infra::sync::mpsc::channel<CommitFeed>(kQueueCapacity);
  (void)ctx->runtime().spawn(worker_commitfile(ctx, std::move(frx), mtx));
  (void)ctx->runtime().spawn(run_worker(ctx, std::move(mrx), std::move(hc_tx), std::move(guard)));
  return Inputs{std::move(mtx), std::move(ftx)};
}

infra::Expected<infra::Unit, Error> ObjCommitStage::start_stage(pipeline::StageStart a) {
  auto& w = a.wiring;
  if (!w.hc_commit) return infra::unexpected(Error::unknown("ObjCommitStage needs the hash-cache commit queue"));
  auto in = start(a.ctx, std::move(a.guard), *w.hc_commit);
  w.commit = std::move(in.main);
  w.commit_file = std::move(in.commit_file);
  return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> ObjCommitStage::object_commit(
    std::shared_ptr<context::Context> ctx, CommitBatch& b, DataLimit::Permit permit) {
  auto held = std::move(permit);  // released on every way out
  auto fail = [&](Error e) {
    retry::abort_on_api_error(ctx, e);
    return infra::unexpected(std::move(e));
  };
  auto req = b.object_commit_req();
  if (!req) co_return fail(std::move(req).error());

  VLOG_INFO(kTarget)
      .message("Starting REST call.")
      .field("bid", b.bid)
      .field("batch_time", b.batch_time)
      .field("batch_weightage", b.batch_weightage)
      .field("path_count", b.path_count())
      .field("folder_commit_count", b.folder_commit_count)
      .field("file_commit_count", b.file_commit_count)
      .field("file_delete_count", b.file_delete_count)
      .field("chunk_count", b.chunk_count)
      .field("chunk_commit_count", b.chunk_commit_count)
      .field("blob_commit_count", b.blob_commit_count)
      .field("attr_count", b.attr_count)
      .field("large_attr_count", b.large_attr_count)
      .field("byte_count", b.byte_count)
      .field("delete_attr_count", b.delete_attr_count)
      .field("symlink_create_count", b.symlink_create_count)
      .field("symlink_delete_count", b.symlink_delete_count)
      .field("component_commit_count", b.component_commit_count)
      .field("container_commit_count", b.container_commit_count);

  const std::string label(qnspec::endpoints::labels::kObjectCommit);
  auto policy = co_await ctx->get_qn_retry_info_with_api(label);
  if (!policy) co_return fail(std::move(policy).error());
  auto api = context::rest_qn_api(ctx->session().api());
  if (!api) co_return fail(std::move(api).error());
  context::ServiceSide side{**api};
  const restsdk::api::QnApi* rest = *api;
  context::Context* raw = ctx.get();
  const qnspec::objcommit::BatchCommitReq& body = *req;
  auto op = retry::run<qnspec::objcommit::BatchCommitRsp>(
      ctx, label, retry::CallFamily::Service, *policy, side, [raw] { return raw->fatal_err(); },
      [rest, &body](const retry::Attempt& a) { return post_object_commit(*rest, *a.session, body); }, b.bid);
  auto rsp = co_await std::move(op);
  if (!rsp) co_return fail(std::move(rsp).error());
  co_return b.map_commit_rsp(*rsp);
}

}  // namespace syncer::bkp::pipe::objcommit
