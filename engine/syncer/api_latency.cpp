#include "syncer/api_latency.h"

#include <algorithm>
#include <vector>

#include "infra/debugfmt.h"

namespace syncer::api_latency {

namespace {

std::string_view last_segment(std::string_view name) {
  auto pos = name.rfind("::");
  return pos == std::string_view::npos ? name : name.substr(pos + 2);
}

template <size_t N>
SnapshotMap snapshot_buckets(std::array<LatencyBucketState, N>& buckets,
                             const std::array<std::string_view, N>& keys) {
  SnapshotMap out;
  out.reserve(N);
  for (size_t i = 0; i < N; ++i)
    if (buckets[i].count() > 0) out.emplace(std::string(keys[i]), buckets[i].snapshot());
  return out;
}

}  // namespace

std::string ApiLatencySnapshot::debug() const {
  return infra::debugfmt::Record("ApiLatencySnapshot")
      .field("count", count)
      .field("avg_ms", avg_ms)
      .field("recent_avg_ms", recent_avg_ms)
      .field("p99_ms", p99_ms)
      .finish();
}

void LatencyBucketState::record(uint64_t latency_ms) {
  ++count_;
  sum_ += latency_ms;  // wraps
  if (samples_.size() >= kMaxSamples) samples_.pop_front();
  samples_.push_back(latency_ms);
}

ApiLatencySnapshot LatencyBucketState::snapshot() {
  ApiLatencySnapshot s;
  s.count = count_;
  s.avg_ms = count_ == 0 ? 0 : sum_ / count_;
  if (!samples_.empty()) {
    const size_t n = samples_.size();
    std::vector<uint64_t> sorted(samples_.begin(), samples_.end());
    uint64_t ring_sum = 0;
    for (auto v : sorted) ring_sum += v;
    s.recent_avg_ms = ring_sum / n;
    std::sort(sorted.begin(), sorted.end());
    s.p99_ms = sorted[std::min(n - 1, n * 99 / 100)];
  }
  count_ = 0;
  sum_ = 0;
  samples_.clear();
  return s;
}

uint8_t critical_qnapi_idx(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kSegments{"object_start", "object_commit", "download_info",
                                                             "fetch_object", "fetch_chunks"};
  auto seg = last_segment(name);
  for (size_t i = 0; i < kSegments.size(); ++i)
    if (seg == kSegments[i]) return static_cast<uint8_t>(i);
  return kUntracked;
}

uint8_t s3api_idx(std::string_view name) {
  auto seg = last_segment(name);
  if (seg == "put") return 5;
  if (seg == "get") return 6;
  return kUntracked;
}

SnapshotMap snapshot_map(CallBuckets& buckets) { return snapshot_buckets(buckets, kCallKeys); }
SnapshotMap hc_snapshot_map(HcBuckets& buckets) { return snapshot_buckets(buckets, kHcKeys); }

}  // namespace syncer::api_latency
