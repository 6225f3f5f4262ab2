// The engine's parameter objects: a constructor asks the engine for a
// defaulted object, one setter call per setting fills it, and the call that
// opens the session or operation copies or takes it.
//
// Backup, read and network-check parameters stay engine memory after the
// opening call copied them; their handles give them back with free_* when
// they go, since the engine's token queue stays open while one exists.
// Parameter objects never print: they may carry tokens and passwords.
#pragma once

#include <velmar.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"
#include "lumarc-sys/lumarc_sys.h"

namespace lumarc_sys {

class ProxyAuthHandler : public Handle<::ProxyAuthHandler> {
 public:
  using Handle::Handle;
  ~ProxyAuthHandler() { Close(); }
  ProxyAuthHandler(ProxyAuthHandler&&) noexcept = default;
  ProxyAuthHandler& operator=(ProxyAuthHandler&& o) noexcept {
    Close();
    p_ = o.release();
    return *this;
  }
  void Close() {
    if (p_ != nullptr) free_proxy_auth_handler(release());
  }
};

// Taken over by the parameter constructor it is handed to.
class Session : public Handle<::Session> {
 public:
  using Handle::Handle;
  ::Session* Take() { return release(); }
};
kit::Result<Session> NewSession(std::string_view sessionID, std::string_view refreshToken);

// The texts of a session record; the parameter constructors build it only
// once all their own texts were accepted, so a refusal leaves nothing behind.
struct SessionValues {
  std::string SessionID;
  std::string RefreshToken;  // secret
};

struct RetryValues {
  uint32_t InitInterval = 0;
  uint32_t MaxInterval = 0;
  float Exponent = 0;
  uint32_t Duration = 0;
  uint32_t Jitter = 0;
};

struct ProxyValues {
  std::string Type, Address, Username, Password;
  bool ShouldAuth = false;
};

struct NWFilterValues {
  std::vector<std::string> Blocklist, Allowlist;
  bool UnlistedIsAllowed = false;
  uint32_t SSIDDetectionTimeout = 0;
};

// Owns the engine object until it goes: free_backup_params.
class BackupParams : public Handle<::BackupParams> {
 public:
  using Handle::Handle;
  BackupParams(BackupParams&&) noexcept = default;
  BackupParams& operator=(BackupParams&&) noexcept = delete;
  ~BackupParams();
  void Expiry(uint64_t v) const { set_window_expiry(p_, v); }
  void SSLInsecure(bool v) const { set_ssl_insecure(p_, v); }
  void KWSSLInsecure(bool v) const { set_kw_ssl_insecure(p_, v); }
  void AbortOnAPIError(bool v) const { set_abort_on_api_error(p_, v); }
  void SkipBlobHCache(bool v) const { set_skip_blob_hcache(p_, v); }
  void MetaRetryInfo(const RetryValues& r) const;
  void DataRetryInfo(const RetryValues& r) const;
  void NetworkTimeouts(uint64_t connect, uint64_t meta, uint64_t data) const {
    set_network_timeouts(p_, connect, meta, data);
  }
  void BWLimit(uint64_t v) const { set_bw_limit(p_, v); }
  void KWBWLimit(uint64_t v) const { set_kw_bw_limit(p_, v); }
  void MemLimit(uint64_t v) const { set_mem_limit(p_, v); }
  void FailedOpLimit(uint64_t v) const { set_failed_op_limit(p_, v); }
  void IOThreads(uint32_t v) const { set_io_threads(p_, v); }
  void CPUThreads(uint32_t v) const { set_cpu_threads(p_, v); }
  void BlockingThreads(uint32_t v) const { set_blocking_threads(p_, v); }
  void BufferAlignment(uint64_t v) const { set_buffer_alignment(p_, v); }
  void DataInFlight(uint32_t v) const { set_data_limit(p_, v); }
  kit::Error SetNWFilterParams(const NWFilterValues& f) const;
  kit::Error SetProxy(const ProxyValues& p) const;
  void SetAllowWithoutProxy() const { set_allow_without_proxy_bkp(p_); }
  kit::Result<ProxyAuthHandler> SetTokenAuthProxy() const;
};
// new_session, then new_backup_params, which takes the session over.
kit::Result<BackupParams> NewBackupParams(std::string_view host, uint32_t storageID, uint32_t csetID,
                                          const SessionValues& session, std::string_view tenantID, uint64_t jobID,
                                          std::string_view workload);

class ReadParams : public Handle<::ReadParams> {
 public:
  using Handle::Handle;
  ReadParams(ReadParams&&) noexcept = default;
  ReadParams& operator=(ReadParams&&) noexcept = delete;
  ~ReadParams();
  void SSLInsecure(bool v) const { set_restore_ssl_insecure(p_, v); }
  void KWSSLInsecure(bool v) const { set_restore_kw_ssl_insecure(p_, v); }
  void NetworkTimeouts(uint64_t connect, uint64_t meta, uint64_t data) const {
    set_restore_network_timeouts(p_, connect, meta, data);
  }
  void BWLimit(uint64_t v) const { set_restore_bw_limit(p_, v); }
  void MemLimit(uint64_t v) const { set_restore_mem_limit(p_, v); }
  void MetaRetryInfo(const RetryValues& r) const;
  void DataRetryInfo(const RetryValues& r) const;
  void IOThreads(uint32_t v) const { set_restore_io_threads(p_, v); }
  void CPUThreads(uint32_t v) const { set_restore_cpu_threads(p_, v); }
  void BlockingThreads(uint32_t v) const { set_restore_blocking_threads(p_, v); }
  void BufferAlignment(uint64_t v) const { set_restore_buffer_alignment(p_, v); }
  void DataInFlight(uint32_t v) const { set_read_data_limit(p_, v); }
  void SetFileLimit(uint64_t v) const { set_read_file_limit(p_, v); }
  void SetFileWeightFactor(uint8_t v) const { set_read_file_weight_factor(p_, v); }
  kit::Error SetProxy(const ProxyValues& p) const;
  void SetAllowWithoutProxy() const { set_allow_without_proxy_rd(p_); }
  kit::Result<ProxyAuthHandler> SetTokenAuthProxy() const;
};
// The session comes before the snapshot id here; the export takes them the other way round.
kit::Result<ReadParams> NewReadParams(std::string_view host, uint32_t storageID, uint32_t csetID,
                                      const SessionValues& session, std::string_view snapshotID,
                                      std::string_view tenantID, uint64_t jobID, std::string_view workload);

// Taken over by init_restore.
class RestoreParams : public Handle<::RestoreParams> {
 public:
  using Handle::Handle;
  void DownloadMetaWorkerCount(uint32_t v) const { set_download_meta_worker_count(p_, v); }
  void DownloadMetaMaxSize(uint32_t v) const { set_download_meta_max_size(p_, v); }
  kit::Error SetDiffBaseSnapshotID(std::string_view id) const;
  void SetExcludeQuarantined(bool v) const { set_exclude_quarantined(p_, v); }
  void SetOrderedRestore(bool v) const { set_ordered_restore(p_, v); }
  void SetCheckpointMode(int8_t v) const { set_checkpoint_mode(p_, static_cast<uint8_t>(v)); }
  void SetRestoreContainers(bool v) const { set_restore_containers(p_, v); }
  kit::Error SetIncludeContainers(const std::vector<std::string>& names) const;
  void SetCheckpointAfterContainer(uint64_t v) const { set_checkpoint_after_container(p_, v); }
  ::RestoreParams* Take() { return release(); }
};
kit::Result<RestoreParams> NewRestoreParams(std::string_view checkpointPath, uint64_t checkpointInterval);

// Taken over by init_cache.
class CacheParams : public Handle<::CacheParams> {
 public:
  using Handle::Handle;
  ::CacheParams* Take() { return release(); }
};
kit::Result<CacheParams> NewCacheParams(uint64_t metaAheadCount, uint64_t cacheEntries, uint64_t readAheadCount);

class NetworkCheckParams : public Handle<::NetworkCheckParams> {
 public:
  using Handle::Handle;
  NetworkCheckParams(NetworkCheckParams&&) noexcept = default;
  NetworkCheckParams& operator=(NetworkCheckParams&&) noexcept = delete;
  ~NetworkCheckParams();
  void SSLInsecure(bool meta, bool cache) const { network_check_set_ssl_insecure(p_, meta, cache); }
  void NetworkTimeouts(uint64_t connect, uint64_t meta, uint64_t data) const {
    network_check_set_network_timeouts(p_, connect, meta, data);
  }
  void RetryInfo(const RetryValues& r) const;
  kit::Error SetProxy(const ProxyValues& p) const;
  void SetAllowWithoutProxy() const { network_check_set_allow_without_proxy(p_); }
  kit::Result<ProxyAuthHandler> SetTokenAuthProxy() const;
  kit::Error SetNWFilterParams(const NWFilterValues& f) const;
  kit::Error AddTargetStoreURL(std::string_view url, std::string_view storeType) const;
};
kit::Result<NetworkCheckParams> NewNetworkCheckParams(std::string_view host, uint64_t jobID);

// The opening calls. The parameter object is lent: the engine copies it, and
// the caller's handle gives it back as soon as the call returned.
kit::Error NewBackup(uint64_t reqid, const Dispatcher& d, const BackupParams& params);
kit::Error NewRead(uint64_t reqid, const Dispatcher& d, const ReadParams& params);
kit::Error NewNetworkCheck(uint64_t reqid, const Dispatcher& d, const NetworkCheckParams& params);

// Hash-cache kinds, taken over by init_map.
kit::Result<::HCacheType*> GetSqliteHCache(std::string_view rootDir);
kit::Result<::HCacheType*> GetCloudSQLiteHC(std::string_view workDir);
::HCacheType* GetNoHCache();

}  // namespace lumarc_sys
