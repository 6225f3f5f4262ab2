#include "syncer/expunge/expunge.h"

#include <utility>

#include "hc/hc.h"
#include "infra/logger.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/expunge/expungebatch.h"
#include "syncer/expunge/expungepipeline.h"
#include "syncer/stats.h"

namespace syncer::expunge::expunge {

namespace {
constexpr std::string_view kTarget = "syncer::expunge::expunge";
constexpr std::string_view kIpcTarget = "syncer_ipc::expunge";
using error::Error;
}  // namespace

void ExpungeContext::send_result_back(ExpungeContext ctx, const std::string& path, const std::string& snapshot_id,
                                      ExpungeResult result) {
  auto sent = ctx.tx_.send(std::move(result));
  if (!sent) {
    const ExpungeResult& lost = sent.error();
    infra::logger::Event ev(infra::logger::Level::Error, kTarget);
    if (lost) ev.message("Unable to send success on OneShot channel: Send error: Ok(())");
    else ev.message("Unable to send error on OneShot channel: Send error: Err(" + lost.error().debug() + ")");
    expungebatch::put_path(ev, path).field("snapshot_id", snapshot_id);
  }
  ctx.guard_.reset();
}

std::shared_ptr<Expunge> Expunge::with_context(std::shared_ptr<context::Context> ctx,
                                               std::shared_ptr<hc::HCManager> hcm) {
  auto pipeline = expungepipeline::ExpungePipeline::new_(ctx, std::move(hcm));
  return std::make_shared<Expunge>(std::move(ctx), std::move(pipeline));
}

Error Expunge::report_error(Error e) { return ctx_->report_error(std::move(e)); }

boost::asio::awaitable<ExpungeResult> Expunge::expunge(std::string snapshot_id, std::string path) {
  {
    infra::logger::Event ev(infra::logger::Level::Debug, kIpcTarget);
    ev.message("Request start").field("expunge_op", "expunge op");
    expungebatch::put_path(ev, path).field("snapshot_id", snapshot_id);
  }
  ctx_->update_stat(observe::SyncerStat::simple(observe::SyncerStat::Kind::expunge_path_count, 1));
  auto [tx, rx] = infra::sync::oneshot::channel<ExpungeResult>();
  ExpungeContext reply(requests_.add_work(), std::move(tx));
  // The pipeline answers through `reply`; the log lines need the texts afterwards.
  auto pipeline = pipeline_;
  auto submit = pipeline->submit(path, snapshot_id, std::move(reply));
  co_await std::move(submit);
  auto recv = rx.recv();
  auto got = co_await std::move(recv);
  {
    infra::logger::Event ev(infra::logger::Level::Debug, kIpcTarget);
    ev.message("Request end").field("expunge_op", "expunge op");
    expungebatch::put_path(ev, path).field("snapshot_id", snapshot_id);
  }
  if (!got) co_return infra::unexpected(Error::reply_dropped());
  co_return std::move(*got);
}

boost::asio::awaitable<ExpungeResult> Expunge::end(int8_t state) {
  VLOG_INFO(kIpcTarget).message("Requested session end").field("expunge_op", "end").field("state", int64_t{state});
  VLOG_INFO(kIpcTarget).message("Waiting for pending expunge requests...").field("expunge_op", "end");
  auto requests = requests_;
  auto wait = requests.wait();
  co_await std::move(wait);
  VLOG_INFO(kIpcTarget).message("Pending expunge requests done.").field("expunge_op", "end");
  auto pipeline = pipeline_;
  auto stop = pipeline->shutdown();
  co_await std::move(stop);
  auto ending = context::Context::end(ctx_, state);
  auto ended = co_await std::move(ending);
  ctx_->session().set_session_ended();
  auto stats = context::Context::log_stats(ctx_, "expunge_end");
  co_await std::move(stats);
  co_return ended;
}

}  // namespace syncer::expunge::expunge
