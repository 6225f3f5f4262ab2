#pragma once
// Short-term latency statistics of the tracked remote calls: one bounded bucket per
// call, owned by the observation loop, turned into snapshots (and reset) on request.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace syncer::api_latency {

// Samples kept per bucket; older ones are dropped.
inline constexpr size_t kMaxSamples = 1000;
// The call index of a call that is not tracked.
inline constexpr uint8_t kUntracked = 7;
inline constexpr size_t kCallBuckets = 7;
inline constexpr size_t kHcBuckets = 2;

struct ApiLatencySnapshot {
  uint64_t count = 0;
  uint64_t avg_ms = 0;         // over every latency since the previous snapshot
  uint64_t recent_avg_ms = 0;  // over the samples kept (the last 1000 at most)
  uint64_t p99_ms = 0;         // over the samples kept
  // ApiLatencySnapshot { count: 1, avg_ms: 250, recent_avg_ms: 250, p99_ms: 250 }
  std::string debug() const;
  bool operator==(const ApiLatencySnapshot&) const = default;
};

// One bucket; single owner, no lock.
class LatencyBucketState {
 public:
  void record(uint64_t latency_ms);
  // The statistics since the previous snapshot; the bucket starts over.
  ApiLatencySnapshot snapshot();
  uint64_t count() const { return count_; }

 private:
  std::deque<uint64_t> samples_;  // oldest first
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
};

using CallBuckets = std::array<LatencyBucketState, kCallBuckets>;
using HcBuckets = std::array<LatencyBucketState, kHcBuckets>;
// Snapshot key -> snapshot; no fixed order.
using SnapshotMap = std::unordered_map<std::string, ApiLatencySnapshot>;

// Snapshot keys of the call buckets (index 0..6) and of the hash-cache buckets.
inline constexpr std::array<std::string_view, kCallBuckets> kCallKeys{
    "qn_object_start", "qn_object_commit", "qn_download_info", "qn_fetch", "qn_fetch_chunks", "s3_put", "s3_get"};
inline constexpr std::array<std::string_view, kHcBuckets> kHcKeys{"hc_add", "hcm_add"};

// The call bucket (0..4) of a storage-service call name such as
// "restsdk::QnApi::object_start", by its last "::" segment; kUntracked otherwise.
uint8_t critical_qnapi_idx(std::string_view name);
// The call bucket of an object-storage call name: "put" 5, "get" 6, else kUntracked.
uint8_t s3api_idx(std::string_view name);

// Snapshots (which reset) of the buckets that saw a latency, under their keys.
SnapshotMap snapshot_map(CallBuckets& buckets);
SnapshotMap hc_snapshot_map(HcBuckets& buckets);

}  // namespace syncer::api_latency
