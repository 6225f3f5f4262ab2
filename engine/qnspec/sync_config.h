// The sync configuration of a configuration set: retry policies, batching limits, bag and
// cache-server settings, sync-method and compression rules, with the built-in default. Plain
// values; the operation context checks and stores them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qnspec/record.h"

namespace qnspec::cset {

// Retry policy of one kind of call.
struct RetryInfo {
  std::uint32_t init_interval = 0;  // ms, first wait
  std::uint32_t max_interval = 0;   // ms, cap of every wait
  float exponent = 0;               // growth factor of the wait
  std::uint32_t duration = 0;       // ms, time budget; 0 allows no retry
  std::uint32_t jitter = 0;         // percent of spread around each wait

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("RetryInfo", required<&RetryInfo::init_interval>("initInterval", "init_interval"),
                  required<&RetryInfo::max_interval>("maxInterval", "max_interval"),
                  required<&RetryInfo::exponent>("exponent", "exponent"),
                  required<&RetryInfo::duration>("duration", "duration"),
                  required<&RetryInfo::jitter>("jitter", "jitter"));
  }
  QNSPEC_WIRE_READERS(RetryInfo);
  // RetryInfo { init_interval: 10, max_interval: 30000, exponent: 2.0, duration: 600000, jitter: 10 }
  std::string debug() const;

  // At least `duration` ms have passed since `start` on the engine clock (to the nanosecond).
  bool is_retry_duration_exceeded(std::chrono::steady_clock::time_point start) const;

  bool operator==(const RetryInfo&) const = default;
};

// Batch counts (summed weights) and hold times (ms) of the batched stages.
struct BatchingBoundaries {
  std::uint32_t max_kw_commit_batch = 0;
  std::uint32_t max_kw_commit_wait = 0;
  std::uint32_t max_objcommit_batch = 0;
  std::uint32_t max_objcommit_wait = 0;
  std::uint32_t max_download_meta_batch = 0;
  std::uint32_t max_download_meta_wait = 0;
  std::uint32_t max_exp_del_commit_batch = 0;
  std::uint32_t max_exp_del_commit_wait = 0;
  std::uint32_t max_exp_del_start_batch = 0;
  std::uint32_t max_exp_del_start_wait = 0;
  std::uint32_t max_kw_uploadinfo_batch = 0;
  std::uint32_t max_kw_uploadinfo_wait = 0;
  std::uint32_t max_put_buf_size = 0;     // bytes
  std::uint32_t max_small_attr_size = 0;  // bytes
  std::uint32_t max_special_chunks_batch = 0;
  std::uint32_t max_special_chunks_wait = 0;
  std::uint32_t max_objstart_batch = 0;
  std::uint32_t max_objstart_wait = 0;
  std::uint32_t max_fetchurl_batch = 0;  // missing key: 0
  std::uint32_t max_fetchurl_wait = 0;   // missing key: 0
  std::uint32_t max_hc_check_batch = 200;
  std::uint32_t max_hc_check_wait = 100;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using B = BatchingBoundaries;
    return record(
        "BatchingBoundaries", required<&B::max_kw_commit_batch>("maxCommitKWQnObjsCount", "max_kw_commit_batch"),
        required<&B::max_kw_commit_wait>("maxCommitKWHoldTime", "max_kw_commit_wait"),
        required<&B::max_objcommit_batch>("maxCommitQnObjsCount", "max_objcommit_batch"),
        required<&B::max_objcommit_wait>("maxCommitHoldTime", "max_objcommit_wait"),
        required<&B::max_download_meta_batch>("maxDownloadBlockIDsCount", "max_download_meta_batch"),
        required<&B::max_download_meta_wait>("maxDownloadHoldTime", "max_download_meta_wait"),
        required<&B::max_exp_del_commit_batch>("maxEDCommitQnObjsCount", "max_exp_del_commit_batch"),
        required<&B::max_exp_del_commit_wait>("maxEDCommitHoldTime", "max_exp_del_commit_wait"),
        required<&B::max_exp_del_start_batch>("maxEDStartQnObjsCount", "max_exp_del_start_batch"),
        required<&B::max_exp_del_start_wait>("maxEDStartHoldTime", "max_exp_del_start_wait"),
        required<&B::max_kw_uploadinfo_batch>("maxFetchKWQnObjsCount", "max_kw_uploadinfo_batch"),
        required<&B::max_kw_uploadinfo_wait>("maxFetchKWHoldTime", "max_kw_uploadinfo_wait"),
        required<&B::max_put_buf_size>("maxPutBufSize", "max_put_buf_size"),
        required<&B::max_small_attr_size>("maxSmallAttrSize", "max_small_attr_size"),
        required<&B::max_special_chunks_batch>("maxSpecialChunksQnObjsCount", "max_special_chunks_batch"),
        required<&B::max_special_chunks_wait>("maxSpecialChunksHoldTime", "max_special_chunks_wait"),
        required<&B::max_objstart_batch>("maxStartQnObjsCount", "max_objstart_batch"),
        required<&B::max_objstart_wait>("maxStartHoldTime", "max_objstart_wait"),
        defaulted<&B::max_fetchurl_batch>("maxFetchUploadIDsCount", "max_fetchurl_batch"),
        defaulted<&B::max_fetchurl_wait>("maxFetchUploadInfoHoldTime", "max_fetchurl_wait"),
        defaulted<&B::max_hc_check_batch>("maxHcacheObjsCount", "max_hc_check_batch",
                                          +[](std::uint32_t& v) { v = 200; }),
        defaulted<&B::max_hc_check_wait>("maxHcacheHoldTime", "max_hc_check_wait",
                                         +[](std::uint32_t& v) { v = 100; }));
  }
  QNSPEC_WIRE_READERS(BatchingBoundaries);
  std::string debug() const;

  bool operator==(const BatchingBoundaries&) const = default;
};

// Blocks per bag-aligned group.
struct BagDetail {
  std::uint32_t max_block_count = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("BagDetail", required<&BagDetail::max_block_count>("maxBlockCount", "max_block_count"));
  }
  QNSPEC_WIRE_READERS(BagDetail);

  bool operator==(const BagDetail&) const = default;
};

struct BagInfo {
  BagDetail default_detail;                        // any sync method without an entry
  std::map<std::string, BagDetail> sync_methods;  // by exact sync method name

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("BagInfo", required<&BagInfo::default_detail>("default", "default"),
                  required<&BagInfo::sync_methods>("syncMethods", "sync_methods"));
  }
  QNSPEC_WIRE_READERS(BagInfo);

  bool operator==(const BagInfo&) const = default;
};

// Cache-server settings; whether one is attached is GetSyncConfigRsp::tarn_hold_configured.
struct TarnholdInfo {
  RetryInfo kw_retry_info;
  std::uint32_t cache_id = 0;
  std::string cache_type;
  bool fallback_to_cloud = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("TarnholdInfo", required<&TarnholdInfo::kw_retry_info>("apiRetryInfo", "kw_retry_info"),
                  required<&TarnholdInfo::cache_id>("cacheID", "cache_id"),
                  required<&TarnholdInfo::cache_type>("cacheType", "cache_type"),
                  required<&TarnholdInfo::fallback_to_cloud>("fallbackToCloud", "fallback_to_cloud"));
  }
  QNSPEC_WIRE_READERS(TarnholdInfo);
  std::string debug() const;

  bool operator==(const TarnholdInfo&) const = default;
};

// ---- sync-method rules (the chunk size is carried, never consulted)

struct SyncRule {
  std::uint64_t chunk_size = 0;
  std::string sync_method;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("SyncRule", required<&SyncRule::chunk_size>("chunkSize", "chunk_size"),
                  required<&SyncRule::sync_method>("syncMethod", "sync_method"));
  }
  QNSPEC_WIRE_READERS(SyncRule);

  bool operator==(const SyncRule&) const = default;
};

struct ExtSyncRule {
  std::uint64_t chunk_size = 0;
  std::string sync_method;
  std::vector<std::string> value;  // extensions with their leading dot

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ExtSyncRule", required<&ExtSyncRule::chunk_size>("chunkSize", "chunk_size"),
                  required<&ExtSyncRule::sync_method>("syncMethod", "sync_method"),
                  required<&ExtSyncRule::value>("value", "value"));
  }
  QNSPEC_WIRE_READERS(ExtSyncRule);

  bool operator==(const ExtSyncRule&) const = default;
};

struct FilePathSyncRule {
  std::uint64_t chunk_size = 0;
  std::string sync_method;
  std::string value;  // regular expression, unanchored

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("FilePathSyncRule", required<&FilePathSyncRule::chunk_size>("chunkSize", "chunk_size"),
                  required<&FilePathSyncRule::sync_method>("syncMethod", "sync_method"),
                  required<&FilePathSyncRule::value>("value", "value"));
  }
  QNSPEC_WIRE_READERS(FilePathSyncRule);

  bool operator==(const FilePathSyncRule&) const = default;
};

struct SizeSyncRule {
  std::uint64_t chunk_size = 0;
  std::string sync_method;
  std::uint32_t value = 0;  // applies to files strictly smaller

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("SizeSyncRule", required<&SizeSyncRule::chunk_size>("chunkSize", "chunk_size"),
                  required<&SizeSyncRule::sync_method>("syncMethod", "sync_method"),
                  required<&SizeSyncRule::value>("value", "value"));
  }
  QNSPEC_WIRE_READERS(SizeSyncRule);

  bool operator==(const SizeSyncRule&) const = default;
};

struct SyncMethodMap {
  SyncRule default_rule;
  std::optional<std::vector<ExtSyncRule>> ext;
  std::optional<std::vector<FilePathSyncRule>> filepath;
  std::optional<std::vector<SizeSyncRule>> size;
  std::optional<SyncRule> workloads;  // wire key "workload"

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("SyncMethodMap", required<&SyncMethodMap::default_rule>("default", "default"),
                  optional<&SyncMethodMap::ext>("ext", "ext"),
                  optional<&SyncMethodMap::filepath>("filepath", "filepath"),
                  optional<&SyncMethodMap::size>("size", "size"),
                  optional<&SyncMethodMap::workloads>("workload", "workloads"));
  }
  QNSPEC_WIRE_READERS(SyncMethodMap);

  bool operator==(const SyncMethodMap&) const = default;
};

// ---- compression rules

struct CompressionRule {
  std::string compression_algo;  // "None", "ZLib", "ZStd"; others read and fail at compression
  std::int32_t compression_level = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("CompressionRule", required<&CompressionRule::compression_algo>("compressionAlgo", "compression_algo"),
                  required<&CompressionRule::compression_level>("compressionLevel", "compression_level"));
  }
  QNSPEC_WIRE_READERS(CompressionRule);

  bool operator==(const CompressionRule&) const = default;
};

struct ExtCompressionRule {
  std::string compression_algo;
  std::int32_t compression_level = 0;
  std::vector<std::string> value;  // extensions with their leading dot

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ExtCompressionRule",
                  required<&ExtCompressionRule::compression_algo>("compressionAlgo", "compression_algo"),
                  required<&ExtCompressionRule::compression_level>("compressionLevel", "compression_level"),
                  required<&ExtCompressionRule::value>("value", "value"));
  }
  QNSPEC_WIRE_READERS(ExtCompressionRule);

  bool operator==(const ExtCompressionRule&) const = default;
};

struct CompressionMap {
  CompressionRule default_rule;
  std::optional<std::vector<ExtCompressionRule>> ext;
  std::optional<CompressionRule> workloads;  // wire key "workload"

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("CompressionMap", required<&CompressionMap::default_rule>("default", "default"),
                  optional<&CompressionMap::ext>("ext", "ext"),
                  optional<&CompressionMap::workloads>("workload", "workloads"));
  }
  QNSPEC_WIRE_READERS(CompressionMap);

  bool operator==(const CompressionMap&) const = default;
};

// ---- the configuration

struct ConcurrencyBoundaries {
  std::uint32_t max_requests_per_sec = 0;  // logged only
  std::uint32_t data_limit = 0;            // MiB of block data in flight ("maxDataSize")
  std::uint32_t special_chunk_count = 0;   // 0: five times the special-chunk batch

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ConcurrencyBoundaries",
                  required<&ConcurrencyBoundaries::max_requests_per_sec>("maxRequestsPerSec", "max_requests_per_sec"),
                  required<&ConcurrencyBoundaries::data_limit>("maxDataSize", "data_limit"),
                  defaulted<&ConcurrencyBoundaries::special_chunk_count>("maxSpecialChunkCount",
                                                                         "special_chunk_count"));
  }
  QNSPEC_WIRE_READERS(ConcurrencyBoundaries);

  bool operator==(const ConcurrencyBoundaries&) const = default;
};

struct GetSyncConfigRsp {
  RetryInfo qn_retry_info;     // "apiRetryInfo": control and data service calls
  BagInfo bag_info;
  RetryInfo cloud_retry_info;  // "dataURLRetryInfo": pre-signed URL transfers
  BatchingBoundaries batching_boundaries;
  std::optional<TarnholdInfo> tarn_hold_info;  // "cacheInfo"
  bool tarn_hold_configured = false;           // "tarnholdAttached"
  CompressionMap compression_map;
  ConcurrencyBoundaries concurrent_boundaries;  // "concurrencyBoundaries"
  SyncMethodMap sync_method_map;
  std::uint32_t weighting_factor = 0;  // bytes per batch weight unit; 0 is refused when stored

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using G = GetSyncConfigRsp;
    return record("GetSyncConfigRsp", required<&G::qn_retry_info>("apiRetryInfo", "qn_retry_info"),
                  required<&G::bag_info>("bagInfo", "bag_info"),
                  required<&G::cloud_retry_info>("dataURLRetryInfo", "cloud_retry_info"),
                  required<&G::batching_boundaries>("batchingBoundaries", "batching_boundaries"),
                  optional<&G::tarn_hold_info>("cacheInfo", "tarn_hold_info"),
                  required<&G::tarn_hold_configured>("tarnholdAttached", "tarn_hold_configured"),
                  required<&G::compression_map>("compressionMap", "compression_map"),
                  required<&G::concurrent_boundaries>("concurrencyBoundaries", "concurrent_boundaries"),
                  required<&G::sync_method_map>("syncMethodMap", "sync_method_map"),
                  required<&G::weighting_factor>("weightingFactor", "weighting_factor"));
  }
  QNSPEC_WIRE_READERS(GetSyncConfigRsp);
  // The configuration's log line: every nested record in its debug form.
  std::string debug() const;

  // The built-in configuration (sessions with a platform token); a new value on every call.
  static GetSyncConfigRsp default_config();

  bool operator==(const GetSyncConfigRsp&) const = default;
};

// Body of the sync-configuration call.
struct GetSyncConfigReq {
  std::string workload_name;  // the workload kind's text form, e.g. "endpoint"

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("GetSyncConfigReq", required<&GetSyncConfigReq::workload_name>("workloadName", "workload_name"));
  }
  QNSPEC_WIRE_WRITERS(GetSyncConfigReq);
};

}  // namespace qnspec::cset
