#include "syncer/context/session.h"

#include <mutex>

#include "infra/logger.h"
#include "syncer/observe.h"

namespace syncer::context {

using error::Error;
using Tag = error::ErrorKind::Tag;

ActiveSession::ActiveSession(std::shared_ptr<QnApi> api, std::shared_ptr<DataApi> s3_api,
                             std::shared_ptr<DataApi> kw_api, qnspec::session::Session record, std::string tenant_id,
                             infra::RateLimiter limiter)
    : api_(std::move(api)),
      s3_api_(std::move(s3_api)),
      kw_api_(std::move(kw_api)),
      tenant_id_(std::move(tenant_id)),
      session_id_copy_(record.session_id),
      limiter_(std::move(limiter)),
      record_(std::move(record)) {}

boost::asio::awaitable<qnspec::session::Session> ActiveSession::session() const {
  auto g = co_await record_.read();
  co_return *g;
}

boost::asio::awaitable<void> ActiveSession::set_access_token(qnspec::SecretString token) {
  auto g = co_await record_.write();
  g->access_token = std::move(token);
}

boost::asio::awaitable<void> ActiveSession::set_refresh_token(qnspec::SecretString token) {
  auto g = co_await record_.write();
  g->refresh_token = std::move(token);
}

void ActiveSession::set_session_ended() {
  (void)fatal_error_.set(Error(error::ErrorKind(Tag::SessionAlreadyEnded, "Session has been marked ended")));
  wake_sleepers();
  notify_fatal();
}

void ActiveSession::wake_sleepers() const {
  infra::sync::detail::ReadyList ready;
  {
    std::lock_guard lk(end_wake_->mu);
    infra::sync::detail::WaitCore::wake_all(end_wake_->sleepers, ready);
  }
  infra::sync::detail::post_all(ready);
}

void ActiveSession::notify_fatal() const {
  infra::sync::detail::ReadyList ready;
  {
    std::lock_guard lk(end_wake_->mu);
    infra::sync::detail::WaitCore::wake_all(end_wake_->fatal_waiters, ready);
  }
  infra::sync::detail::post_all(ready);
}

boost::asio::awaitable<void> ActiveSession::wait_for_fatal(std::function<bool()> recorded) const {
  auto core = end_wake_;
  for (;;) {
    bool held = false;
    co_await infra::sync::detail::wait(core, &core->fatal_waiters, std::make_shared<infra::sync::detail::Node>(),
                                       [&] { return held = recorded(); });
    if (held || recorded()) co_return;
  }
}

void ActiveSession::set_session_error(Error e) {
  VLOG_ERROR("syncer::context").field("op", "set_session_error").field("error", e.debug());
  e.set_abort_hint();
  (void)fatal_error_.set(std::move(e));
  wake_sleepers();
  notify_fatal();
}

std::shared_ptr<observe::Observer> ActiveSession::observer() const {
  if (auto* o = observer_.get()) return *o;
  return nullptr;
}

}  // namespace syncer::context
