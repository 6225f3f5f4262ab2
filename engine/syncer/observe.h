#pragma once
// The observer of one engine operation: a handle through which the engine reports
// call outcomes and latencies, registers its bounded queues and data limits, and asks
// for snapshots. Behind it one observation loop owns all observation state and reads
// a bounded queue of 400 records. Reports never wait; registrations and snapshot
// requests wait for room.
//
//   auto obs = syncer::observe::spawn_observer(rt);   // loop started, "observer" probe registered
//   obs->send(QnApiSuccess{idx, ms});
//   auto m = co_await obs->request_api_latency_snapshot();
//
// The loop holds only the shared counters and the receiving end, so it ends once the
// last Observer is released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "infra/sync/channel.h"
#include "infra/sync/oneshot.h"
#include "syncer/api_latency.h"
#include "syncer/data_limit.h"

namespace infra::runtime {
class SpannedRuntime;
}

namespace syncer::observe {

// Room of the observation queue.
inline constexpr size_t kObservationQueueCap = 400;

// A probe of one bounded queue. It holds the queue's sending side weakly and never
// keeps the queue open: it yields the free places while a sender lives, nothing after.
class ChannelProbe {
 public:
  template <class T>
  static ChannelProbe from_sender(const infra::sync::mpsc::Sender<T>& sender) {
    return ChannelProbe([weak = sender.downgrade()]() -> std::optional<uint64_t> {
      auto strong = weak.upgrade();
      if (!strong) return std::nullopt;
      return strong->capacity();
    });
  }
  std::optional<uint64_t> snapshot() const { return fn_ ? fn_() : std::nullopt; }

 private:
  explicit ChannelProbe(std::function<std::optional<uint64_t>()> fn) : fn_(std::move(fn)) {}
  std::function<std::optional<uint64_t>()> fn_;
};

using DataLimitMap = std::unordered_map<std::string, uint64_t>;
using ChannelCapacityMap = std::unordered_map<std::string, std::optional<uint64_t>>;

// The queue records, in declaration order.
struct QnApiFailure {
  bool network_disconnect = false;
};
struct QnApiSuccess {
  uint8_t api_index = api_latency::kUntracked;
  uint64_t latency_ms = 0;
};
struct S3ApiFailure {
  bool network_disconnect = false;
};
struct S3ApiSuccess {
  uint8_t api_index = api_latency::kUntracked;  // 5, 6 or 7
  uint64_t latency_ms = 0;
};
struct ApiLatencySnapshotRequest {
  infra::sync::oneshot::Sender<api_latency::SnapshotMap> reply;
};
struct HcLatency {
  bool via_manager = false;  // "hcm_add" when set, else "hc_add"
  uint64_t latency_ms = 0;
};
struct HcLatencySnapshotRequest {
  infra::sync::oneshot::Sender<api_latency::SnapshotMap> reply;
};
struct RegisterDataLimit {
  std::string name;
  DataLimit limit;
};
struct DataLimitSnapshotRequest {
  infra::sync::oneshot::Sender<DataLimitMap> reply;
};
struct RegisterChannelProbe {
  std::string name;
  ChannelProbe probe;
};
struct ChannelCapacitySnapshotRequest {
  infra::sync::oneshot::Sender<ChannelCapacityMap> reply;
};
using Observation =
    std::variant<QnApiFailure, QnApiSuccess, S3ApiFailure, S3ApiSuccess, ApiLatencySnapshotRequest, HcLatency,
                 HcLatencySnapshotRequest, RegisterDataLimit, DataLimitSnapshotRequest, RegisterChannelProbe,
                 ChannelCapacitySnapshotRequest>;

// Counters shared by the observer handles and the loop; read outside the loop.
struct ObserverCounters {
  std::atomic<uint64_t> send_failure{0};                  // reports dropped (queue full or closed)
  std::atomic<uint64_t> num_qnapi_nw_disconnect{0};       // storage-service outages begun
  std::atomic<uint64_t> qnapi_nw_disconnect_duration{0};  // whole seconds of ended outages
  std::atomic<uint64_t> num_s3api_nw_disconnect{0};       // the same for object storage
  std::atomic<uint64_t> s3api_nw_disconnect_duration{0};
};

class Observer {
 public:
  using Sender = infra::sync::mpsc::Sender<Observation>;
  using Receiver = infra::sync::mpsc::Receiver<Observation>;

  // A new observer with its queue; the caller runs observation_loop on the receiver.
  static std::pair<std::shared_ptr<Observer>, Receiver> new_();

  // Queues a report without waiting; a full or closed queue drops it and counts it.
  void send(Observation o) {
    if (!sender_.try_send(std::move(o))) counters_->send_failure.fetch_add(1, std::memory_order_relaxed);
  }
  // S3ApiSuccess with the object-storage bucket of the call name.
  void report_s3api_success_with_latency(std::string_view api_name, uint64_t latency_ms) {
    send(S3ApiSuccess{api_latency::s3api_idx(api_name), latency_ms});
  }

  // Wait for room; a closed queue logs an ERROR and registers nothing.
  boost::asio::awaitable<void> register_data_limit(std::string name, DataLimit limit);
  boost::asio::awaitable<void> register_channel_probe(std::string name, ChannelProbe probe);

  // Wait for room and for the answer; empty when the queue is closed (logged at
  // ERROR) or the loop ended without answering.
  boost::asio::awaitable<api_latency::SnapshotMap> request_api_latency_snapshot();
  boost::asio::awaitable<api_latency::SnapshotMap> request_hc_latency_snapshot();
  boost::asio::awaitable<DataLimitMap> request_data_limit_snapshot();
  boost::asio::awaitable<ChannelCapacityMap> request_channel_capacity_snapshot();

  const ObserverCounters& counters() const { return *counters_; }
  const std::shared_ptr<ObserverCounters>& shared_counters() const { return counters_; }
  const Sender& sender() const { return sender_; }

  // { num_qnapi_nw_disconnect: A, qnapi_nw_disconnect_duration: B, num_s3api_nw_disconnect: C,
  //   s3api_nw_disconnect_duration: D, send_failure: E }
  std::string debug() const;

  Observer(Sender sender, std::shared_ptr<ObserverCounters> counters)
      : sender_(std::move(sender)), counters_(std::move(counters)) {}
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

 private:
  template <class Map, class Request>
  boost::asio::awaitable<Map> request(std::string_view failure_message);

  Sender sender_;
  std::shared_ptr<ObserverCounters> counters_;
};

// The loop: handles records until the queue closes (every Observer released), then
// drops its state. An outage still open then is never added.
boost::asio::awaitable<void> observation_loop(std::shared_ptr<ObserverCounters> counters, Observer::Receiver rx);

// Creates an observer, starts its loop on the runtime (detached) and registers the
// observation queue itself as the probe "observer".
std::shared_ptr<Observer> spawn_observer(const infra::runtime::SpannedRuntime& rt);

}  // namespace syncer::observe
