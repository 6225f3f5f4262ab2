#include "qnspec/sync_config.h"

#include "infra/clock.h"
#include "qnspec/record_codec.h"

namespace qnspec::cset {

QNSPEC_DEFINE_READERS(RetryInfo)
QNSPEC_DEFINE_READERS(BatchingBoundaries)
QNSPEC_DEFINE_READERS(BagDetail)
QNSPEC_DEFINE_READERS(BagInfo)
QNSPEC_DEFINE_READERS(TarnholdInfo)
QNSPEC_DEFINE_READERS(SyncRule)
QNSPEC_DEFINE_READERS(ExtSyncRule)
QNSPEC_DEFINE_READERS(FilePathSyncRule)
QNSPEC_DEFINE_READERS(SizeSyncRule)
QNSPEC_DEFINE_READERS(SyncMethodMap)
QNSPEC_DEFINE_READERS(CompressionRule)
QNSPEC_DEFINE_READERS(ExtCompressionRule)
QNSPEC_DEFINE_READERS(CompressionMap)
QNSPEC_DEFINE_READERS(ConcurrencyBoundaries)
QNSPEC_DEFINE_READERS(GetSyncConfigRsp)
QNSPEC_DEFINE_WRITERS(GetSyncConfigReq)

std::string RetryInfo::debug() const { return wire::debug_string(*this); }
std::string BatchingBoundaries::debug() const { return wire::debug_string(*this); }
std::string TarnholdInfo::debug() const { return wire::debug_string(*this); }
std::string GetSyncConfigRsp::debug() const { return wire::debug_string(*this); }

bool RetryInfo::is_retry_duration_exceeded(std::chrono::steady_clock::time_point start) const {
  return infra::clock::now() - start >= std::chrono::milliseconds(duration);
}

GetSyncConfigRsp GetSyncConfigRsp::default_config() {
  GetSyncConfigRsp c;
  c.qn_retry_info = RetryInfo{};
  c.bag_info = BagInfo{BagDetail{1}, {}};
  c.cloud_retry_info = RetryInfo{};
  c.batching_boundaries = BatchingBoundaries{
      .max_kw_commit_batch = 200,
      .max_kw_commit_wait = 800,
      .max_objcommit_batch = 200,
      .max_objcommit_wait = 800,
      .max_download_meta_batch = 512,
      .max_download_meta_wait = 200,
      .max_exp_del_commit_batch = 200,
      .max_exp_del_commit_wait = 200,
      .max_exp_del_start_batch = 200,
      .max_exp_del_start_wait = 200,
      .max_kw_uploadinfo_batch = 200,
      .max_kw_uploadinfo_wait = 800,
      .max_put_buf_size = 524288000,
      .max_small_attr_size = 4096,
      .max_special_chunks_batch = 16384,
      .max_special_chunks_wait = 800,
      .max_objstart_batch = 200,
      .max_objstart_wait = 800,
      .max_fetchurl_batch = 200,
      .max_fetchurl_wait = 800,
      .max_hc_check_batch = 200,
      .max_hc_check_wait = 100,
  };
  c.tarn_hold_info = std::nullopt;
  c.tarn_hold_configured = false;
  c.compression_map = CompressionMap{CompressionRule{"ZStd", -1}, std::nullopt, CompressionRule{"ZStd", -1}};
  c.concurrent_boundaries = ConcurrencyBoundaries{0, 0, 0};
  // The rule's chunk size is 1024576, not the File1M block size; nothing reads it.
  c.sync_method_map =
      SyncMethodMap{SyncRule{1024576, "File1M"}, std::nullopt, std::nullopt, std::nullopt, SyncRule{1024576, "File1M"}};
  c.weighting_factor = 1048576;
  return c;
}

}  // namespace qnspec::cset
