#pragma once
// The parameters of a read (restore) session, as the C builder and setters fill them.

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/expected.h"
#include "qnspec/session.h"
#include "qnspec/sync_config.h"
#include "syncer/error.h"
#include "syncer/proxy.h"
#include "syncer/workload.h"

namespace syncer::rd {

class ReadParams {
 public:
  // Fails with 100064 when the workload name is not a known one.
  static infra::Expected<ReadParams, error::Error> new_(std::string quennar_url, uint32_t sid, uint32_t cid,
                                                        std::string snapshot_id, qnspec::session::Session session,
                                                        std::string tenant_id, uint64_t job_id,
                                                        std::string_view workload_type);
  // A field-by-field copy; the token sender is shared.
  ReadParams clone() const { return *this; }
  // Tokens, user names and passwords print as SecretString.
  std::string debug() const;

  std::string quennar_url;
  uint32_t sid = 0;
  uint32_t cid = 0;
  std::string snapshot_id;  // empty: every look-up names its own snapshot
  qnspec::session::Session session;
  std::string tenant_id;
  uint64_t job_id = 0;
  WorkloadType workload_type = WorkloadType::Invalid;
  Proxy proxy;
  uint64_t mem_limit = 0;  // MiB
  uint64_t bw_limit = 0;   // bytes per second, 0 no limit
  uint64_t io_threads = 1;
  uint64_t blocking_threads = 3;
  uint64_t cpu_threads = 1;
  uint64_t connect_timeout = 0;  // ms
  uint64_t meta_timeout = 0;     // ms
  uint64_t data_timeout = 0;     // ms
  qnspec::cset::RetryInfo meta_retry_info;
  qnspec::cset::RetryInfo data_retry_info;
  bool ssl_insecure = false;
  bool kw_ssl_insecure = false;
  uint64_t buffer_alignment = 1;
  uint64_t file_limit = 0;  // permits, 0 no limit
  uint8_t file_weight_factor = 0;
  uint32_t data_limit = 0;  // MiB in flight
  uint8_t codec = 0;        // 0 MessagePack, 1 JSON; no setter changes it

 private:
  ReadParams() = default;
};

}  // namespace syncer::rd
