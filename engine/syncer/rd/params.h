#pragma once
// Everything the service decides about one read session before it exists. Built
// by the C builder, filled by its setters, copied and validated by the new-read
// command.

#include <cstdint>
#include <optional>
#include <string>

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

  // 100059 when the buffer alignment is not a power of two or is 0.
  infra::Expected<infra::Unit, error::Error> validate() const;
  // The snapshot a look-up or cached read works on: the request's in multi-snapshot mode,
  // else the session's; 100035 when both or neither are set, or the request's is empty.
  infra::Expected<std::string, error::Error> is_valid_snapshot(const std::optional<std::string>& requested) const;
  // A field-by-field copy; the token sender is shared.
  ReadParams clone() const { return *this; }
  // Overwrites the session's and the proxies' secrets and drops this record's share
  // of the token sender.
  void wipe_secrets();
  // Every field but secrets.
  std::string debug() const;

  std::string quennar_url;
  uint32_t sid = 0;
  uint32_t cid = 0;
  std::string snapshot_id;  // empty: multi-snapshot mode
  qnspec::session::Session session;
  std::string tenant_id;
  uint64_t job_id = 0;
  WorkloadType workload_type = WorkloadType::Invalid;
  Proxy proxy;
  uint64_t mem_limit = 0;  // MiB
  uint64_t bw_limit = 0;   // bytes per second
  uint64_t io_threads = 1;
  uint64_t blocking_threads = 3;
  uint64_t cpu_threads = 1;
  uint8_t codec = 0;  // no export sets it
  uint64_t connect_timeout = 0;  // ms
  uint64_t meta_timeout = 0;     // ms
  uint64_t data_timeout = 0;     // ms
  qnspec::cset::RetryInfo meta_retry_info;
  qnspec::cset::RetryInfo data_retry_info;
  bool ssl_insecure = false;
  bool kw_ssl_insecure = false;
  uint64_t buffer_alignment = 1;
  uint64_t file_limit = 0;  // 0: no limit
  uint8_t file_weight_factor = 0;
  uint32_t data_limit = 0;  // MiB

 private:
  ReadParams() = default;
};

}  // namespace syncer::rd
