#include "syncer/bkp/pipe/objstart.h"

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

namespace syncer::bkp::pipe::objstart {

namespace {

constexpr const char* kTarget = "syncer::bkp::pipe::objstart";
using error::Error;
using infra::sync::mpsc::Receiver;
template <class T>
using Sender = infra::sync::mpsc::Sender<T>;
using Guard = std::shared_ptr<waitg::waitgroup::WaitGuard>;
using Kind = observe::SyncerStat::Kind;

Error send_error(std::string_view msg) {
  std::string text(msg);
  text += pipeline::kChannelClosed;
  return Error::channel_send(std::move(text));
}

// The fields every batch event of the stage carries.
struct BatchFacts {
  explicit BatchFacts(const batch::Batch& b)
      : bid(b.bid), chunks(b.chunk_count()), attrs(b.attr_count()), paths(b.paths.size()), cloud_only(b.cloud_only) {}
  infra::logger::Event& put(infra::logger::Event& ev) const {
    return ev.field("bid", bid)
        .field("chunk_count", chunks)
        .field("attr_count", attrs)
        .field("path_count", paths)
        .field("cloud_only", cloud_only);
  }
  uint64_t bid, chunks, attrs, paths;
  bool cloud_only;
};

boost::asio::awaitable<infra::Expected<qnspec::objstart::ObjStartRsp, restsdk::error::Error>> post_object_start(
    const restsdk::api::QnApi& api, const qnspec::session::Session& session, const qnspec::objstart::ObjStartReq& req) {
  namespace generic = restsdk::restclient::generic;
  const auto& rc = api.client();
  auto client = rc.select_client();
  std::string url = qnspec::endpoints::data_url(rc.base_url(), qnspec::endpoints::DataCall::ObjectStart);
  const generic::RequestHeaderOptions opts{true, rc.codec(), generic::TokenKind::Access};
  auto op = generic::post<qnspec::objstart::ObjStartRsp>(*client, std::move(url), session, opts, req);
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> worker_newfile(Sender<StartFeed> main, Receiver<StartFeed> rx) {
  VLOG_DEBUG(kTarget).field("op", "worker_newfile").field("status", "start");
  while (auto it = co_await rx.recv()) {
    if (std::holds_alternative<StartFeed::Done>(it->v)) {
      // The pipeline's shutdown: ending here drops this copy of the main sender, so the
      // main worker can end although handles still hold the pipeline.
      VLOG_DEBUG(kTarget).field("op", "worker_newfile").field("status", "done");
      break;
    }
    auto* nf = std::get_if<StartFeed::NewFile>(&it->v);
    if (!nf) continue;
    auto file = nf->file;
    auto r = co_await main.send(std::move(*it));
    if (!r) {
      file->set_error(send_error(
          "Unable to write to StartFeed channel from Object Start Stage of backup. Setting file error. Send Error "
          "Reason:"));
    }
  }
  VLOG_INFO(kTarget).field("op", "worker_newfile").field("status", "close");
}

boost::asio::awaitable<void> handle_batch(std::shared_ptr<context::Context> ctx, Sender<batch::Batch> batch_tx,
                                          Sender<batch::hc::HCCommitList> hc_tx,
                                          Sender<batch::commit::CommitFeed> commit_tx, batch::Batch b,
                                          uint64_t parent_weight, [[maybe_unused]] Guard guard) {
  const BatchFacts facts(b);
  auto got = co_await ObjStartStage::object_start(ctx, b, parent_weight);
  if (!got) {
    const Error& e = got.error();
    {
      infra::logger::Event ev(infra::logger::Level::Error, kTarget);
      ev.message("Setting batch error for Object Start batch. Setting batch error.Error: " + e.debug());
      facts.put(ev);
    }
    ctx->update_stat(observe::SyncerStat::simple(Kind::failed_blocks_on_quennar, facts.chunks));
    batch::Batch::set_error(std::move(b), e);
    co_return;
  }
  {
    infra::logger::Event ev(infra::logger::Level::Debug, kTarget);
    ev.message("Sending batch to next stage.");
    facts.put(ev);
  }
  if (auto r = co_await batch_tx.send(std::move(b)); !r) {
    auto e = send_error("Unable to write to batch channel from Object Start Stage of backup. Send Error Reason:");
    {
      infra::logger::Event ev(infra::logger::Level::Error, kTarget);
      ev.message("Error in sending Object Start batch to next stage. Setting batch error. Send Error Reason: " +
                 e.debug());
      facts.put(ev);
    }
    batch::Batch::set_error(std::move(r.error().value), e);
  }

  auto hc_items = std::move(got->hc_items);
  if (auto r = co_await hc_tx.send(std::move(hc_items)); !r) {
    auto e = send_error("Unable to write to HCCommitItem channel from Object Start Stage of backup. Send Error Reason:");
    for (auto& item : r.error().value) {
      VLOG_ERROR(kTarget)
          .message("Error in sending HC Commit item to HC Commit stage. Setting file error. Send Error Reason: " +
                   e.debug())
          .field("bid", facts.bid)
          .field("file_id", item.file->file_id());
      item.file->set_error(e);
    }
  }

  for (auto& cf : got->commits) {
    auto file = cf.file;
    batch::commit::CommitFeed item{batch::commit::CommitFeed::CommitFileItem{std::move(cf)}};
    auto r = co_await commit_tx.send(std::move(item));
    if (r) continue;
    auto e = send_error("Unable to write to CommitFeed channel from Object Start Stage of backup. Send Error Reason:");
    VLOG_ERROR(kTarget)
        .message("Error in sending Commit item to Commit stage. Setting file error. Send Error Reason: " + e.debug())
        .field("bid", facts.bid)
        .field("file_id", file->file_id());
    // The blob's waiter hears the error rather than a closed reply.
    auto& back = std::get<batch::commit::CommitFeed::CommitFileItem>(r.error().value.v).file;
    batch::pathinfo::answer_error(back.op, e);
    file->set_error(e);
  }

  for (auto& entry : got->components) {
    auto container = entry.container;
    auto id = entry.component.component_id;
    batch::commit::CommitFeed item{batch::commit::CommitFeed::ComponentCommit{std::move(entry)}};
    auto r = co_await commit_tx.send(std::move(item));
    if (r) continue;
    auto e = send_error("Unable to write ComponentCommit to CommitFeed channel from Object Start Stage. Send Error Reason:");
    VLOG_ERROR(kTarget)
        .message("Error sending deduplicated component to Commit stage. Send Error Reason: " + e.debug())
        .field("bid", facts.bid)
        .field("container_id", container->file()->file_id())
        .field("component_id", id);
    auto& back = std::get<batch::commit::CommitFeed::ComponentCommit>(r.error().value.v).entry;
    if (back.component.reply) pipeline::Pipeline::propogate_error(std::move(*back.component.reply), e);
    container->set_error(e);
  }
}

boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx, Receiver<StartFeed> rx,
                                    Sender<batch::Batch> batch_tx, Sender<batch::hc::HCCommitList> hc_tx,
                                    Sender<batch::commit::CommitFeed> commit_tx, Guard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  auto bounds = ctx->get_batching_boundries();
  if (!bounds) {
    VLOG_ERROR(kTarget).message("Error while starting worker thread. Error Reason: " + bounds.error().debug());
    co_return;
  }
  syncer::batch::RecvBatcher<StartFeed> batcher("objstart", std::move(rx), bounds->max_objstart_batch,
                                                bounds->max_objstart_wait);
  for (;;) {
    auto gathering = co_await batcher.next_batch();
    if (!gathering) break;
    if (gathering->items.empty()) continue;
    auto batches = ObjStartStage::create_batch(std::move(gathering->items), gathering->elapsed_ms);
    for (auto& b : batches) {
      const BatchFacts facts(b);
      if (auto fatal = ctx->fatal_err()) {
        infra::logger::Event ev(infra::logger::Level::Error, kTarget);
        ev.message("Encountered fatal error in context. Setting batch error. Error Reason: " + fatal->debug());
        facts.put(ev);
        batch::Batch::set_error(std::move(b), *fatal);
        continue;
      }
      {
        infra::logger::Event ev(infra::logger::Level::Debug, kTarget);
        ev.message("Begin handle request.");
        facts.put(ev);
      }
      ctx->update_stat(observe::SyncerStat::simple(Kind::stage_obj_start_in_count, 1));
      ctx->update_stat(observe::SyncerStat::simple(Kind::obj_start_chunk_count, facts.chunks));
      (void)ctx->runtime().spawn(
          handle_batch(ctx, batch_tx, hc_tx, commit_tx, std::move(b), gathering->weight, guard));
    }
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
}

}  // namespace

ObjStartStage::Inputs ObjStartStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                           Sender<batch::Batch> batch_tx, Sender<batch::hc::HCCommitList> hc_tx,
                                           Sender<batch::commit::CommitFeed> commit_tx) {
  auto [mtx, mrx] = infra::sync::mpsc::channel<StartFeed>(kQueueCapacity);
  auto [ntx, nrx] = infra::sync::mpsc::channel<StartFeed>(kQueueCapacity);
  // Per-batch tasks share the guard, so the stage counts as running until the last ends.
  auto g = std::make_shared<waitg::waitgroup::WaitGuard>(std::move(guard));
  (void)ctx->runtime().spawn(worker_newfile(mtx, std::move(nrx)));
  (void)ctx->runtime().spawn(
      worker(ctx, std::move(mrx), std::move(batch_tx), std::move(hc_tx), std::move(commit_tx), std::move(g)));
  return Inputs{std::move(mtx), std::move(ntx)};
}

infra::Expected<infra::Unit, Error> ObjStartStage::start_stage(pipeline::StageStart a) {
  auto& w = a.wiring;
  if (!w.comp || !w.hc_commit || !w.commit)
    return infra::unexpected(Error::unknown("ObjStartStage needs the compression, hash-cache commit and commit queues"));
  auto in = start(a.ctx, std::move(a.guard), *w.comp, *w.hc_commit, *w.commit);
  w.obj_start = std::move(in.main);
  w.new_file = std::move(in.new_file);
  return infra::Unit{};
}

std::vector<batch::Batch> ObjStartStage::create_batch(std::vector<StartFeed> items, uint64_t batch_time) {
  auto normal = batch::Batch::new_(batch_time);
  auto cloud = batch::Batch::new_cloud_only(batch_time);
  for (auto& it : items) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, StartFeed::ChunkGroup>) {
            for (auto& c : v.chunks) {
              if (c.cloud_only) cloud.add_chunk(std::move(c));
              else normal.add_chunk(std::move(c));
            }
          } else if constexpr (std::is_same_v<T, StartFeed::NewFile>) {
            if (v.reply) normal.add_newfile(std::move(v.file), std::move(*v.reply));
          } else if constexpr (std::is_same_v<T, StartFeed::Blob>) {
            if (v.reply) normal.add_blob(std::move(v.file), std::move(v.chunk), std::move(v.stat), std::move(*v.reply));
          } else if constexpr (std::is_same_v<T, StartFeed::Component>) {
            normal.add_component(std::move(v.comp), std::move(v.reply));
          } else if constexpr (std::is_same_v<T, StartFeed::LargeAttr>) {
            normal.add_large_attr(std::move(v.attr));
          }
        },
        it.v);
  }
  std::vector<batch::Batch> out;
  if (normal.state == batch::BatchState::StartPending) out.push_back(std::move(normal));
  if (cloud.state == batch::BatchState::StartPending) out.push_back(std::move(cloud));
  return out;
}

infra::Expected<bool, Error> ObjStartStage::cache_sync_flag(const context::Context& ctx, bool cloud_only) {
  const bool configured = ctx.kw_configured();
  if (!configured) return false;
  const bool disconnected = ctx.kw_disconnected();
  if (!disconnected) return true;
  if (cloud_only || ctx.kw_fall_back_to_cloud()) return false;
  Error e = ctx.kw_disconnected_error().value_or(Error::new_(error::ErrorKind(error::ErrorKind::Tag::QuillmereUnavailable)));
  e.set_abort_hint();
  return infra::unexpected(std::move(e));
}

boost::asio::awaitable<infra::Expected<batch::ProbeResult, Error>> ObjStartStage::object_start(
    std::shared_ptr<context::Context> ctx, batch::Batch& b, uint64_t parent_weight) {
  auto flag = cache_sync_flag(*ctx, b.cloud_only);
  if (!flag) {
    VLOG_ERROR(kTarget)
        .message("KW disconnected and fall back to cloud is not allowed. Setting abort-hint. error=" +
                 flag.error().debug())
        .field("bid", b.bid);
    co_return infra::unexpected(std::move(flag).error());
  }
  auto req = b.object_start_req(*flag);
  if (!req) co_return infra::unexpected(std::move(req).error());

  VLOG_INFO(kTarget)
      .message("Starting REST call.")
      .field("bid", b.bid)
      .field("batch_time", b.batch_time)
      .field("batch_weightage", b.weight)
      .field("parent_batch_weightage", parent_weight)
      .field("path_count", b.paths.size())
      .field("filestart_count", b.new_files_added)
      .field("chunk_count", b.chunk_count())
      .field("block_chunk_count", b.chunks_added)
      .field("blob_chunk_count", b.blobs_added)
      .field("attr_count", b.attr_count())
      .field("large_attr_count", b.large_attrs_added)
      .field("component_count", b.component_count())
      .field("component_chunk_count", b.components_added)
      .field("cache_sync", *flag)
      .field("cloud_only", b.cloud_only);

  if (auto* sub = dynamic_cast<ObjStartSubstitute*>(&ctx->session().api())) {
    const qnspec::objstart::ObjStartReq& body = *req;
    auto op = sub->object_start(body);
    auto rsp = co_await std::move(op);
    if (!rsp) co_return infra::unexpected(std::move(rsp).error());
    co_return b.map_probe_rsp(*ctx, std::move(*rsp));
  }
  const std::string label(qnspec::endpoints::labels::kObjectStart);
  auto policy = co_await ctx->get_qn_retry_info_with_api(label);
  if (!policy) co_return infra::unexpected(std::move(policy).error());
  auto api = context::rest_qn_api(ctx->session().api());
  if (!api) co_return infra::unexpected(std::move(api).error());
  context::ServiceSide side{**api};
  const restsdk::api::QnApi* rest = *api;
  context::Context* raw = ctx.get();
  const qnspec::objstart::ObjStartReq& body = *req;
  auto op = retry::run<qnspec::objstart::ObjStartRsp>(
      ctx, label, retry::CallFamily::Service, *policy, side, [raw] { return raw->fatal_err(); },
      [rest, &body](const retry::Attempt& a) { return post_object_start(*rest, *a.session, body); }, b.bid);
  auto rsp = co_await std::move(op);
  if (!rsp) {
    Error e = std::move(rsp).error();
    retry::abort_on_api_error(ctx, e);
    co_return infra::unexpected(std::move(e));
  }
  co_return b.map_probe_rsp(*ctx, std::move(*rsp));
}

}  // namespace syncer::bkp::pipe::objstart
