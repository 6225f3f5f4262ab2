#include "syncer/api_latency.h"

#include <gtest/gtest.h>

#include <vector>

namespace syncer::api_latency {
namespace {

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(LatencyBucket, Snapshots) {
  std::vector<uint64_t> r1500 = range(1, 1500);
  // The last 1000 of 1..1500 are 501..1500: mean 1000, p99 at position 990 -> 1491.
  struct Case {
    const char* what;
    std::vector<uint64_t> samples;
    ApiLatencySnapshot want;
  };
  Case cases[] = {
      {"one sample", {250}, {1, 250, 250, 250}},
      {"1 to 100", range(1, 100), {100, 50, 50, 100}},
      {"200 samples: p99 position 198", range(1, 200), {200, 100, 100, 199}},
      {"10 and 11", {10, 11}, {2, 10, 10, 11}},
      {"unsorted", {30, 10, 20}, {3, 20, 20, 30}},
      {"1500 samples", r1500, {1500, 750, 1000, 1491}},
  };
  for (const auto& c : cases) {
    LatencyBucketState b;
    for (auto s : c.samples) b.record(s);
    EXPECT_EQ(b.snapshot(), c.want) << c.what;
    EXPECT_EQ(b.count(), 0u) << c.what;
    EXPECT_EQ(b.snapshot(), ApiLatencySnapshot{}) << c.what;  // reset
  }
}

TEST(LatencyBucket, DebugForm) {
  ApiLatencySnapshot s{1, 250, 249, 251};
  EXPECT_EQ(s.debug(), "ApiLatencySnapshot { count: 1, avg_ms: 250, recent_avg_ms: 249, p99_ms: 251 }");
}

TEST(LatencyBucket, SnapshotMapsReportAndResetOnlyBucketsWithLatencies) {
  CallBuckets calls;
  calls[0].record(5);
  calls[6].record(7);
  calls[6].record(9);
  auto m = snapshot_map(calls);
  EXPECT_EQ(m, (SnapshotMap{{"qn_object_start", {1, 5, 5, 5}}, {"s3_get", {2, 8, 8, 9}}}));
  EXPECT_TRUE(snapshot_map(calls).empty());  // a second snapshot right after omits them

  HcBuckets hc;
  hc[1].record(4);
  EXPECT_EQ(hc_snapshot_map(hc), (SnapshotMap{{"hcm_add", {1, 4, 4, 4}}}));
  hc[0].record(2);
  EXPECT_EQ(hc_snapshot_map(hc), (SnapshotMap{{"hc_add", {1, 2, 2, 2}}}));
}

TEST(LatencyBucket, CallNamesToIndexes) {
  struct Case {
    const char* name;
    uint8_t qn;
    uint8_t s3;
  };
  const Case cases[] = {
      {"object_start", 0, 7},
      {"restsdk::QnApi::object_start", 0, 7},
      {"restsdk::QnApi::object_commit", 1, 7},
      {"restsdk::QnApi::download_info", 2, 7},
      {"restsdk::QnApi::fetch_object", 3, 7},
      {"restsdk::QnApi::fetch_chunks", 4, 7},
      {"restsdk::QnApi::object_start_v2", 7, 7},
      {"restsdk::QnApi::Object_Start", 7, 7},
      {"restsdk::QnApi::fetch_chunks_v3", 7, 7},
      {"restsdk::DataApi::put", 7, 5},
      {"restsdk::DataApi::get", 7, 6},
      {"restsdk::DataApi::delete", 7, 7},
      {"put", 7, 5},
      {"", 7, 7},
      {"a::", 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(critical_qnapi_idx(c.name), c.qn) << c.name;
    EXPECT_EQ(s3api_idx(c.name), c.s3) << c.name;
  }
}

}  // namespace
}  // namespace syncer::api_latency
