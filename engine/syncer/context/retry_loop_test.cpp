#include "syncer/context/retry_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "engtest/recording_clients.h"
#include "infra/test_util.h"
#include "syncer/stats.h"

namespace syncer::retry {
namespace {

using namespace std::chrono_literals;
using context::Context;
using context::ContextBuilder;
using context::TaskParams;
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;

struct Side {
  int reports = 0;
  std::string interface_uniqid() { return "if-7"; }
  void report_error(const Error&, const std::string& uniqid, uint64_t) {
    EXPECT_EQ(uniqid, "if-7");
    ++reports;
  }
  Error to_error(const Error& e) { return e; }
  std::string debug(const Error& e) { return e.debug(); }
};

// One scripted attempt: how long it takes on the test clock, and its outcome.
struct Step {
  std::chrono::milliseconds takes{0};
  std::optional<Error> fails;  // none: success with 7
};

Error net() { return Error(ErrorKind(Tag::Network, "connection reset")); }

struct Loop {
  infra::testing::ClockGuard clock;
  infra::testing::LogCapture cap{"debug"};
  std::shared_ptr<engtest::RecordingFactory> factory = std::make_shared<engtest::RecordingFactory>();
  std::shared_ptr<Context> ctx;
  Side side;
  int attempts = 0;

  explicit Loop(bool abort_on_api_error = false, uint64_t connect = 0, uint64_t meta = 0) {
    qnspec::session::Session s;
    s.session_id = "sid-9";
    auto p = bkp::BackupParams::new_("qn.example:443", 1, 2, s, "t", 3, "fs");
    p->abort_on_api_error = abort_on_api_error;
    p->connect_timeout = connect;
    p->meta_timeout = meta;
    auto r = ContextBuilder::new_(TaskParams{std::move(*p)})
                 .with_runtime(infra::testing::test_runtime())
                 .with_client_factory(factory)
                 .build();
    ctx = std::move(*r);
  }

  // Runs the loop to its end, moving the test clock whenever it sleeps.
  infra::Expected<int, Error> run(qnspec::cset::RetryInfo policy, std::vector<Step> steps,
                                  CallFamily family = CallFamily::Service, bool session_fatal_only = false) {
    auto script = std::make_shared<std::deque<Step>>(steps.begin(), steps.end());
    auto clk = clock.clk;
    auto task = [this, policy, script, clk, family, session_fatal_only]() -> boost::asio::awaitable<infra::Expected<int, Error>> {
      // Named locals: GCC 12 ends temporaries inside a co_await expression too early.
      std::string api = "restsdk::QnApi::test_call";
      auto fatal = [c = ctx, session_fatal_only] {
        return session_fatal_only ? c->session().fatal_err() : c->fatal_err();
      };
      auto attempt = [this, script, clk, family](const Attempt& a) -> boost::asio::awaitable<infra::Expected<int, Error>> {
        ++attempts;
        EXPECT_EQ(a.session.has_value(), family == CallFamily::Service);
        Step s = script->front();
        script->pop_front();
        clk->advance(s.takes);
        if (s.fails) co_return infra::unexpected(*s.fails);
        co_return 7;
      };
      auto r = co_await retry::run<int>(ctx, std::move(api), family, policy, side, std::move(fatal), std::move(attempt));
      co_return r;
    };
    auto h = ctx->runtime().spawn(task());
    while (!h.is_finished()) {
      if (clk->pending() > 0) clk->advance(1ms);
      else std::this_thread::sleep_for(50us);
    }
    auto rt = infra::testing::test_runtime();
    auto r = infra::testing::block_on(rt, h.join());
    return std::move(*r);
  }

  std::vector<std::string> retry_lines() {
    std::vector<std::string> out;
    for (auto& l : cap.lines())
      if (l.find("op=\"qn-retry\"") != std::string::npos) out.push_back(l);
    return out;
  }
};

qnspec::cset::RetryInfo policy(uint32_t init, uint32_t duration, float exponent = 2.0f) {
  return {init, 10000, exponent, duration, 0};
}

std::string status_of(const std::string& line) {
  auto p = line.find("status=\"");
  return line.substr(p + 8, line.find('"', p + 8) - p - 8);
}

bool has(const std::string& line, std::string_view s) { return line.find(s) != std::string::npos; }

TEST(RetryLoop, EventSequenceUnderOneSequenceId) {
  Loop l;
  auto r = l.run(policy(100, 10000), {{0ms, net()}, {0ms, net()}, {0ms, std::nullopt}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  auto lines = l.retry_lines();
  std::vector<std::string> statuses;
  for (auto& x : lines) statuses.push_back(status_of(x));
  EXPECT_EQ(statuses, (std::vector<std::string>{"init", "resume", "retry", "resume", "retry", "resume", "ok"}));
  const auto seq = lines[0].substr(lines[0].find("seq_id="), lines[0].find(" api=") - lines[0].find("seq_id="));
  for (auto& x : lines) {
    EXPECT_TRUE(has(x, seq)) << x;
    EXPECT_TRUE(has(x, "api=\"restsdk::QnApi::test_call\"")) << x;
  }
  EXPECT_TRUE(has(lines[2], "retry_count=0"));
  EXPECT_TRUE(has(lines[2], "retry_after=100 retry_duration=10000 in_use_interface=\"if-7\""));
  EXPECT_TRUE(has(lines[2], "error=\"Error { kind: Network Error: \\\"connection reset\\\", abort_hint: false }\"")) << lines[2];
  EXPECT_TRUE(has(lines[4], "retry_count=1"));
  EXPECT_TRUE(has(lines[4], "retry_after=200"));
  EXPECT_TRUE(has(lines[6], "retry_count=2"));
  EXPECT_EQ(l.attempts, 3);
  EXPECT_EQ(l.side.reports, 2);
  const auto& st = l.ctx->stats();
  EXPECT_EQ(st.qnapi_start.load(), 3u);
  EXPECT_EQ(st.qnapi_retry.load(), 2u);
  EXPECT_EQ(st.qnapi_failure.load(), 2u);
  EXPECT_EQ(st.qnapi_success.load(), 1u);
}

TEST(RetryLoop, EndingsAndAbortOnApiError) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint32_t duration;
    const char* last_status;
    int attempts;
  };
  const Case cases[] = {
      {"duration 0 runs once", {{0ms, net()}}, 0, "fail:retry-exhausted", 1},
      {"not retryable", {{0ms, Error(ErrorKind(Tag::Unknown, "bad"))}}, 10000, "fail:non-retryable", 1},
      {"cache server view is not retried", {{0ms, net().map_err_kw_specific()}}, 10000, "fail:non-retryable", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop l(true);
    auto r = l.run(policy(100, c.duration), c.steps);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().abort_hint());
    EXPECT_EQ(l.attempts, c.attempts);
    EXPECT_EQ(status_of(l.retry_lines().back()), c.last_status);
    ASSERT_TRUE(l.ctx->fatal_err());
    EXPECT_EQ(l.ctx->fatal_err()->errcode(), r.error().errcode());
  }
  Loop plain(false);
  auto r = plain.run(policy(100, 0), {{0ms, net()}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().abort_hint());
  EXPECT_FALSE(plain.ctx->fatal_err());
}

TEST(RetryLoop, HeldFatalErrorSendsNothing) {
  Loop l;
  l.ctx->session().set_session_ended();
  auto r = l.run(policy(100, 10000), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100100);
  EXPECT_EQ(l.attempts, 0);
  EXPECT_EQ(l.ctx->stats().qnapi_start.load(), 0u);
  auto lines = l.retry_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(has(lines[2], "ERROR"));
  EXPECT_TRUE(has(lines[2], "status=\"fail:fatal-error\""));
  EXPECT_TRUE(has(lines[2], "retry_count=0"));
}

TEST(RetryLoop, PauseIsNotCounted) {
  Loop l;
  l.ctx->pause();
  auto clk = l.clock.clk;
  std::thread resumer([&] {
    // Ten minutes paused, far beyond the budget; then resume.
    infra::testing::eventually([&] { return l.ctx->session().pause_event().get(); });
    std::this_thread::sleep_for(20ms);
    clk->advance(600s);
    l.ctx->resume();
  });
  auto r = l.run(policy(100, 150, 1.0f), {{0ms, net()}, {0ms, net()}, {0ms, std::nullopt}});
  resumer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(l.attempts, 3);
  auto lines = l.retry_lines();
  EXPECT_TRUE(has(lines[1], "pause=600000")) << lines[1];
}

TEST(RetryLoop, AttemptTimeIsCappedUnlessTheCapIsZero) {
  struct Case {
    uint64_t connect, meta;
    int attempts;
    const char* spent;
  };
  const Case cases[] = {
      {400, 600, 3, "api_spent=3000 sleep_spent=200"},  // 1 s counted per 5 s attempt
      {0, 0, 1, "api_spent=5000 sleep_spent=0"},         // a cap of 0 counts the whole attempt
  };
  for (const auto& c : cases) {
    Loop l(false, c.connect, c.meta);
    auto r = l.run(policy(100, 3000, 1.0f), {{5s, net()}, {5s, net()}, {5s, net()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(l.attempts, c.attempts);
    auto last = l.retry_lines().back();
    EXPECT_EQ(status_of(last), "fail:retry-exhausted");
    EXPECT_TRUE(has(last, c.spent)) << last;
    EXPECT_TRUE(has(last, "api_latency=5000"));
  }
}

TEST(RetryLoop, TwoFailingWrappersKeepTheFirstError) {
  Loop l(true);
  auto first = l.run(policy(100, 0), {{0ms, Error(ErrorKind(Tag::Unknown, "first"))}});
  // As if it had started before the first failed: it does not see the first error.
  auto second =
      l.run(policy(100, 0), {{0ms, Error(ErrorKind(Tag::Unknown, "second"))}}, CallFamily::DataUrl, true);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().abort_hint());
  EXPECT_EQ(l.ctx->fatal_err()->to_string(), "Unknown error first");
  // The data family reports to its own counters and writes no qn-retry events.
  EXPECT_EQ(l.ctx->stats().s3api_start.load(), 1u);
  EXPECT_EQ(l.ctx->stats().s3api_failure.load(), 1u);
  EXPECT_EQ(l.ctx->stats().qnapi_start.load(), 1u);
}

}  // namespace
}  // namespace syncer::retry
