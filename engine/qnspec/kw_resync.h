// Cache-server resync records (POST /data/v1/qnobjs/fetchCacheUploadInfo and
// .../commitCacheUploadInfo): requests written, answers read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qnspec/obj.h"
#include "qnspec/objstart.h"
#include "qnspec/record.h"

namespace qnspec::kw_resync {

struct KWUploadInfoRequest {
  std::vector<std::string> block_ids;  // each id once, no empty id
  bool cache_bag_support = true;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("KWUploadInfoRequest", required<&KWUploadInfoRequest::block_ids>("blockIDs", "block_ids"),
                  required<&KWUploadInfoRequest::cache_bag_support>("cacheBagSupport", "cache_bag_support"));
  }
  QNSPEC_WIRE_WRITERS(KWUploadInfoRequest);
};

// A u64 written as unsigned decimal text ("0" for zero).
struct DecimalTextKind;

struct CommitCacheInfo {
  std::string block_id;
  std::uint64_t compressed_size = 0;
  std::string cookie;       // from the block's KWBlockInfo, unchanged
  std::string upload_etag;  // of the upload that carried the block
  std::uint64_t block_offset = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using C = CommitCacheInfo;
    return record("CommitCacheInfo", required<&C::block_id>("blockID", "block_id"),
                  required<&C::compressed_size>("compressedSize", "compressed_size"),
                  required<&C::cookie>("cookie", "cookie"), required<&C::upload_etag>("uploadETag", "upload_etag"),
                  required<&C::block_offset, DecimalTextKind>("blockOffset", "block_offset"));
  }
  QNSPEC_WIRE_WRITERS(CommitCacheInfo);
};

struct CommitKWUploadRequest {
  std::vector<CommitCacheInfo> commit_info;
  bool cache_bag_support = true;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("CommitKWUploadRequest", required<&CommitKWUploadRequest::commit_info>("commitInfo", "commit_info"),
                  required<&CommitKWUploadRequest::cache_bag_support>("cacheBagSupport", "cache_bag_support"));
  }
  QNSPEC_WIRE_WRITERS(CommitKWUploadRequest);
};

// The service's answer for one block. The keys are those of objstart::FetchBlockInfoResponse, but
// "handleID" comes last here, which changes the array form and the integer keys.
struct KWBlockInfo {
  std::string compression_algo;  // checked by the upload-information stage
  std::string cookie;
  std::optional<obj::ObjectError> error;
  bool missing = false;  // the cache server lacks the block
  bool success = false;
  std::string upload_id;  // key of the reply's "uploadInfo"
  std::string handle_id;  // may be empty

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using K = KWBlockInfo;
    return record("KWBlockInfo", required<&K::compression_algo>("compressionAlgo", "compression_algo"),
                  required<&K::cookie>("cookie", "cookie"), optional<&K::error>("error", "error"),
                  required<&K::missing>("missing", "missing"), required<&K::success>("success", "success"),
                  required<&K::upload_id>("uploadID", "upload_id"), required<&K::handle_id>("handleID", "handle_id"));
  }
  QNSPEC_WIRE_READERS(KWBlockInfo);
};

struct KWUploadInfoResponse {
  std::map<std::string, std::shared_ptr<const KWBlockInfo>> block_info;  // by block id
  std::map<std::string, objstart::SharedPutUrl> upload_info;             // by upload id

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("KWUploadInfoResponse", required<&KWUploadInfoResponse::block_info>("blockInfo", "block_info"),
                  required<&KWUploadInfoResponse::upload_info>("uploadInfo", "upload_info"));
  }
  QNSPEC_WIRE_READERS(KWUploadInfoResponse);
};

struct CommitCacheRsp {
  std::string block_id;
  std::optional<obj::ObjectError> error;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("CommitCacheRsp", required<&CommitCacheRsp::block_id>("blockID", "block_id"),
                  optional<&CommitCacheRsp::error>("error", "error"),
                  required<&CommitCacheRsp::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(CommitCacheRsp);
};

struct CommitKWUploadResponse {
  std::vector<CommitCacheRsp> commit_resp;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("CommitKWUploadResponse", required<&CommitKWUploadResponse::commit_resp>("commitResp", "commit_resp"));
  }
  QNSPEC_WIRE_READERS(CommitKWUploadResponse);
};

}  // namespace qnspec::kw_resync
