#pragma once
// The one retry loop every call to the storage service, to object storage through a
// pre-signed URL and to the cache server runs. Wrappers give the API name, the call
// family, the policy, what counts as a held fatal error, the client side of their
// family and the attempt; they add only their own request, logs and latency report.
//
//   ServiceSide side{ctx->session().api()};
//   auto r = co_await retry::run<Rsp>(ctx, "restsdk::QnApi::get_x", CallFamily::Service, policy, side,
//                                     [ctx] { return ctx->fatal_err(); },
//                                     [&](const retry::Attempt& a) { return get_x(*a.session); });
//
// A batch's call passes its batch id as map_id, which every event of the loop carries.
//
// The client side of a family (bound by the REST client) offers, for its error type E:
//   std::string interface_uniqid();                                   // before each attempt
//   void report_error(const E&, const std::string& uniqid, uint64_t seq);  // to the pool
//   error::Error to_error(const E&);                                   // engine error
//   std::string debug(const E&);                                       // "error" field

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/clock.h"
#include "infra/expected.h"
#include "infra/logger.h"
#include "infra/sync/sleep.h"
#include "qnspec/session.h"
#include "qnspec/sync_config.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/error.h"
#include "syncer/retry.h"

namespace syncer::retry {

// Storage service (control and data service) or pre-signed URL / cache server: the
// per-attempt cap (connect plus meta or data time-out), the report family and whether
// the loop writes the "qn-retry" events.
enum class CallFamily { Service, DataUrl };

// What an upload through a pre-signed URL adds to the loop: a check before every attempt
// that ends the loop with its error (logged with `stop_status`), and events of its own op
// with extra fields, which the loop then writes for the data-URL family too.
struct LoopHooks {
  std::function<std::optional<error::Error>()> before_attempt;
  const char* stop_status = "fail:stopped";
  const char* op = nullptr;
  std::function<void(infra::logger::Event&)> fields;
};

// What an attempt is told.
struct Attempt {
  uint64_t seq_id = 0;
  int32_t retry_count = 0;
  // Service calls: the session record (tokens, session id) for this attempt.
  std::optional<qnspec::session::Session> session;
};

// For a backup that asks for it: sets the error's abort hint and records it as the
// operation's error (the first recorded stays).
void abort_on_api_error(std::shared_ptr<context::Context> ctx, const error::Error& e);

namespace detail {
inline uint64_t ms_since(infra::clock::TimePoint t) {
  auto d = infra::clock::now() - t;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
inline uint64_t attempt_cap(const context::Context& ctx, CallFamily f) {
  const auto& p = ctx.params();
  const uint64_t a = p.connect_timeout();
  const uint64_t b = f == CallFamily::Service ? p.meta_timeout() : p.data_timeout();
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
inline infra::logger::Event& qn_event(infra::logger::Event&& ev, const char* status, uint64_t seq,
                                      const std::string& api, std::optional<uint64_t> map_id = std::nullopt,
                                      const LoopHooks* hooks = nullptr) {
  ev.field("op", hooks && hooks->op ? hooks->op : "qn-retry").field("status", status);
  if (map_id) ev.field("map_id", *map_id);
  ev.field("seq_id", seq).field("api", api);
  if (hooks && hooks->fields) hooks->fields(ev);
  return ev;
}
}  // namespace detail

template <class T, class Side, class Fatal, class AttemptFn>
boost::asio::awaitable<infra::Expected<T, error::Error>> run(std::shared_ptr<context::Context> ctx, std::string api,
                                                             CallFamily family, qnspec::cset::RetryInfo policy,
                                                             Side& side, Fatal fatal, AttemptFn attempt,
                                                             std::optional<uint64_t> map_id = std::nullopt,
                                                             const LoopHooks* hooks = nullptr) {
  using infra::logger::Level;
  const bool service = family == CallFamily::Service;
  const bool logs = service || (hooks && hooks->op);
  const bool log_debug = logs && infra::logger::enabled(Level::Debug, "syncer::retry");
  const bool log_error = logs && infra::logger::enabled(Level::Error, "syncer::retry");
  const uint64_t seq = get_seq_id();
  const uint64_t cap = detail::attempt_cap(*ctx, family);
  const uint64_t duration = policy.duration;
  const auto begin = infra::clock::now();
  uint32_t interval = policy.init_interval;
  uint64_t waited = 0, spent = 0;
  int32_t retry_count = 0;
  if (log_debug) detail::qn_event(infra::logger::Event(Level::Debug, "syncer::retry"), "init", seq, api, map_id, hooks);

  for (;;) {
    if (hooks && hooks->before_attempt) {
      if (std::optional<error::Error> stop = hooks->before_attempt()) {
        if (log_error)
          detail::qn_event(infra::logger::Event(Level::Error, "syncer::retry"), hooks->stop_status, seq, api, map_id, hooks)
              .field("retry_count", retry_count)
              .field("elapsed", detail::ms_since(begin));
        co_return infra::unexpected(std::move(*stop));
      }
    }
    Attempt info{seq, retry_count, std::nullopt};
    if (service) info.session = co_await ctx->session().session();
    const auto pause_begin = infra::clock::now();
    co_await ctx->session().wait_for_resume();
    const uint64_t pause = detail::ms_since(pause_begin);
    if (log_debug) detail::qn_event(infra::logger::Event(Level::Debug, "syncer::retry"), "resume", seq, api, map_id, hooks).field("pause", pause);
    if (std::optional<error::Error> held = fatal()) {
      if (log_error)
        detail::qn_event(infra::logger::Event(Level::Error, "syncer::retry"), "fail:fatal-error", seq, api, map_id, hooks)
            .field("retry_count", retry_count)
            .field("elapsed", detail::ms_since(begin))
            .field("pause", pause);
      co_return infra::unexpected(std::move(*held));
    }

    std::string uniqid = side.interface_uniqid();
    if (service) ctx->report_qnapi_start();
    else ctx->report_s3api_start();
    const auto t0 = infra::clock::now();
    auto result = co_await attempt(info);
    const uint64_t latency = detail::ms_since(t0);
    spent += cap == 0 ? latency : std::min(latency, cap);  // a cap of 0 means none

    if (result) {
      if (log_debug)
        detail::qn_event(infra::logger::Event(Level::Debug, "syncer::retry"), "ok", seq, api, map_id, hooks)
            .field("retry_count", retry_count)
            .field("elapsed", detail::ms_since(begin))
            .field("api_latency", latency)
            .field("pause", pause);
      if (service) ctx->report_qnapi_success_with_latency(api, latency);
      else ctx->report_s3api_success_with_latency(api, latency);
      co_return std::move(*result);
    }

    const auto r0 = infra::clock::now();
    side.report_error(result.error(), uniqid, seq);
    const uint64_t refresh_latency = detail::ms_since(r0);
    error::Error e = side.to_error(result.error());
    if (service) ctx->report_qnapi_failure(e);
    else ctx->report_s3api_failure(e);

    const bool retryable = is_err_retryable(e);
    const bool budget_left = waited + spent < duration;
    if (!retryable || !budget_left) {
      if (log_error) {
        infra::logger::Event ev(Level::Error, "syncer::retry");
        detail::qn_event(std::move(ev), retryable ? "fail:retry-exhausted" : "fail:non-retryable", seq, api, map_id, hooks);
        ev.field("retry_count", retry_count)
            .field("elapsed", detail::ms_since(begin))
            .field("api_latency", latency)
            .field("pause", pause)
            .field("refresh_latency", refresh_latency)
            .field("error", side.debug(result.error()));
        if (retryable) ev.field("api_spent", spent).field("sleep_spent", waited).field("retry_duration", duration);
        ev.field("in_use_interface", uniqid);
      }
      abort_on_api_error(ctx, e);
      co_return infra::unexpected(std::move(e));
    }

    if (service) ctx->report_qnapi_retry();
    else ctx->report_s3api_retry();
    // The wake-up time is fixed before the retry is announced, so whoever reads the
    // announcement (a test moving its clock by `retry_after`) always moves past it.
    const auto wake = infra::clock::now() + std::chrono::milliseconds(interval);
    if (log_error)
      detail::qn_event(infra::logger::Event(Level::Error, "syncer::retry"), "retry", seq, api, map_id, hooks)
          .field("retry_count", retry_count)
          .field("elapsed", detail::ms_since(begin))
          .field("api_latency", latency)
          .field("pause", pause)
          .field("refresh_latency", refresh_latency)
          .field("error", side.debug(result.error()))
          .field("retry_after", interval)
          .field("retry_duration", duration)
          .field("in_use_interface", uniqid);
    co_await infra::sync::sleep_until(wake);
    waited += interval;
    interval = get_new_retry_interval(interval, policy);
    ++retry_count;
  }
}

}  // namespace syncer::retry
