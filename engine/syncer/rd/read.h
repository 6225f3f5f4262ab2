#pragma once
// A read session as the C interface reaches it: its figures and cache-server
// status, the two ways of ending it, and the error report of a failed command.
// The read machinery implements it.

#include <cstdint>

#include "infra/stats.h"
#include "syncer/error.h"

namespace syncer::rd::read {

// The session's figures, in the order the service reads them.
struct Stats {
  uint32_t num_qnapi_nw_retry = 0;
  uint64_t qnapi_nw_retry_duration = 0;
  uint32_t num_s3api_nw_retry = 0;
  uint64_t s3api_nw_retry_duration = 0;
  uint64_t data_fetched_from_cloud = 0;
  uint64_t data_fetched_from_cache = 0;
  uint64_t blocks_restored_from_bag = 0;
  uint64_t blocks_restored_regular = 0;
  uint64_t restored_bag_comp_bytes = 0;
  uint64_t qn_bytes_inbound = 0;
  uint64_t s3_bytes_inbound = 0;
  uint64_t kw_bytes_inbound = 0;
  uint64_t qn_bytes_outbound = 0;
  uint64_t s3_bytes_outbound = 0;
  uint64_t kw_bytes_outbound = 0;
};

class Read {
 public:
  virtual ~Read() = default;
  virtual Stats stats() const = 0;
  virtual infra::stats::CacheStatus cache_status() const = 0;
  // Marks the server session ended without ending it on the server.
  virtual void done() = 0;
  // The same, when the caller lets its handle go.
  virtual void close() = 0;
  // Records a failed command's error with the session; returns what the caller gets.
  virtual error::Error report_error(error::Error e) = 0;
};

}  // namespace syncer::rd::read
