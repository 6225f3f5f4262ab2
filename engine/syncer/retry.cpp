#include "syncer/retry.h"

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <string_view>

#include "infra/debugfmt.h"
#include "infra/logger.h"

namespace syncer::retry {

namespace {

using Tag = error::ErrorKind::Tag;
constexpr std::string_view kTarget = "syncer::retry";

std::atomic<uint64_t> g_sequence{1};

// Words of the lower layers' debug texts that mark a transient network failure.
constexpr std::array<std::string_view, 15> kRetryableWords{
    "ConnectionRefused", "ConnectionReset",  "ConnectionAborted", "BrokenPipe",
    "TimedOut",          "UnexpectedEof",    "IncompleteMessage", "failed to lookup address information",
    "connection was not ready", "No route to host", "NO_ERROR", "PROTOCOL_ERROR",
    "STREAM_CLOSED",     "REFUSED_STREAM",   "Network is unreachable"};

bool wraps_other_layer(Tag t) {
  switch (t) {
    case Tag::Io:
    case Tag::RestClient:
    case Tag::TaskJoin:
    case Tag::CpuPoolBuild:
    case Tag::ReplyDropped:
    case Tag::PermitAcquire:
    case Tag::HashCache:
    case Tag::Infra:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint64_t get_seq_id() { return g_sequence.fetch_add(1, std::memory_order_relaxed); }

uint32_t get_new_retry_interval(uint32_t previous, const qnspec::cset::RetryInfo& policy) {
  float x = static_cast<float>(previous) * policy.exponent;
  x = std::min(x, static_cast<float>(policy.max_interval));
  uint64_t e = 0;
  if (!(x > 0)) e = 0;  // negative or NaN
  else if (x >= 4294967295.0f) e = 4294967295u;
  else e = static_cast<uint64_t>(x);
  const uint64_t jitter = std::min<uint64_t>(policy.jitter, 100);
  const uint64_t lo = (100 - jitter) * e / 100;
  const uint64_t hi = std::min<uint64_t>((100 + jitter) * e / 100, 4294967295u);
  if (lo >= hi) return static_cast<uint32_t>(std::min<uint64_t>(lo, 4294967295u));
  // On the heap: 2.5 KiB of engine state kept out of every thread's static TLS.
  thread_local std::unique_ptr<std::mt19937_64> rng;
  if (!rng) rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  return static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(lo, hi)(*rng));
}

bool is_err_retryable(const error::Error& e) {
  const auto& k = e.kind();
  const Tag tag = k.tag();
  const std::string t = wraps_other_layer(tag) ? k.inner_value().debug() : std::string("None");
  if (tag == Tag::RestClient) {
    if (const auto* f = k.inner_value().get<RestFacts>()) {
      if (f->service_retryable) return *f->service_retryable;
      if (f->http_status) {
        auto s = *f->http_status;
        return s == 408 || s == 429 || s == 502 || s == 503 || s == 504;
      }
      if (f->s3_code) {
        const auto& c = *f->s3_code;
        return c == "SlowDown" || c == "InternalError" || c == "OperationTimedOut" || c == "ServiceUnavailable";
      }
    }
  }
  switch (tag) {
    case Tag::CertificateVerifyFailed:
      VLOG_ERROR(kTarget).message("Got SSLCertVerify error : " + infra::debugfmt::quoted(t)).field("op", "is_retryable");
      return false;
    case Tag::QuennarServiceUnavailable:
    case Tag::Network:
    case Tag::QuennarTokenExpired:
      return true;
    case Tag::ProxyAuthentication:
      VLOG_ERROR(kTarget)
          .message("Got Proxy authentication fail error : " + infra::debugfmt::quoted(k.text_value()))
          .field("op", "is_retryable");
      return false;
    default:
      break;
  }
  for (auto w : kRetryableWords)
    if (t.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace syncer::retry
