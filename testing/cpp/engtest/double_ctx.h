// A gtest fixture for engine calls against the local storage-service double: one double
// with h2 and one HTTP/1.1-only double per suite (same test CA), backup contexts with live
// sessions on either, fault rules, the request log, and a driver that runs a call while
// moving the test clock over every retry wait the loop announces. The double keeps its
// stored state across resets, so every test (or fresh_cset()) works on a change set of
// its own.
//
//   class MyCalls : public engtest::DoubleCtx {};
//   TEST_F(MyCalls, X) {
//     auto ctx = backup_ctx();
//     fault(8, {{"status", 503}});
//     auto r = drive(set_x(ctx));
//     EXPECT_TRUE(ctx_violations_empty());
//   }
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "infra/test_util.h"
#include "double_pair.h"
#include "double_session.h"
#include "storage_double.h"
#include "syncer/bkp/params.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"

namespace engtest {

class DoubleCtx : public DoublePair {
 protected:
  static constexpr uint32_t kStorage = 7;

  void SetUp() override {
    reset_all();
    fresh_cset();
  }
  // Moves the test to a change set no test used before (with the default profile).
  void fresh_cset() {
    cset_ = next_cset_++;
    put_all(profile_path(), kProfile);
  }
  std::string profile_path() const { return "/profiles/7/" + std::to_string(cset_); }
  void TearDown() override {
    expect_no_violations();
    for (auto& c : made_)
      if (auto ctx = c.lock()) ctx->session().set_session_ended();
  }
  // A reset keeps profiles and an update merges: what tests may change, put back.
  static inline const json kProfile = {{"replyCodec", nullptr}, {"pageSize", 100}};

  void profile(json p) { ctl("PUT", profile_path(), std::move(p)); }
  // A fault on the service listener for that call: `times` answers after `after` requests.
  void fault(int call, json action, int times = 1, int after = 0) {
    ctl("POST", "/faults", {{"match", {{"listener", "service"}, {"call", call}}}, {"after", after}, {"times", times},
                            {"action", std::move(action)}});
  }
  // Requests the double answered itself for that call (fault answers are not logged).
  json calls(int call) const {
    json out = json::array();
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == "service" && e["call"] == call) out.push_back(e);
    return out;
  }

  qnspec::session::Session open_session() {
    const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", kStorage}, {"csetId", cset_}, {"tenantId", "t"}});
    return engtest::to_session(s);
  }
  std::shared_ptr<syncer::context::Context> make(syncer::context::TaskParams p) {
    auto r = syncer::context::ContextBuilder::new_(std::move(p))
                 .with_runtime(rt_)
                 .with_client_factory(std::make_shared<syncer::context::RestClientFactory>())
                 .build();
    if (!r) throw std::runtime_error(r.error().debug());
    made_.push_back(*r);
    return std::move(*r);
  }
  // A backup context on the current double; `tweak` may change the parameters. The default
  // service policy: first wait 1000 ms, budget 5000 ms, no jitter.
  std::shared_ptr<syncer::context::Context> backup_ctx(bool json_codec = false,
                                                       std::function<void(syncer::bkp::BackupParams&)> tweak = {}) {
    auto p = syncer::bkp::BackupParams::new_(dbl()->ServiceHost(), kStorage, cset_, open_session(), "t", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    p->codec = json_codec ? 1 : 0;
    p->meta_retry_info = {1000, 30000, 2.0f, 5000, 0};
    if (tweak) tweak(*p);
    return make(syncer::context::TaskParams{std::move(*p)});
  }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    boost::asio::co_spawn(rt_.executor(), std::move(aw), [p](std::exception_ptr e, T v) {
      if (e) p->set_exception(e);
      else p->set_value(std::move(v));
    });
    return f;
  }
  // Waits for the call, moving the test clock over each retry wait the loop announces.
  template <class T>
  T drive(boost::asio::awaitable<T> aw) {
    auto f = spawn(std::move(aw));
    int idle = 0;
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      const size_t seen = retries_seen_;
      auto r = lines_with("status=\"retry\"");
      for (; retries_seen_ < r.size(); ++retries_seen_) {
        last_wait_ms_ = std::stoull(log_field(r[retries_seen_], "retry_after"));
        clock_.clk->advance(std::chrono::milliseconds(last_wait_ms_));
      }
      // A sleep that began after the clock moved needs the move again.
      if (retries_seen_ != seen) idle = 0;
      else if (++idle >= 20 && last_wait_ms_ != 0) {
        clock_.clk->advance(std::chrono::milliseconds(last_wait_ms_));
        idle = 0;
      }
    }
    return f.get();
  }
  std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : log_.lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t count(const std::string& needle) { return lines_with(needle).size(); }

  static inline uint32_t next_cset_ = 100;
  uint32_t cset_ = 0;
  infra::testing::ClockGuard clock_;
  infra::testing::LogCapture log_{"debug"};
  infra::runtime::SpannedRuntime rt_ = infra::testing::test_runtime();
  std::vector<std::weak_ptr<syncer::context::Context>> made_;
  size_t retries_seen_ = 0;
  uint64_t last_wait_ms_ = 0;
};

}  // namespace engtest
