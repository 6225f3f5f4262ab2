#include "syncer/expunge/expungepipeline.h"

#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "qnspec/expunge.h"
#include "qnspec/text_forms.h"
#include "syncer/context/context.h"
#include "syncer/expunge/expungebatch.h"
#include "syncer/expunge/expungecommit.h"

namespace syncer::expunge::expungepipeline {

namespace {
constexpr std::string_view kTarget = "syncer::expunge::expungepipeline";
using error::Error;
using error::ErrorKind;
using expungestart::ExpungeStartFeed;
}  // namespace

std::shared_ptr<ExpungePipeline> ExpungePipeline::new_(std::shared_ptr<context::Context> ctx,
                                                       std::shared_ptr<hc::HCManager> hcm) {
  waitg::waitgroup::WaitGroup stages;
  VLOG_INFO(kTarget).message("Starting expunge pipeline.");
  auto [tx, rx] = infra::sync::mpsc::channel<ExpungeStartFeed>(expungestart::kQueueCapacity);
  auto commit_rx = expungestart::ExpungeStartStage::start(ctx, stages.add_work(), std::move(rx), std::move(hcm));
  expungecommit::ExpungeCommitStage::start(ctx, stages.add_work(), std::move(commit_rx));
  return std::make_shared<ExpungePipeline>(std::move(tx), std::move(stages));
}

boost::asio::awaitable<void> ExpungePipeline::submit(std::string path, std::string snapshot_id,
                                                     expunge::ExpungeContext reply) {
  {
    infra::logger::Event ev(infra::logger::Level::Debug, kTarget);
    ev.field("pipe_op", "submit").field("req", "expunge_start");
    expungebatch::put_path(ev, path).field("snapshot_id", snapshot_id);
  }
  // Such a path cannot be written into a request body; alone here, it fails nobody else.
  if (!qnspec::text::is_utf8(path)) {
    Error e(ErrorKind(ErrorKind::Tag::UnexpectedInput, std::string(qnspec::expunge::kInvalidPathText)));
    expunge::ExpungeContext::send_result_back(std::move(reply), path, snapshot_id, infra::unexpected(std::move(e)));
    co_return;
  }
  ExpungeStartFeed feed{ExpungeStartFeed::Request{{std::move(path), std::move(snapshot_id)}, std::move(reply)}};
  auto op = tx_.send(std::move(feed));
  auto sent = co_await std::move(op);
  if (sent) co_return;
  auto& back = std::get<ExpungeStartFeed::Request>(sent.error().value.v);
  expunge::ExpungeContext::send_result_back(
      std::move(back.ctx), back.req.path, back.req.snapshot_id,
      infra::unexpected(Error::channel_send(
          "Unable to send expunge start feed to expunge start stage in ExpungePipeline. Send Error Reason:channel "
          "closed")));
}

boost::asio::awaitable<void> ExpungePipeline::shutdown() {
  VLOG_INFO(kTarget).message("Shutting down ExpungePipeline.");
  auto op = tx_.send(ExpungeStartFeed{ExpungeStartFeed::Shutdown{}});
  auto sent = co_await std::move(op);
  if (!sent) {
    VLOG_ERROR(kTarget).message("Unable to send shutdown to expunge pipeline: " +
                                infra::debugfmt::quoted("channel closed"));
  }
  auto stages = stages_;
  auto wait = stages.wait();
  co_await std::move(wait);
  VLOG_INFO(kTarget).message("Done shutting down ExpungePipeline.");
  VLOG_INFO(kTarget).message("ok").field("pipe_op", "expunge shutdown");
}

}  // namespace syncer::expunge::expungepipeline
