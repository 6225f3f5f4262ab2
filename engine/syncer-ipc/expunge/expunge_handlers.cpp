// Handlers of the expunge commands: open an expunge session (started context, the change
// set's hash-cache manager, the pipeline), expunge one path, and end the session once every
// request has been answered. The removal itself is the expunge pipeline's.

#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "arg_objects.h"
#include "handlers.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/context/clients.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/expunge/expunge.h"

namespace syncer_ipc {

namespace {
using syncer::error::Error;
using syncer::expunge::expunge::Expunge;
constexpr std::string_view kTarget = "syncer::expunge::expunge";
}  // namespace

boost::asio::awaitable<HandlerResult> handle(cmd::NewExpunge c) {
  if (!c.runtime || !c.expunge_params || !c.hctype)
    co_return infra::unexpected(Error::unknown("NewExpunge without parameters"));
  infra::runtime::SpannedRuntime rt = *c.runtime;
  auto factory = syncer::context::default_client_factory();
  if (!factory) factory = std::make_shared<syncer::context::RestClientFactory>();
  auto built = syncer::context::ContextBuilder::new_(syncer::context::TaskParams{c.expunge_params->v.clone()})
                   .with_runtime(rt)
                   .with_client_factory(std::move(factory))
                   .build();
  if (!built) co_return infra::unexpected(std::move(built).error());
  std::shared_ptr<syncer::context::Context> ctx = std::move(*built);
  VLOG_INFO(kTarget).message(std::string("OpenSSL version: ") + OpenSSL_version(OPENSSL_VERSION));

  // Past the start the session's background tasks run: a later failure lets them end with
  // the session mark, and the context goes with the last share.
  auto start = syncer::context::Context::start(ctx);
  auto started = co_await std::move(start);
  if (!started) {
    ctx->session().set_session_ended();
    co_return infra::unexpected(std::move(started).error());
  }
  auto params = ctx->expunge_params();
  if (!params) {
    ctx->session().set_session_ended();
    co_return infra::unexpected(std::move(params).error());
  }
  auto hcm = syncer::bkp::hcutils::create_hc_manager(ctx->runtime(), c.hctype->v, (*params)->cset_id, *ctx);
  if (!hcm) {
    ctx->session().set_session_ended();
    co_return infra::unexpected(hcm.error().to_syncer());
  }
  auto exp = Expunge::with_context(ctx, std::move(*hcm));
  VLOG_INFO(kTarget).message("Session Started").field("expunge_op", "start");
  co_return IpcCmdRsp{rsp::NewExpunge{std::move(exp)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::Expunge c) {
  if (!c.exp) co_return infra::unexpected(not_available(cmd::Expunge::kName));
  auto exp = std::move(c.exp);
  // A path that is not UTF-8 is answered by the pipeline's submit at once and never joins a
  // batch, so it cannot fail the paths it would have travelled with.
  auto op = exp->expunge(std::move(c.snap_id), std::move(c.path.bytes));
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::Expunge{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::EndExpungeSession c) {
  if (!c.exp) co_return infra::unexpected(not_available(cmd::EndExpungeSession::kName));
  auto exp = std::move(c.exp);
  auto op = exp->end(c.state);
  auto r = co_await std::move(op);
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{rsp::EndExpungeSession{}};
}

}  // namespace syncer_ipc
