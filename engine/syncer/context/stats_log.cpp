// The operation's statistics in the engine log: every 120 s while it runs, and once
// more from the session's end.

#include <chrono>

#include "infra/logger.h"
#include "infra/proc_stats.h"
#include "infra/sync/sleep.h"
#include "syncer/context/context.h"
#include "syncer/context/context_impl.h"
#include "syncer/observe.h"

namespace syncer::context {

namespace {
constexpr std::string_view kTarget = "syncer::context";
constexpr auto kStatsInterval = std::chrono::seconds(120);
}  // namespace

boost::asio::awaitable<void> Context::log_stats(std::shared_ptr<Context> ctx, std::string caller_op) {
  const auto start = infra::clock::now();
  infra::proc_stats::log_process_stats(caller_op);
  ctx->runtime().log_runtime_stats(caller_op);

  auto& s = *ctx->impl_->session;
  const std::pair<const char*, const ServiceClient*> clients[] = {
      {"qn", &s.api()}, {"s3", &s.s3_api()}, {"tarnhold", &s.kw_api()}};
  for (const auto& [label, client] : clients) {
    if (auto st = client->http_stats()) {
      VLOG_INFO(kTarget)
          .field("op", "http_client_stats")
          .field("client_label", label)
          .field("caller_op", caller_op)
          .field("stats", *st);
    }
  }

  // The snapshots are taken whether or not the record is written: each request
  // resets the latency buckets it reports.
  std::string observer_text = "None";
  api_latency::SnapshotMap api_latencies, hc_latencies;
  observe::DataLimitMap data_limit;
  observe::ChannelCapacityMap channels;
  if (auto obs = s.observer()) {
    observer_text = obs->debug();
    api_latencies = co_await obs->request_api_latency_snapshot();
    hc_latencies = co_await obs->request_hc_latency_snapshot();
    data_limit = co_await obs->request_data_limit_snapshot();
    channels = co_await obs->request_channel_capacity_snapshot();
  }
  const uint64_t permits = ctx->impl_->allocator.available_permits();
  const auto el = std::chrono::duration_cast<std::chrono::milliseconds>(infra::clock::now() - start).count();
  VLOG_INFO(kTarget)
      .field("op", caller_op)
      .field("stats", ctx->impl_->stats)
      .field("api_latencies", api_latencies)
      .field("hc_latencies", hc_latencies)
      .field("data_limit", data_limit)
      .field("pipeline_channels", channels)
      .field("observer", infra::logger::Display{observer_text})
      .field("allocator", permits)
      .field("elapsed", static_cast<uint64_t>(el > 0 ? el : 0));
}

boost::asio::awaitable<void> Context::stats_loop(std::shared_ptr<Context> ctx) {
  while (!ctx->fatal_err() && !ctx->impl_->session->session_ended()) {
    co_await infra::sync::sleep_for(kStatsInterval);
    co_await log_stats(ctx, "stats_loop");
  }
  VLOG_INFO(kTarget).field("op", "stats_loop").field("status", "exit");
}

}  // namespace syncer::context
