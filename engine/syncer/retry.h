#pragma once
// The shared pieces of the retry loop every service call runs: sequence ids, the
// next wait, and which failures are worth another attempt.

#include <cstdint>
#include <optional>
#include <string>

#include "qnspec/sync_config.h"
#include "syncer/error.h"

namespace syncer::retry {

// What the REST layer knows about a failed call, carried in a RestClient error's
// wrapped value beside its texts (Wrapped::of<RestFacts>): the service's own
// retryable flag and error code, a bare HTTP status, or the object store's error Code.
struct RestFacts {
  std::optional<bool> service_retryable;
  std::optional<std::string> service_code;
  std::optional<uint16_t> http_status;
  std::optional<std::string> s3_code;
};

// 1, 2, 3, ... for the whole process.
uint64_t get_seq_id();

// The wait after `previous` ms: previous x exponent, capped at max_interval, then a
// uniform pick within +-jitter percent. Computed in 64 bits with jitter capped at 100
// and the result at 4294967295; negative or NaN products give 0.
uint32_t get_new_retry_interval(uint32_t previous, const qnspec::cset::RetryInfo& policy);

// Whether a failed call may be tried again (may log one ERROR line).
bool is_err_retryable(const error::Error& e);

}  // namespace syncer::retry
