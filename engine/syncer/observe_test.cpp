#include "syncer/observe.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "infra/test_util.h"
#include "syncer/stats.h"

namespace syncer::observe {
namespace {

namespace asio = boost::asio;
using infra::testing::block_on;
using infra::testing::ClockGuard;
using infra::testing::eventually;
using infra::testing::test_runtime;
using namespace std::chrono_literals;

// An observer whose loop runs on the test runtime; the join handle tells when it ends.
struct Running {
  infra::runtime::SpannedRuntime rt = test_runtime();
  std::shared_ptr<Observer> obs;
  infra::runtime::JoinHandle<void> loop;

  Running() : Running(Observer::new_()) {}
  explicit Running(std::pair<std::shared_ptr<Observer>, Observer::Receiver> p)
      : obs(std::move(p.first)), loop(rt.spawn(observation_loop(obs->shared_counters(), std::move(p.second)))) {}

  // Every record sent before is handled once this returns.
  api_latency::SnapshotMap api() { return block_on(rt, obs->request_api_latency_snapshot()); }
};

struct Counts {
  uint64_t qn_num, qn_secs, s3_num, s3_secs;
  bool operator==(const Counts&) const = default;
};
Counts counts(const Observer& o) {
  const auto& c = o.counters();
  return {c.num_qnapi_nw_disconnect.load(), c.qnapi_nw_disconnect_duration.load(), c.num_s3api_nw_disconnect.load(),
          c.s3api_nw_disconnect_duration.load()};
}

// Outcome records by letter: Q/q storage-service failure with/without the network
// flag, K its success; S/s and O the same for object storage.
Observation outcome(char c) {
  switch (c) {
    case 'Q': return QnApiFailure{true};
    case 'q': return QnApiFailure{false};
    case 'K': return QnApiSuccess{0, 10};
    case 'S': return S3ApiFailure{true};
    case 's': return S3ApiFailure{false};
    default: return S3ApiSuccess{5, 10};
  }
}

TEST(Observer, OutagesAreCountedInWholeSecondsPerSide) {
  struct Step {
    char rec;
    std::chrono::milliseconds advance_after;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Counts want;
  };
  const Case cases[] = {
      {"three network failures then a success", {{'Q', 1000ms}, {'Q', 1000ms}, {'Q', 1700ms}, {'K', 0ms}}, {1, 3, 0, 0}},
      {"failures without the flag", {{'q', 5000ms}, {'s', 5000ms}, {'K', 0ms}, {'O', 0ms}}, {0, 0, 0, 0}},
      {"two sides apart", {{'S', 2000ms}, {'Q', 1000ms}, {'O', 4000ms}, {'K', 0ms}, {'S', 0ms}}, {1, 5, 2, 3}},
      {"second outage after a success", {{'Q', 2000ms}, {'K', 1000ms}, {'Q', 1500ms}, {'K', 0ms}}, {2, 3, 0, 0}},
      {"outage still open is not added", {{'Q', 9000ms}, {'S', 0ms}}, {1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    ClockGuard clk;
    Running r;
    for (const auto& s : c.steps) {
      r.obs->send(outcome(s.rec));
      r.api();  // handled at this instant
      clk.clk->advance(s.advance_after);
    }
    EXPECT_EQ(counts(*r.obs), c.want) << c.what;
  }
}

TEST(Observer, WallClockGoingBackwardsAddsZero) {
  ClockGuard clk;
  Running r;
  r.obs->send(QnApiFailure{true});
  r.api();
  clk.clk->set_system(clk.clk->system_now() - 3h);
  r.obs->send(QnApiSuccess{7, 1});
  r.api();
  EXPECT_EQ(counts(*r.obs), (Counts{1, 0, 0, 0}));
}

TEST(Observer, LatenciesGoToTheirBucketsAndSnapshotsReset) {
  Running r;
  r.obs->send(QnApiSuccess{api_latency::critical_qnapi_idx("restsdk::QnApi::fetch_chunks"), 40});
  r.obs->send(QnApiSuccess{api_latency::kUntracked, 99});
  r.obs->report_s3api_success_with_latency("restsdk::DataApi::put", 12);
  r.obs->report_s3api_success_with_latency("restsdk::DataApi::delete", 13);
  r.obs->send(HcLatency{true, 3});
  r.obs->send(HcLatency{false, 4});
  EXPECT_EQ(r.api(), (api_latency::SnapshotMap{{"qn_fetch_chunks", {1, 40, 40, 40}}, {"s3_put", {1, 12, 12, 12}}}));
  EXPECT_TRUE(r.api().empty());
  auto hc = block_on(r.rt, r.obs->request_hc_latency_snapshot());
  EXPECT_EQ(hc, (api_latency::SnapshotMap{{"hcm_add", {1, 3, 3, 3}}, {"hc_add", {1, 4, 4, 4}}}));
  EXPECT_TRUE(block_on(r.rt, r.obs->request_hc_latency_snapshot()).empty());
}

TEST(Observer, FullQueueDropsReportsButRegistrationWaits) {
  auto rt = test_runtime();
  auto [obs, rx] = Observer::new_();
  for (size_t i = 0; i < kObservationQueueCap; ++i) obs->send(HcLatency{false, i});
  EXPECT_EQ(obs->counters().send_failure.load(), 0u);
  obs->report_s3api_success_with_latency("restsdk::DataApi::get", 5);
  EXPECT_EQ(obs->counters().send_failure.load(), 1u);
  EXPECT_EQ(obs->debug(),
            "{ num_qnapi_nw_disconnect: 0, qnapi_nw_disconnect_duration: 0, num_s3api_nw_disconnect: 0, "
            "s3api_nw_disconnect_duration: 0, send_failure: 1 }");

  auto reg = rt.spawn(obs->register_data_limit("upload", DataLimit(64)));
  EXPECT_FALSE(reg.is_finished());
  EXPECT_EQ(rx.len(), kObservationQueueCap);
  ASSERT_TRUE(rx.try_recv());  // the loop takes one record: room for the registration
  EXPECT_TRUE(block_on(rt, reg.join()));
  EXPECT_EQ(rx.len(), kObservationQueueCap);

  auto loop = rt.spawn(observation_loop(obs->shared_counters(), std::move(rx)));
  auto limits = block_on(rt, obs->request_data_limit_snapshot());
  EXPECT_EQ(limits, (DataLimitMap{{"upload", 64}}));
  obs.reset();
  EXPECT_TRUE(block_on(rt, loop.join()));
}

TEST(Observer, ProbesAndDataLimitsLiveInSeparateMaps) {
  Running r;
  auto [q1, q1rx] = infra::sync::mpsc::channel<int>(10);
  auto [q2, q2rx] = infra::sync::mpsc::channel<int>(5);
  auto [gone, gone_rx] = infra::sync::mpsc::channel<int>(3);
  ASSERT_TRUE(q1.try_send(1));
  ASSERT_TRUE(q2.try_send(1));
  ASSERT_TRUE(q2.try_send(2));
  DataLimit upload(100), restore(50);
  auto held = block_on(r.rt, upload.limited_acquire(30));

  block_on(r.rt, r.obs->register_channel_probe("upload", ChannelProbe::from_sender(q1)));
  block_on(r.rt, r.obs->register_channel_probe("upload", ChannelProbe::from_sender(q2)));  // replaces the first
  block_on(r.rt, r.obs->register_channel_probe("gone", ChannelProbe::from_sender(gone)));
  block_on(r.rt, r.obs->register_data_limit("upload", upload));
  block_on(r.rt, r.obs->register_data_limit("restore", DataLimit(7)));
  block_on(r.rt, r.obs->register_data_limit("restore", restore));
  { auto drop = std::move(gone); }  // the receiver lives on, but no sender does

  auto caps = block_on(r.rt, r.obs->request_channel_capacity_snapshot());
  EXPECT_EQ(caps, (ChannelCapacityMap{{"upload", 3}, {"gone", std::nullopt}}));
  auto limits = block_on(r.rt, r.obs->request_data_limit_snapshot());
  EXPECT_EQ(limits, (DataLimitMap{{"upload", 70}, {"restore", 50}}));
}

TEST(Observer, ClosedQueueGivesEmptyMapsAndErrorLines) {
  infra::testing::LogCapture cap("info");
  auto rt = test_runtime();
  auto [obs, rx] = Observer::new_();
  { auto drop = std::move(rx); }
  EXPECT_TRUE(block_on(rt, obs->request_api_latency_snapshot()).empty());
  EXPECT_TRUE(block_on(rt, obs->request_hc_latency_snapshot()).empty());
  EXPECT_TRUE(block_on(rt, obs->request_data_limit_snapshot()).empty());
  EXPECT_TRUE(block_on(rt, obs->request_channel_capacity_snapshot()).empty());
  block_on(rt, obs->register_data_limit("upload", DataLimit(1)));
  auto [q, qrx] = infra::sync::mpsc::channel<int>(1);
  block_on(rt, obs->register_channel_probe("hc", ChannelProbe::from_sender(q)));
  obs->send(QnApiFailure{true});
  EXPECT_EQ(obs->counters().send_failure.load(), 1u);

  const char* want[] = {
      "Failed to request latency snapshot with observation loop",
      "Failed to request hc latency snapshot with observation loop",
      "Failed to request data limit snapshot with observation loop",
      "Failed to request channel capacity snapshot with observation loop",
      "Failed to register data limit \"upload\" with observation loop",
      "Failed to register channel probe \"hc\" with observation loop",
  };
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find(std::string(" ERROR syncer::observe: ") + want[i] + "\n"), std::string::npos) << lines[i];
}

TEST(Observer, LoopEndsWhenTheLastObserverGoes) {
  Running r;
  auto second = r.obs;
  std::weak_ptr<ObserverCounters> counters = r.obs->shared_counters();
  r.obs->send(QnApiFailure{true});
  r.api();
  r.obs.reset();
  EXPECT_FALSE(r.loop.is_finished());
  second.reset();
  EXPECT_TRUE(block_on(r.rt, r.loop.join()));
  eventually([&] { return counters.expired(); });
}

TEST(Observer, SpawnedObserverProbesItsOwnQueueAndEndsWithItsHolders) {
  auto rt = test_runtime();
  auto obs = spawn_observer(rt);
  std::weak_ptr<ObserverCounters> counters = obs->shared_counters();
  EXPECT_EQ(block_on(rt, obs->request_channel_capacity_snapshot()),
            (ChannelCapacityMap{{"observer", kObservationQueueCap}}));
  obs.reset();
  eventually([&] { return counters.expired(); });
}

TEST(Observer, EightReportingThreadsWhileSnapshotsAreTaken) {
  Running r;
  SyncerStatValues stats;
  constexpr int kThreads = 8, kPer = 3000;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        r.obs->send(QnApiSuccess{static_cast<uint8_t>(t % 5), static_cast<uint64_t>(i)});
        if (i % 500 == 0) r.obs->send(QnApiFailure{true});
        stats.update(SyncerStat::simple(SyncerStat::Kind::qnapi_success, 1));
        if (i % 100 == 0) stats.update(SyncerStat::probe_deduped(1, "File1M"));
      }
      finished.fetch_add(1);
    });
  uint64_t seen = 0;
  auto take = [&] {
    for (const auto& [k, s] : r.api()) seen += s.count;
    (void)block_on(r.rt, r.obs->request_channel_capacity_snapshot());
    (void)stats.debug();
  };
  while (finished.load() < kThreads) take();
  for (auto& t : threads) t.join();
  take();
  uint64_t dropped = r.obs->counters().send_failure.load();
  EXPECT_LE(seen, uint64_t(kThreads) * kPer);
  EXPECT_GE(seen + dropped, uint64_t(kThreads) * kPer);  // dropped also counts failure reports
  EXPECT_EQ(stats.qnapi_success.load(), uint64_t(kThreads) * kPer);
  EXPECT_EQ(stats.probe_deduped_file_1m.load(), uint64_t(kThreads) * (kPer / 100));
  EXPECT_EQ(stats.probe_deduped_size.load(), uint64_t(kThreads) * (kPer / 100));
}

}  // namespace
}  // namespace syncer::observe
