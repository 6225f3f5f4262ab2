// The server session's start and token refresh loop, and the operation's start, sync
// configuration fetch and end.

#include <limits>
#include <mutex>

#include "infra/clock.h"
#include "infra/logger.h"
#include "infra/sync/wait_core.h"
#include "qnspec/endpoints.h"
#include "qnspec/sync_config.h"
#include "syncer/bkp/params.h"
#include "syncer/context/context.h"
#include "syncer/context/context_impl.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/retry_loop.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/expunge/expunge.h"
#include "syncer/observe.h"
#include "syncer/rd/params.h"

namespace syncer::context {

using error::Error;
using infra::Expected;
using infra::Unit;
using Tag = error::ErrorKind::Tag;
namespace labels = qnspec::endpoints::labels;

namespace {
constexpr const char* kTarget = "syncer::context::session";
constexpr std::string_view kIgnorableEndCode = "QuennarControl-1010";

// One event of the refresh loop; written when it goes out of scope.
struct LoopEvent {
  infra::logger::Event ev;
  LoopEvent(infra::logger::Level l, const char* status) : ev(l, kTarget) {
    ev.field("op", "refresh_token_loop").field("status", status);
  }
  template <class V>
  LoopEvent& field(const char* k, V&& v) {
    ev.field(k, std::forward<V>(v));
    return *this;
  }
};
}  // namespace

// ---- sleeping until the session ends

boost::asio::awaitable<bool> ActiveSession::sleep_unless_ended(uint64_t seconds) const {
  const auto now = infra::clock::now();
  const auto left = infra::clock::TimePoint::max() - now;
  const uint64_t left_s = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
  const auto at = seconds >= left_s ? infra::clock::TimePoint::max()
                                    : now + std::chrono::seconds(static_cast<int64_t>(seconds));
  auto core = end_wake_;
  co_await infra::sync::detail::wait(core, &core->sleepers, std::make_shared<infra::sync::detail::Node>(),
                                     [&] { return fatal_error_.has_value() || infra::clock::now() >= at; }, at);
  co_return !fatal_error_.has_value();
}

// ---- the session refresh call

namespace {

boost::asio::awaitable<Expected<qnspec::session::RefreshTokenRsp, Error>> refresh_call(std::shared_ptr<Context> ctx) {
  const std::string label(labels::kRefreshToken);
  auto policy = co_await ctx->get_qn_retry_info_with_api(label);
  if (!policy) co_return infra::unexpected(std::move(policy).error());
  auto api = rest_qn_api(ctx->session().api());
  if (!api) co_return infra::unexpected(std::move(api).error());
  std::shared_ptr<ActiveSession> s = ctx->session_ref();
  const qnspec::session::RefreshTokenReq req{s->tenant_id()};
  ServiceSide side{**api};
  const restsdk::api::QnApi* rest = *api;
  auto op = retry::run<qnspec::session::RefreshTokenRsp>(
      ctx, label, retry::CallFamily::Service, *policy, side, [s] { return s->fatal_err(); },
      [rest, &req](const retry::Attempt& a) { return rest->refresh_token(*a.session, req); });
  auto r = co_await std::move(op);
  co_return r;
}

}  // namespace

boost::asio::awaitable<Expected<Unit, Error>> ActiveSession::start(std::shared_ptr<Context> ctx) {
  ActiveSession& self = ctx->session();
  auto started = co_await self.started_.write();
  if (*started) {
    if (const Error* e = self.start_error_.get()) co_return infra::unexpected(*e);
    co_return Unit{};
  }
  *started = true;

  self.set_observer(observe::spawn_observer(ctx->runtime()));

  const qnspec::session::Session record = co_await self.session();
  if (record.token_type != qnspec::session::TokenType::Access) {
    VLOG_INFO(kTarget).field("op", "start_sessionless").field("msg", "Platform token detected, skipping refresh loop");
    co_return Unit{};
  }
  VLOG_INFO(kTarget).message("Setting access_token").field("op", "start_session");

  auto rsp = co_await refresh_call(ctx);
  if (!rsp) {
    Error e = std::move(rsp).error();
    retry::abort_on_api_error(ctx, e);
    (void)self.start_error_.set(e);
    co_return infra::unexpected(std::move(e));
  }
  co_await self.set_access_token(std::move(rsp->access_token));
  if (!rsp->refresh_token.expose().empty()) {
    VLOG_INFO(kTarget).message("Received new refresh_token").field("op", "start_session");
    co_await self.set_refresh_token(std::move(rsp->refresh_token));
  }
  ctx->runtime().spawn(refresh_token_loop(ctx));
  co_return Unit{};
}

boost::asio::awaitable<void> ActiveSession::refresh_token_loop(std::shared_ptr<Context> ctx) {
  using infra::logger::Level;
  auto ev = [](Level l, const char* status) { return LoopEvent{l, status}; };
  std::shared_ptr<ActiveSession> s = ctx->session_ref();
  if (infra::logger::enabled(Level::Info, kTarget)) ev(Level::Info, "spawned");
  for (;;) {
    if (s->session_ended()) {
      if (infra::logger::enabled(Level::Info, kTarget)) ev(Level::Info, "exit");
      co_return;
    }
    if (infra::logger::enabled(Level::Info, kTarget)) ev(Level::Info, "start");
    auto rsp = co_await refresh_call(ctx);
    if (!rsp) {
      Error e = std::move(rsp).error();
      retry::abort_on_api_error(ctx, e);
      if (infra::logger::enabled(Level::Error, kTarget)) ev(Level::Error, "failed").field("error", e.debug());
      s->set_session_error(std::move(e));
      co_return;
    }
    if (infra::logger::enabled(Level::Info, kTarget))
      ev(Level::Info, "success").field("expiry", rsp->expires_at).field("refresh_after", rsp->refresh_after);
    co_await s->set_access_token(std::move(rsp->access_token));
    if (!rsp->refresh_token.expose().empty()) {
      if (infra::logger::enabled(Level::Info, kTarget)) ev(Level::Info, "refresh-token");
      co_await s->set_refresh_token(std::move(rsp->refresh_token));
    }
    const uint64_t interval = rsp->refresh_after >= 2 ? static_cast<uint64_t>(rsp->refresh_after) : 1;
    if (infra::logger::enabled(Level::Debug, kTarget)) ev(Level::Debug, "sleep").field("interval", interval);
    const bool slept = co_await s->sleep_unless_ended(interval);
    (void)slept;  // the round start sees an ended session and logs the exit
  }
}

// ---- the operation's start and end

boost::asio::awaitable<Expected<Unit, Error>> Context::start(std::shared_ptr<Context> ctx) {
  if (auto e = ctx->fatal_err()) co_return infra::unexpected(std::move(*e));
  auto started = co_await ActiveSession::start(ctx);
  if (!started) co_return infra::unexpected(std::move(started).error());
  {
    std::lock_guard lk(ctx->impl_->tasks_mu);
    if (!ctx->impl_->tasks_started) {
      if (ctx->params().kind() == TaskParams::Kind::Backup) ctx->runtime().spawn(abort_on_window_expiry(ctx));
      ctx->runtime().spawn(stats_loop(ctx));
      ctx->impl_->tasks_started = true;
    }
  }
  auto cfg = co_await init_sync_config(ctx);
  co_return cfg;
}

boost::asio::awaitable<Expected<Unit, Error>> Context::init_sync_config(std::shared_ptr<Context> ctx) {
  const qnspec::session::Session record = co_await ctx->session().session();
  qnspec::cset::GetSyncConfigRsp cfg;
  if (record.token_type == qnspec::session::TokenType::Platform) {
    VLOG_INFO(kTarget)
        .field("op", "init_sync_config")
        .field("token_type", "platform")
        .field("msg", "Using default sync_config for platform token");
    cfg = qnspec::cset::GetSyncConfigRsp::default_config();
  } else {
    auto w = ctx->get_workload_type();
    if (!w) co_return infra::unexpected(std::move(w).error());
    uint32_t storage_id = 0, cset_id = 0;
    const TaskParams& p = ctx->params();
    if (const auto* b = std::get_if<bkp::BackupParams>(&p.v)) storage_id = b->storage_id, cset_id = b->cset_id;
    else if (const auto* r = std::get_if<rd::ReadParams>(&p.v)) storage_id = r->sid, cset_id = r->cid;
    else if (const auto* x = std::get_if<expunge::ExpungeParams>(&p.v)) storage_id = x->storage_id, cset_id = x->cset_id;
    VLOG_INFO(kTarget)
        .field("op", "init_sync_config")
        .field("token_type", "access")
        .field("msg", "Fetching sync_config from API");
    const std::string label(labels::kGetSyncConfig);
    auto policy = co_await ctx->get_qn_retry_info_with_api(label);
    if (!policy) co_return infra::unexpected(std::move(policy).error());
    auto api = rest_qn_api(ctx->session().api());
    if (!api) co_return infra::unexpected(std::move(api).error());
    const qnspec::cset::GetSyncConfigReq req{std::string(to_string(*w))};
    ServiceSide side{**api};
    const restsdk::api::QnApi* rest = *api;
    Context* raw = ctx.get();
    auto op = retry::run<qnspec::cset::GetSyncConfigRsp>(
        ctx, label, retry::CallFamily::Service, *policy, side, [raw] { return raw->fatal_err(); },
        [rest, &req, storage_id, cset_id](const retry::Attempt& a) {
          return context::get_sync_config(*rest, *a.session, storage_id, cset_id, req);
        });
    auto got = co_await std::move(op);
    if (!got) {
      Error e = std::move(got).error();
      retry::abort_on_api_error(ctx, e);
      co_return infra::unexpected(std::move(e));
    }
    cfg = std::move(*got);
  }
  VLOG_INFO(kTarget).field("op", "init_sync_config").field("sync_config", cfg.debug());
  co_return ctx->set_sync_config(std::move(cfg));
}

boost::asio::awaitable<Expected<Unit, Error>> Context::end(std::shared_ptr<Context> ctx, int8_t state) {
  const TaskParams& p = ctx->params();
  uint8_t type = 0;
  uint32_t storage_id = 0, cset_id = 0;
  if (const auto* b = std::get_if<bkp::BackupParams>(&p.v)) type = 1, storage_id = b->storage_id, cset_id = b->cset_id;
  else if (const auto* r = std::get_if<rd::ReadParams>(&p.v)) type = 2, storage_id = r->sid, cset_id = r->cid;
  else if (const auto* x = std::get_if<expunge::ExpungeParams>(&p.v))
    type = 3, storage_id = x->storage_id, cset_id = x->cset_id;
  else co_return Unit{};

  const std::string label(labels::kEndSession);
  auto policy = co_await ctx->get_qn_retry_info_with_api(label);
  if (!policy) co_return infra::unexpected(std::move(policy).error());
  auto api = rest_qn_api(ctx->session().api());
  if (!api) co_return infra::unexpected(std::move(api).error());
  const qnspec::session::EndSessionReq req{state};
  ServiceSide side{**api};
  const restsdk::api::QnApi* rest = *api;
  std::shared_ptr<ActiveSession> s = ctx->session_ref();
  auto op = retry::run<qnspec::session::EndSessionRsp>(
      ctx, label, retry::CallFamily::Service, *policy, side, [s] { return s->fatal_err(); },
      [rest, &req, type, storage_id, cset_id](const retry::Attempt& a) {
        return end_session(*rest, *a.session, type, storage_id, cset_id, req);
      });
  auto r = co_await std::move(op);
  if (r) co_return Unit{};
  Error e = std::move(r).error();
  retry::abort_on_api_error(ctx, e);
  if (e.tag() == Tag::SessionAlreadyEnded && e.kind().text_value().find(kIgnorableEndCode) != std::string::npos) {
    VLOG_INFO(kTarget).message("Ignorable error in end_session").field("op", "end_session");
    co_return Unit{};
  }
  co_return infra::unexpected(std::move(e));
}

boost::asio::awaitable<qnspec::SecretString> Context::get_access_token() const {
  const qnspec::session::Session record = co_await impl_->session->session();
  co_return record.access_token;
}

}  // namespace syncer::context
