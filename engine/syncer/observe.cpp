#include "syncer/observe.h"

#include <chrono>

#include "infra/clock.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"

namespace syncer::observe {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "syncer::observe";

// Records are built into a named Observation before a co_await send: GCC 12 destroys
// a temporary converted inside a co_await argument too early.

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One side's outage tracking (storage service or object storage).
struct Outage {
  std::atomic<uint64_t>& count;
  std::atomic<uint64_t>& duration;
  bool disconnected = false;
  infra::clock::SystemTime start;

  void failure(bool network_disconnect) {
    if (!network_disconnect || disconnected) return;
    disconnected = true;
    count.fetch_add(1, std::memory_order_relaxed);
    start = infra::clock::system_now();
  }
  void success() {
    if (!disconnected) return;
    disconnected = false;
    auto now = infra::clock::system_now();
    uint64_t secs = 0;  // a clock that went backwards adds nothing
    if (now > start) secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    duration.fetch_add(secs, std::memory_order_relaxed);
  }
};

template <class T>
void answer(infra::sync::oneshot::Sender<T>& reply, T value) {
  (void)reply.send(std::move(value));  // a requester that left gets nothing
}

}  // namespace

std::pair<std::shared_ptr<Observer>, Observer::Receiver> Observer::new_() {
  auto [tx, rx] = infra::sync::mpsc::channel<Observation>(kObservationQueueCap);
  return {std::make_shared<Observer>(std::move(tx), std::make_shared<ObserverCounters>()), std::move(rx)};
}

std::string Observer::debug() const {
  const auto& c = *counters_;
  std::string s = "{ num_qnapi_nw_disconnect: ";
  s += std::to_string(c.num_qnapi_nw_disconnect.load(std::memory_order_relaxed));
  s += ", qnapi_nw_disconnect_duration: ";
  s += std::to_string(c.qnapi_nw_disconnect_duration.load(std::memory_order_relaxed));
  s += ", num_s3api_nw_disconnect: ";
  s += std::to_string(c.num_s3api_nw_disconnect.load(std::memory_order_relaxed));
  s += ", s3api_nw_disconnect_duration: ";
  s += std::to_string(c.s3api_nw_disconnect_duration.load(std::memory_order_relaxed));
  s += ", send_failure: ";
  s += std::to_string(c.send_failure.load(std::memory_order_relaxed));
  s += " }";
  return s;
}

asio::awaitable<void> Observer::register_data_limit(std::string name, DataLimit limit) {
  Observation rec = RegisterDataLimit{name, std::move(limit)};
  auto r = co_await sender_.send(std::move(rec));
  if (!r) {
    VLOG_ERROR(kTarget).message("Failed to register data limit " + infra::debugfmt::quoted(name) +
                                " with observation loop");
  }
}

asio::awaitable<void> Observer::register_channel_probe(std::string name, ChannelProbe probe) {
  Observation rec = RegisterChannelProbe{name, std::move(probe)};
  auto r = co_await sender_.send(std::move(rec));
  if (!r) {
    VLOG_ERROR(kTarget).message("Failed to register channel probe " + infra::debugfmt::quoted(name) +
                                " with observation loop");
  }
}

template <class Map, class Request>
asio::awaitable<Map> Observer::request(std::string_view failure_message) {
  auto [tx, rx] = infra::sync::oneshot::channel<Map>();
  Observation rec = Request{std::move(tx)};
  auto sent = co_await sender_.send(std::move(rec));
  if (!sent) {
    VLOG_ERROR(kTarget).message(failure_message);
    co_return Map{};
  }
  auto got = co_await rx.recv();
  if (!got) co_return Map{};  // the loop ended without answering
  co_return std::move(*got);
}

asio::awaitable<api_latency::SnapshotMap> Observer::request_api_latency_snapshot() {
  return request<api_latency::SnapshotMap, ApiLatencySnapshotRequest>(
      "Failed to request latency snapshot with observation loop");
}
asio::awaitable<api_latency::SnapshotMap> Observer::request_hc_latency_snapshot() {
  return request<api_latency::SnapshotMap, HcLatencySnapshotRequest>(
      "Failed to request hc latency snapshot with observation loop");
}
asio::awaitable<DataLimitMap> Observer::request_data_limit_snapshot() {
  return request<DataLimitMap, DataLimitSnapshotRequest>("Failed to request data limit snapshot with observation loop");
}
asio::awaitable<ChannelCapacityMap> Observer::request_channel_capacity_snapshot() {
  return request<ChannelCapacityMap, ChannelCapacitySnapshotRequest>(
      "Failed to request channel capacity snapshot with observation loop");
}

asio::awaitable<void> observation_loop(std::shared_ptr<ObserverCounters> counters, Observer::Receiver rx) {
  api_latency::CallBuckets calls;
  api_latency::HcBuckets hc;
  std::unordered_map<std::string, DataLimit> data_limits;
  std::unordered_map<std::string, ChannelProbe> channel_probes;
  const auto started = infra::clock::system_now();
  Outage qn{counters->num_qnapi_nw_disconnect, counters->qnapi_nw_disconnect_duration, false, started};
  Outage s3{counters->num_s3api_nw_disconnect, counters->s3api_nw_disconnect_duration, false, started};

  auto record_call = [&](uint8_t idx, uint64_t ms) {
    if (idx < calls.size()) calls[idx].record(ms);
  };
  auto handle = [&](Observation& rec) {
    std::visit(Overloaded{
                   [&](QnApiFailure& r) { qn.failure(r.network_disconnect); },
                   [&](QnApiSuccess& r) {
                     qn.success();
                     record_call(r.api_index, r.latency_ms);
                   },
                   [&](S3ApiFailure& r) { s3.failure(r.network_disconnect); },
                   [&](S3ApiSuccess& r) {
                     s3.success();
                     record_call(r.api_index, r.latency_ms);
                   },
                   [&](HcLatency& r) { hc[r.via_manager ? 1 : 0].record(r.latency_ms); },
                   [&](ApiLatencySnapshotRequest& r) { answer(r.reply, api_latency::snapshot_map(calls)); },
                   [&](HcLatencySnapshotRequest& r) { answer(r.reply, api_latency::hc_snapshot_map(hc)); },
                   [&](RegisterDataLimit& r) { data_limits.insert_or_assign(std::move(r.name), std::move(r.limit)); },
                   [&](RegisterChannelProbe& r) {
                     channel_probes.insert_or_assign(std::move(r.name), std::move(r.probe));
                   },
                   [&](DataLimitSnapshotRequest& r) {
                     DataLimitMap m;
                     m.reserve(data_limits.size());
                     for (const auto& [name, limit] : data_limits) m.emplace(name, limit.available_permits());
                     answer(r.reply, std::move(m));
                   },
                   [&](ChannelCapacitySnapshotRequest& r) {
                     ChannelCapacityMap m;
                     m.reserve(channel_probes.size());
                     for (const auto& [name, probe] : channel_probes) m.emplace(name, probe.snapshot());
                     answer(r.reply, std::move(m));
                   },
               },
               rec);
  };
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) break;
    handle(*next);
    // What is already queued is taken without another wait.
    for (auto more = rx.try_recv(); more; more = rx.try_recv()) handle(*more);
  }
}

std::shared_ptr<Observer> spawn_observer(const infra::runtime::SpannedRuntime& rt) {
  auto [tx, rx] = infra::sync::mpsc::channel<Observation>(kObservationQueueCap);
  auto counters = std::make_shared<ObserverCounters>();
  // The queue is new and only this function holds a sender, so there is room.
  (void)tx.try_send(RegisterChannelProbe{"observer", ChannelProbe::from_sender(tx)});
  rt.spawn(observation_loop(counters, std::move(rx)));
  return std::make_shared<Observer>(std::move(tx), std::move(counters));
}

}  // namespace syncer::observe
