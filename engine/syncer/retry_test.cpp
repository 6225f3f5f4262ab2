#include "syncer/retry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "infra/test_util.h"

namespace syncer::retry {
namespace {

using error::Error;
using error::ErrorKind;
using error::Wrapped;
using Tag = ErrorKind::Tag;

TEST(Retry, SequenceIdsCountUp) {
  auto a = get_seq_id();
  EXPECT_EQ(get_seq_id(), a + 1);
  EXPECT_EQ(get_seq_id(), a + 2);
}

TEST(Retry, NextIntervalTable) {
  struct Case {
    uint32_t previous;
    float exponent;
    uint32_t max;
    uint32_t jitter;
    uint32_t lo, hi;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {1000, 2.0f, 30000, 10, 1800, 2200},
      {1000, 2.0f, 1500, 0, 1500, 1500},
      {1000, 2.0f, 1500, 20, 1200, 1800},
      {1000, 0.5f, 30000, 0, 500, 500},         // an exponent below 1 shrinks the wait
      {1000, -2.0f, 30000, 10, 0, 0},           // a negative product gives 0
      {1000, nan, 30000, 10, 0, 0},             // so does NaN
      {1000, 2.0f, 86400000, 150, 0, 4000},     // jitter above 100 is capped: no inverted range
      {4000000000u, 2.0f, 4294967295u, 50, 2147483647u, 4294967295u},  // saturates, never wraps
  };
  for (const auto& c : cases) {
    qnspec::cset::RetryInfo p{0, c.max, c.exponent, 0, c.jitter};
    for (int i = 0; i < 50; ++i) {
      auto v = get_new_retry_interval(c.previous, p);
      EXPECT_GE(v, c.lo) << c.previous << " x " << c.exponent;
      EXPECT_LE(v, c.hi) << c.previous << " x " << c.exponent;
    }
  }
}

Error rest(RestFacts f, std::string debug = "RestError") {
  return Error(ErrorKind(Tag::RestClient).inner(Wrapped::of(f, debug, debug)));
}

TEST(Retry, RetryableTable) {
  infra::testing::LogCapture cap("info");
  struct Case {
    const char* what;
    Error err;
    bool retryable;
  };
  const Case cases[] = {
      {"service says no, status 503", rest({false, std::nullopt, 503, std::nullopt}), false},
      {"service says yes", rest({true, std::nullopt, std::nullopt, std::nullopt}), true},
      {"bare 503", rest({std::nullopt, std::nullopt, 503, std::nullopt}), true},
      {"bare 429", rest({std::nullopt, std::nullopt, 429, std::nullopt}), true},
      {"bare 404", rest({std::nullopt, std::nullopt, 404, std::nullopt}), false},
      {"SlowDown", rest({std::nullopt, std::nullopt, std::nullopt, "SlowDown"}), true},
      {"AccessDenied", rest({std::nullopt, std::nullopt, std::nullopt, "AccessDenied"}), false},
      {"other REST error with a network word", rest({}, "hyper::Error(Io, Kind(ConnectionReset))"), true},
      {"other REST error", rest({}, "BadRequest"), false},
      {"network", Error(ErrorKind(Tag::Network, "x")), true},
      {"service unavailable", Error(ErrorKind(Tag::QuennarServiceUnavailable, "x")), true},
      {"token expired", Error(Tag::QuennarTokenExpired), true},
      {"cache server unavailable", Error(Tag::QuillmereUnavailable), false},
      {"hash cache timed out", Error(ErrorKind(Tag::HashCache).inner(Wrapped("t", "Sqlite(TimedOut)"))), true},
      {"io refused", Error(ErrorKind(Tag::Io).inner(Wrapped("r", "Os { kind: ConnectionRefused }"))), true},
      {"plain message with a network word", Error(ErrorKind(Tag::Message, "TimedOut")), false},
      {"certificate", Error(ErrorKind(Tag::CertificateVerifyFailed, "bad cert")), false},
      {"proxy authentication", Error(ErrorKind(Tag::ProxyAuthentication, "407 from proxy")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_err_retryable(c.err), c.retryable) << c.what;
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR syncer::retry: Got SSLCertVerify error : \"None\" op=\"is_retryable\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Got Proxy authentication fail error : \"407 from proxy\" op=\"is_retryable\""),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace syncer::retry
