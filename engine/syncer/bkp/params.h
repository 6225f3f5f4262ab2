#pragma once
// Everything the service decides about one engine backup session before it exists.
// Built by the C builder, filled by its setters, validated and copied by the
// new-backup command.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/expected.h"
#include "qnspec/session.h"
#include "qnspec/sync_config.h"
#include "restsdk/nwrefresh_utils.h"
#include "syncer/error.h"
#include "syncer/proxy.h"
#include "syncer/workload.h"

namespace syncer {

// One value of an attribute map handed in by the service.
struct AttrValue {
  std::vector<uint8_t> value;
  std::optional<std::string> encrypt;  // absent when the caller gave an empty text

  // Succeeds when encrypt is absent or exactly "true"; otherwise 100035.
  infra::Expected<infra::Unit, error::Error> validate(const std::string& attr_id) const;
  bool operator==(const AttrValue&) const = default;
};

}  // namespace syncer

namespace syncer::bkp {

class BackupParams {
 public:
  // Fails with 100064 when the workload name is not a known one.
  static infra::Expected<BackupParams, error::Error> new_(std::string quennar_url, uint32_t storage_id,
                                                          uint32_t cset_id, qnspec::session::Session session,
                                                          std::string tenant_id, uint64_t job_id,
                                                          std::string_view workload_type);

  // The buffer alignment must be a power of two (100059).
  infra::Expected<infra::Unit, error::Error> validate() const;
  void set_nwfilter_params(std::vector<std::string> nwblacklist, std::vector<std::string> nwwhitelist,
                           bool unlisted_is_whitelist, uint32_t ssid_detection_timeout);
  // A field-by-field copy; the token sender is shared.
  BackupParams clone() const { return *this; }
  // Overwrites the session's and the proxies' secrets, and drops this record's share
  // of the token sender.
  void wipe_secrets();
  // Overwrites a session record's tokens.
  static void wipe_session(qnspec::session::Session& s);

  // Every field but secrets: tokens, user names and passwords print as SecretString.
  std::string debug() const;

  std::string quennar_url;
  uint32_t storage_id = 0;
  uint32_t cset_id = 0;
  qnspec::session::Session session;
  std::string tenant_id;
  uint64_t job_id = 0;
  WorkloadType workload_type = WorkloadType::Invalid;
  Proxy proxy;
  std::optional<restsdk::nwrefresh_utils::NetworkFilterParams> nw_filter;
  uint64_t mem_limit = 0;    // MiB
  uint64_t bw_limit = 0;     // bytes per second, 0 no limit
  uint64_t kw_bw_limit = 0;  // bytes per second, 0 no limit
  uint64_t io_threads = 1;
  uint64_t blocking_threads = 3;
  uint64_t cpu_threads = 1;
  uint64_t connect_timeout = 0;  // ms
  uint64_t meta_timeout = 0;     // ms
  uint64_t data_timeout = 0;     // ms
  uint64_t window_expiry = 0;    // seconds since 1970, 0 no window
  uint64_t failed_op_limit = 0x80000;
  uint64_t buffer_alignment = 1;
  qnspec::cset::RetryInfo meta_retry_info;
  qnspec::cset::RetryInfo data_retry_info;
  uint32_t data_limit = 0;  // MiB in flight
  bool ssl_insecure = false;
  bool kw_ssl_insecure = false;
  bool abort_on_api_error = false;
  bool skip_blob_hcache = false;
  uint8_t codec = 0;  // 0 MessagePack, 1 JSON; no setter changes it

 private:
  BackupParams() = default;
};

}  // namespace syncer::bkp
