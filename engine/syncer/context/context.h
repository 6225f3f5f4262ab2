#pragma once
// The operation context: the frame every stage, handler and background task of one
// engine operation (backup, read, expunge, network check) shares by reference
// counting. It holds the parameters, the server session with its clients, the CPU
// pool, the memory allocator, the facts learned once from the server, the error slots
// and the statistics counters. Every engine subsystem includes this header, so it
// stays light: the heavy parts live in context.cpp.
//
//   auto ctx = ContextBuilder::new_(TaskParams{std::move(bp)}).with_runtime(rt).build();  // or an Error
//   ctx->report_qnapi_start();
//   auto v = co_await cpu_task(*ctx, [] { return checksum(block); });   // syncer/context/cpu_task.h

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/rate_limiter.h"
#include "syncer/error.h"
#include "syncer/workload.h"

namespace infra::runtime {
class SpannedRuntime;
class CpuPool;
}  // namespace infra::runtime
namespace infra::mem {
class Allocator;
}
namespace infra::sync {
class Semaphore;
}
namespace qnspec {
class SecretString;
}
namespace qnspec::snapshot {
struct ResyncInfo;
}
namespace qnspec::cset {
struct GetSyncConfigRsp;
struct BatchingBoundaries;
struct RetryInfo;
}  // namespace qnspec::cset
namespace infra::stats {
struct CacheStatus;
}
namespace restsdk::restclient {
struct RestClientParams;
}
namespace syncer::bkp {
class BackupParams;
}
namespace syncer::rd {
class ReadParams;
}
namespace syncer::expunge {
struct ExpungeParams;
}
namespace syncer::network_check {
struct NetworkCheckParams;
}
namespace syncer::observe {
class SyncerStat;
class SyncerStatValues;
class ChannelProbe;
}  // namespace syncer::observe
namespace syncer::rst::fileio {
class WeightedFileAllocator;
}

namespace syncer::context {

struct TaskParams;
class ActiveSession;
class ClientFactory;

class Context {
 public:
  struct Impl;
  explicit Context(std::unique_ptr<Impl> impl);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- runtime, parameters, shared parts
  const infra::runtime::SpannedRuntime& runtime() const;
  const TaskParams& params() const;
  ActiveSession& session() const;
  std::shared_ptr<ActiveSession> session_ref() const;
  const infra::mem::Allocator& allocator() const;
  // The process CPU pool; made on first use when the build did not take one.
  infra::Expected<std::shared_ptr<infra::runtime::CpuPool>, error::Error> cpu_pool() const;
  observe::SyncerStatValues& stats() const;

  // Fail with Unknown and the Part's text for another operation kind.
  infra::Expected<const bkp::BackupParams*, error::Error> backup_params() const;
  infra::Expected<const rd::ReadParams*, error::Error> read_params() const;
  infra::Expected<const expunge::ExpungeParams*, error::Error> expunge_params() const;
  bool skip_blob_hcache() const;
  // InvalidWorkloadType (with its ERROR line) for a network check or Invalid.
  infra::Expected<WorkloadType, error::Error> get_workload_type() const;

  // --- facts of the snapshot start; the first store wins
  void set_snapshot_id(std::string id);
  std::optional<std::string> snapshot_id() const;
  void set_checksum_algo(std::string algo);
  std::optional<std::string> checksum_algo() const;
  void set_resyncinfo(qnspec::snapshot::ResyncInfo info);
  // Without resync information: the ERROR line, then false / an Unknown error.
  bool cache_resync() const;
  infra::Expected<std::string, error::Error> get_mode() const;
  infra::Expected<std::string, error::Error> get_stage() const;
  infra::Expected<uint64_t, error::Error> get_resync_id() const;

  // --- error slots
  void set_err(error::Error e);
  // Applies the abort-hint policy, records the error where it says so, and hands it back.
  error::Error report_error(error::Error e);
  bool err_reported() const;
  // job_aborted, else err, else the session's own.
  std::optional<error::Error> fatal_err() const;
  // Returns fatal_err() once one of the three is recorded (at once when one is).
  boost::asio::awaitable<error::Error> wait_fatal_err() const;
  void set_job_aborted();
  // True only for the call that set it.
  bool set_hc_gen_incremented();
  // Clears the mark after a raise that failed, so the next corruption tries again.
  void clear_hc_gen_incremented();
  // One permit: callers that may raise the hash-cache generation hold it from the mark
  // test to the end of the raise, so a later caller sees whether the raise held.
  infra::sync::Semaphore& hc_gen_lock() const;

  // --- statistics and call reports; never wait
  void update_stat(observe::SyncerStat stat) const;
  void report_qnapi_start() const;
  void report_qnapi_success_with_latency(std::string_view api, uint64_t latency_ms) const;
  void report_qnapi_retry() const;
  void report_qnapi_failure(const error::Error& e) const;
  void report_s3api_start() const;
  void report_s3api_success_with_latency(std::string_view api, uint64_t latency_ms) const;
  void report_s3api_retry() const;
  void report_s3api_failure(const error::Error& e) const;
  // Registers the probe with the session's observer, if there is one.
  boost::asio::awaitable<void> register_channel_probe(std::string name, observe::ChannelProbe probe) const;

  // --- pause, bandwidth, interfaces, file permits
  void pause();
  void resume();
  bool is_paused() const;
  void refresh_bwlimit(uint64_t bytes_per_sec);
  std::vector<std::string> get_inuse_nwinterfaces() const;
  infra::Expected<infra::Unit, error::Error> set_file_limit(uint64_t limit);
  std::shared_ptr<rst::fileio::WeightedFileAllocator> file_allocator() const;

  // --- sync configuration (installed once; 100068 while absent)
  // Checks the bags and the weighting factor (100029), applies the operation's
  // data-in-flight setting, lower-cases the extension rules, then installs once; a
  // second install changes nothing.
  infra::Expected<infra::Unit, error::Error> set_sync_config(qnspec::cset::GetSyncConfigRsp cfg);
  infra::Expected<const qnspec::cset::GetSyncConfigRsp*, error::Error> get_sync_config() const;
  // The bag size of that exact sync-method name, else the default.
  infra::Expected<uint32_t, error::Error> get_bag_group_size(std::string_view sync_method) const;
  // Bytes of block data in flight (maxDataSize MiB x 2^20, in 64 bits).
  infra::Expected<uint64_t, error::Error> get_data_limit() const;
  // Special chunks in flight.
  infra::Expected<uint64_t, error::Error> get_special_data_limit() const;
  infra::Expected<qnspec::cset::BatchingBoundaries, error::Error> get_batching_boundries() const;
  // The storage-service policy of that call; end-session calls have a fixed one.
  boost::asio::awaitable<infra::Expected<qnspec::cset::RetryInfo, error::Error>> get_qn_retry_info_with_api(
      std::string api) const;
  boost::asio::awaitable<infra::Expected<qnspec::cset::RetryInfo, error::Error>> get_cloud_retry_info() const;
  infra::Expected<qnspec::cset::RetryInfo, error::Error> get_kw_retry_info() const;
  // Milliseconds replacing the policy's duration; 0 removes the override.
  boost::asio::awaitable<void> set_cloud_retry_duration(uint32_t ms);
  boost::asio::awaitable<void> set_qn_retry_duration(uint32_t ms);

  // --- cache server
  bool kw_configured() const;
  bool kw_fall_back_to_cloud() const;
  bool kw_disconnected() const;
  // The first error stays.
  void set_kw_disconnected(error::Error e);
  std::optional<error::Error> kw_disconnected_error() const;
  infra::stats::CacheStatus cache_status() const;

  // --- start and end of the operation's server session
  // A held fatal error, else the session's start, the background tasks (once), then the
  // sync configuration.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> start(std::shared_ptr<Context> ctx);
  // Ends the server session with `state`; nothing for a network check. The service's
  // "already ended" answer counts as success.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> end(std::shared_ptr<Context> ctx,
                                                                               int8_t state);
  // Fetches the sync configuration (the built-in one for a platform token) and installs it.
  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> init_sync_config(
      std::shared_ptr<Context> ctx);
  // A copy of the current access token; never logged.
  boost::asio::awaitable<qnspec::SecretString> get_access_token() const;

  // --- periodic statistics
  // Traffic of each client with figures, then the operation's statistics record.
  static boost::asio::awaitable<void> log_stats(std::shared_ptr<Context> ctx, std::string caller_op);
  // Every 120 s until a fatal error or the session's end, checked between sleeps.
  static boost::asio::awaitable<void> stats_loop(std::shared_ptr<Context> ctx);

  // The backup-window watch (backups only). Holds the context only weakly while it
  // sleeps: once every other holder has let go it ends without a report.
  static boost::asio::awaitable<void> abort_on_window_expiry(std::shared_ptr<Context> ctx);

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether a failure of that error counts as a network disconnection for the observer.
bool network_disconnect(const error::Error& e);

class ContextBuilder {
 public:
  static ContextBuilder new_(TaskParams params);
  ContextBuilder(ContextBuilder&&) noexcept;
  ContextBuilder& operator=(ContextBuilder&&) noexcept;
  ~ContextBuilder();

  ContextBuilder&& with_runtime(infra::runtime::SpannedRuntime rt) &&;
  // The clients' maker; the process default when none is given.
  ContextBuilder&& with_client_factory(std::shared_ptr<ClientFactory> f) &&;
  infra::Expected<std::shared_ptr<Context>, error::Error> build() &&;
  infra::Expected<std::shared_ptr<Context>, error::Error> build_with_runtime(infra::runtime::SpannedRuntime rt) &&;
  // The service clients' settings; sets the builder's limiter to the parameters' rate.
  infra::Expected<restsdk::restclient::RestClientParams, error::Error> get_client_params();

  const infra::RateLimiter& limiter() const { return limiter_; }

 private:
  explicit ContextBuilder(std::unique_ptr<TaskParams> p);
  std::unique_ptr<TaskParams> params_;
  std::unique_ptr<infra::runtime::SpannedRuntime> runtime_;
  std::shared_ptr<ClientFactory> factory_;
  infra::RateLimiter limiter_;
};

}  // namespace syncer::context
