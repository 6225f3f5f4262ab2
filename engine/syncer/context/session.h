#pragma once
// The server session of one operation: its three service clients, the session record
// with its tokens, the shared bandwidth limiter, the pause flag and three set-once
// cells (the error that ended or broke the session, the observer, the error that
// disconnected the cache server). Readers copy the record under a short read lock;
// no reader ever waits across a request or a refresh.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/rate_limiter.h"
#include "infra/sync/once_cell.h"
#include "infra/sync/rwlock.h"
#include "infra/sync/wait_core.h"
#include "qnspec/session.h"
#include "syncer/context/clients.h"
#include "syncer/error.h"
#include "syncer/pause_util.h"

namespace syncer::observe {
class Observer;
}

namespace syncer::context {

class Context;

class ActiveSession {
 public:
  ActiveSession(std::shared_ptr<QnApi> api, std::shared_ptr<DataApi> s3_api, std::shared_ptr<DataApi> kw_api,
                qnspec::session::Session record, std::string tenant_id, infra::RateLimiter limiter);
  ActiveSession(const ActiveSession&) = delete;
  ActiveSession& operator=(const ActiveSession&) = delete;

  QnApi& api() const { return *api_; }
  DataApi& s3_api() const { return *s3_api_; }
  DataApi& kw_api() const { return *kw_api_; }
  const std::string& tenant_id() const { return tenant_id_; }
  const infra::RateLimiter& limiter() const { return limiter_; }
  const pause_util::PauseEvent& pause_event() const { return pause_event_; }
  pause_util::PauseEvent& pause_event() { return pause_event_; }

  // A copy of the record, taken under the read lock.
  boost::asio::awaitable<qnspec::session::Session> session() const;
  boost::asio::awaitable<void> wait_for_resume() const { return pause_event_.wait_for_resume(); }
  boost::asio::awaitable<void> set_access_token(qnspec::SecretString token);
  boost::asio::awaitable<void> set_refresh_token(qnspec::SecretString token);
  std::string session_id() const { return session_id_copy_; }

  // Once per session: the observer, then for an Access session the first token refresh
  // and the refresh loop. Concurrent starts wait for the first; a start after a failed
  // one returns that failure and sends nothing.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> start(std::shared_ptr<Context> ctx);
  // Refreshes the tokens every "refreshAfter" seconds (at least 1) until the session ends
  // or a refresh fails; the first round runs at once.
  static boost::asio::awaitable<void> refresh_token_loop(std::shared_ptr<Context> ctx);
  // Sleeps `seconds` (saturating at the clock's end); false when the session ended first.
  boost::asio::awaitable<bool> sleep_unless_ended(uint64_t seconds) const;

  // Stores SessionAlreadyEnded ("Session has been marked ended") unless an error is held.
  void set_session_ended();
  // Logs the error, sets its abort hint and stores it unless an error is held.
  void set_session_error(error::Error e);
  bool session_ended() const { return fatal_error_.has_value(); }
  // Wakes the waiters of wait_for_fatal; the session's own errors do so themselves, the
  // operation context calls it when it records one of its fatal errors.
  void notify_fatal() const;
  // Returns once `recorded` holds. It is checked at the start and after every
  // notify_fatal, under the lock that notify_fatal takes, so no notification is missed.
  boost::asio::awaitable<void> wait_for_fatal(std::function<bool()> recorded) const;
  std::optional<error::Error> fatal_err() const { return fatal_error_.cloned(); }

  std::shared_ptr<observe::Observer> observer() const;
  void set_observer(std::shared_ptr<observe::Observer> o) { (void)observer_.set(std::move(o)); }

  bool kw_disconnected() const { return kw_disconnected_error_.has_value(); }
  std::optional<error::Error> kw_disconnected_error() const { return kw_disconnected_error_.cloned(); }
  // First store wins; false when an error was held already.
  bool set_kw_disconnected_error(error::Error e) { return kw_disconnected_error_.set(std::move(e)); }

 private:
  std::shared_ptr<QnApi> api_;
  std::shared_ptr<DataApi> s3_api_;
  std::shared_ptr<DataApi> kw_api_;
  std::string tenant_id_;
  std::string session_id_copy_;
  infra::RateLimiter limiter_;
  pause_util::PauseEvent pause_event_;
  mutable infra::sync::RwLock<qnspec::session::Session> record_;
  infra::sync::OnceCell<error::Error> fatal_error_;
  infra::sync::OnceCell<std::shared_ptr<observe::Observer>> observer_;
  infra::sync::OnceCell<error::Error> kw_disconnected_error_;
  // Held across the whole start, so a second start waits for the first.
  infra::sync::RwLock<bool> started_{false};
  infra::sync::OnceCell<error::Error> start_error_;
  // Wakes sleepers of sleep_unless_ended when the session ends.
  struct EndWake : infra::sync::detail::WaitCore {
    infra::sync::detail::WaitList sleepers;
    infra::sync::detail::WaitList fatal_waiters;
  };
  std::shared_ptr<EndWake> end_wake_ = std::make_shared<EndWake>();
  void wake_sleepers() const;
};

}  // namespace syncer::context
