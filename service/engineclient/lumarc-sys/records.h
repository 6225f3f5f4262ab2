// Wrappers of the engine's answer records. By-value wrappers copy the C
// record (the pointers inside stay engine memory until the record's release
// call); by-reference wrappers hold the engine's pointer. Texts are copies,
// byte accessors are views valid until the record goes back. A field that
// could not be viewed safely reads as empty.
#pragma once

#include <velmar.h>

#include <cstdint>
#include <span>
#include <string>

#include "kit/error.h"

namespace lumarc_sys {

// The bytes of a buffer field as a text, or empty when the field is broken.
std::string FieldText(const ::Buffer& b);
// A view of a buffer field, or empty when the field is broken.
std::span<const uint8_t> FieldView(const ::Buffer& b);

template <class T, class V>
std::span<const T> FieldVec(const V& v) {
  if (v.len == 0 || v.ptr == nullptr || v.len > v.cap || v.len > (uint64_t{1} << 30)) return {};
  return {reinterpret_cast<const T*>(v.ptr), static_cast<size_t>(v.len)};
}

class ErrObj {
 public:
  explicit ErrObj(const ::ErrObj& e) : e_(e) {}
  std::string Code() const { return FieldText(e_.err_code); }
  std::string Msg() const { return FieldText(e_.err_msg); }

 private:
  ::ErrObj e_;
};

class QnObjAttr {
 public:
  explicit QnObjAttr(const ::QnObjAttr& a) : a_(a) {}
  std::string AttrId() const { return FieldText(a_.attr_id); }
  std::span<const uint8_t> AttrBuf() const { return FieldView(a_.attr_buf); }

 private:
  ::QnObjAttr a_;
};

class ChunkObj {
 public:
  explicit ChunkObj(const ::ChunkObj& c) : c_(c) {}
  std::string BlockId() const { return FieldText(c_.block_id); }
  std::string Checksum() const { return FieldText(c_.checksum); }
  std::string ChecksumAlgo() const { return FieldText(c_.checksum_algo); }
  lumarc_sys::ErrObj ErrObj() const { return lumarc_sys::ErrObj(c_.err_obj); }
  uint64_t Offset() const { return c_.offset; }
  uint64_t Size() const { return c_.size; }
  bool Success() const { return c_.success; }

 private:
  ::ChunkObj c_;
};

class FetchComponentInfoSys {
 public:
  explicit FetchComponentInfoSys(const ::FetchComponentInfo& f) : f_(f) {}
  std::string Id() const { return FieldText(f_.id); }
  std::string SyncMethod() const { return FieldText(f_.stat.sync_method); }
  uint64_t Size() const { return f_.stat.size; }
  uint64_t DUSize() const { return f_.stat.dusize; }
  int64_t Mtime() const { return f_.stat.mtime; }
  std::span<const uint8_t> StatAttr() const { return FieldView(f_.stat.stat_attr); }
  std::string ErrCode() const { return FieldText(f_.err_obj.err_code); }
  std::string ErrMsg() const { return FieldText(f_.err_obj.err_msg); }
  bool Last() const { return f_.last; }
  std::span<const ::QnObjAttr> SysSliceAttrs() const { return FieldVec<::QnObjAttr>(f_.attrs); }
  std::span<const ::ChunkObj> SysSliceChunks() const { return FieldVec<::ChunkObj>(f_.chunks); }

 private:
  ::FetchComponentInfo f_;
};

class QnObj {
 public:
  explicit QnObj(const ::QnObj& o) : o_(o) {}
  std::string Path() const { return FieldText(o_.path); }
  std::string TargetPath() const { return FieldText(o_.target_path); }
  uint64_t Size() const { return o_.qn_obj_stat.size; }
  uint64_t DUSize() const { return o_.qn_obj_stat.dusize; }
  int64_t Mtime() const { return o_.qn_obj_stat.mtime; }
  std::string SyncMethod() const { return FieldText(o_.qn_obj_stat.sync_method); }
  std::span<const uint8_t> StatAttr() const { return FieldView(o_.qn_obj_stat.stat_attr); }
  std::string ErrCode() const { return FieldText(o_.err_obj.err_code); }
  std::string ErrMsg() const { return FieldText(o_.err_obj.err_msg); }
  bool IsUncommitted() const { return o_.uncommitted; }
  bool IsDone() const { return o_.done; }
  bool IsSuccess() const { return o_.success; }
  bool LargeAttrsExist() const { return o_.large_attrs_exist; }
  // A copy; never an error (a broken field reads as empty).
  std::string GetBlobChecksum() const { return FieldText(o_.blob_checksum); }
  std::span<const ::QnObjAttr> SysSliceAttrs() const { return FieldVec<::QnObjAttr>(o_.attrs); }
  std::span<const ::FetchComponentInfo> SysSliceComponents() const {
    return FieldVec<::FetchComponentInfo>(o_.components);
  }
  // Gives the record back; with `writeError` the engine first records a write
  // error for the object.
  void Done(bool writeError) const;
  const ::QnObj& Raw() const { return o_; }

 private:
  ::QnObj o_;
};

class QnObjVec {
 public:
  explicit QnObjVec(const ::QnObjVec& v) : v_(v) {}
  std::span<const ::QnObj> SysSlice() const { return FieldVec<::QnObj>(v_.elements); }
  std::string Cookie() const { return FieldText(v_.cookie); }
  void Done() const;

 private:
  ::QnObjVec v_;
};

class Attr {
 public:
  explicit Attr(const ::Attr& a) : a_(a) {}
  std::string Name() const { return FieldText(a_.name); }
  std::span<const uint8_t> Value() const { return FieldView(a_.value); }

 private:
  ::Attr a_;
};

class PaginatedAttrVec {
 public:
  explicit PaginatedAttrVec(const ::PaginatedAttrVec& v) : v_(v) {}
  std::span<const ::Attr> Slice() const { return FieldVec<::Attr>(v_.elements); }
  std::string NextPageToken() const { return FieldText(v_.next_page_token); }
  void Done() const;

 private:
  ::PaginatedAttrVec v_;
};

class EstimateStats {
 public:
  explicit EstimateStats(const ::EstimateStatsObj& e) : e_(e) {}
  uint64_t Size() const { return e_.size; }
  uint64_t FileCount() const { return e_.file_count; }
  uint64_t FolderCount() const { return e_.folder_count; }
  std::span<const ::FileDistributionElement> SliceEstDist() const {
    return FieldVec<::FileDistributionElement>(e_.file_distribution);
  }
  void Done() const;

 private:
  ::EstimateStatsObj e_;
};

// By reference: the engine's pointer. A null record reads as done where the
// record marks the end of a stream.
class ObjectInfo {
 public:
  explicit ObjectInfo(const ::ObjectInfo* o) : o_(o) {}
  bool IsDone() const { return o_ == nullptr; }
  std::string Path() const { return o_ ? FieldText(o_->path) : std::string(); }
  uint64_t Size() const { return o_ ? o_->qn_obj_stat.size : 0; }
  uint64_t DUSize() const { return o_ ? o_->qn_obj_stat.dusize : 0; }
  int64_t Mtime() const { return o_ ? o_->qn_obj_stat.mtime : 0; }
  std::string SyncMethod() const { return o_ ? FieldText(o_->qn_obj_stat.sync_method) : std::string(); }
  std::span<const uint8_t> StatAttr() const { return o_ ? FieldView(o_->qn_obj_stat.stat_attr) : std::span<const uint8_t>(); }
  bool Resume() const { return o_ && o_->resume; }
  bool Dummy() const { return o_ && o_->dummy; }
  std::string Error() const { return o_ ? FieldText(o_->err_obj.err_msg) : std::string(); }

 private:
  const ::ObjectInfo* o_;
};

class BlockInfo {
 public:
  explicit BlockInfo(const ::BlockInfo* b) : b_(b) {}
  bool IsDone() const { return b_ == nullptr; }
  uint64_t Offset() const { return b_ ? b_->offset : 0; }
  uint64_t Length() const { return b_ ? b_->len : 0; }
  std::string Path() const { return b_ ? FieldText(b_->path) : std::string(); }
  std::string BlockType() const { return b_ ? FieldText(b_->block_type) : std::string(); }

 private:
  const ::BlockInfo* b_;
};

class AttributesInfo {
 public:
  explicit AttributesInfo(const ::AttributesInfo* a) : a_(a) {}
  bool IsDone() const { return a_ == nullptr; }
  std::string Path() const { return a_ ? FieldText(a_->path) : std::string(); }
  std::string AttrId() const { return a_ ? FieldText(a_->attr_id) : std::string(); }
  std::span<const uint8_t> AttrBuf() const { return a_ ? FieldView(a_->attr_buf) : std::span<const uint8_t>(); }

 private:
  const ::AttributesInfo* a_;
};

class StartSnapInfo {
 public:
  explicit StartSnapInfo(const ::StartSnapInfo* s) : s_(s) {}
  std::string SnapId() const { return FieldText(s_->snap_id); }
  std::string ChecksumAlgo() const { return FieldText(s_->checksum_algo); }
  std::string Mode() const { return FieldText(s_->resync_mode); }
  std::string Stage() const { return FieldText(s_->resync_stage); }
  bool CacheResync() const { return s_->cache_resync; }

 private:
  const ::StartSnapInfo* s_;
};

class CommitSnapInfo {
 public:
  explicit CommitSnapInfo(const ::CommitSnapInfo* c) : c_(c) {}
  std::string SnapId() const { return FieldText(c_->snap_id); }
  std::string Name() const { return FieldText(c_->name); }

 private:
  const ::CommitSnapInfo* c_;
};

class BackupState {
 public:
  explicit BackupState(::BackupState* s) : s_(s) {}
  bool WindowExpired() const { return s_->window_expired; }
  void FreeBackupStatePtr() { free_backup_state(s_), s_ = nullptr; }

 private:
  ::BackupState* s_;
};

class BackupStats {
 public:
  explicit BackupStats(const ::BackupStats* s) : s_(s) {}
  uint64_t NumQNApiNetworkRetries() const { return s_->num_qnapi_nw_retry; }
  uint64_t QNApiNetworkRetryDuration() const { return s_->qnapi_nw_retry_duration; }
  uint64_t NumS3ApiNetworkRetries() const { return s_->num_s3api_nw_retry; }
  uint64_t S3ApiNetworkRetryDuration() const { return s_->s3api_nw_retry_duration; }
  uint64_t DataTransferred() const { return s_->data_transferred_to_cloud; }
  uint64_t DataTransferredKW() const { return s_->data_transferred_to_cache; }
  uint64_t SrcDataTransferredToCloud() const { return s_->src_data_transferred_to_cloud; }
  uint64_t SrcDataTransferredToKW() const { return s_->src_data_transferred_to_cache; }
  uint64_t HcacheDeduped() const { return s_->hc_deduped_size; }
  uint64_t ProbeDeduped() const { return s_->probe_deduped_size; }
  uint64_t UploadDeduped() const { return s_->upload_deduped_size; }
  uint64_t FailedBlocksOnCloud() const { return s_->failed_blocks_on_cloud; }
  uint64_t FailedBlocksOnKW() const { return s_->failed_blocks_on_cache; }
  uint64_t FailedBlocksOnQuennar() const { return s_->failed_blocks_on_quennar; }
  uint64_t BagCount() const { return s_->bag_count; }
  uint64_t BlocksBaggedCount() const { return s_->blocks_bagged_count; }
  uint64_t SrcBytesBagged() const { return s_->src_bytes_bagged; }
  uint64_t CompBytesBagged() const { return s_->comp_bytes_bagged; }
  uint64_t QNBytesTransferedInbound() const { return s_->qn_bytes_inbound; }
  uint64_t S3BytesTransferedInbound() const { return s_->s3_bytes_inbound; }
  uint64_t KWBytesTransferedInbound() const { return s_->kw_bytes_inbound; }
  uint64_t QNBytesTransferedOutbound() const { return s_->qn_bytes_outbound; }
  uint64_t S3BytesTransferedOutbound() const { return s_->s3_bytes_outbound; }
  uint64_t KWBytesTransferedOutbound() const { return s_->kw_bytes_outbound; }
  uint64_t HcRebuildFetchElapsed() const { return s_->hc_rebuild_fetch_elapsed; }
  uint64_t HcRebuildFetchCount() const { return s_->hc_rebuild_fetch_count; }
  uint64_t HcRebuildObjectsReceived() const { return s_->hc_rebuild_objects_received; }
  uint64_t HcRebuildBMapsReceived() const { return s_->hc_rebuild_bmaps_received; }
  uint64_t SmapRebuildObjectsWritten() const { return s_->smap_rebuild_objects_written; }
  uint64_t SmapRebuildObjectsSent() const { return s_->smap_rebuild_objects_sent; }
  uint64_t HcRebuildBlockBMapsWritten() const { return s_->hc_rebuild_block_bmaps_written; }
  uint64_t HcRebuildBlobBMapsWritten() const { return s_->hc_rebuild_blob_bmaps_written; }
  uint64_t HcRebuildBlockBMapsWriteElapsed() const { return s_->hc_rebuild_block_bmaps_write_elapsed; }
  uint64_t HcRebuildBlobBMapsWriteElapsed() const { return s_->hc_rebuild_blob_bmaps_write_elapsed; }
  uint64_t CheckpointDiskWriteElapsed() const { return s_->checkpoint_disk_write_elapsed; }

 private:
  const ::BackupStats* s_;
};

class ReadStats {
 public:
  explicit ReadStats(const ::ReadStats* s) : s_(s) {}
  uint64_t NumQNApiNetworkRetries() const { return s_->num_qnapi_nw_retry; }
  uint64_t QNApiNetworkRetryDuration() const { return s_->qnapi_nw_retry_duration; }
  uint64_t NumS3ApiNetworkRetries() const { return s_->num_s3api_nw_retry; }
  uint64_t S3ApiNetworkRetryDuration() const { return s_->s3api_nw_retry_duration; }
  uint64_t DataTransferred() const { return s_->data_fetched_from_cloud; }
  uint64_t DataTransferredKW() const { return s_->data_fetched_from_cache; }
  uint64_t BlocksRestoredFromBag() const { return s_->blocks_restored_from_bag; }
  uint64_t BlocksRestoredRegular() const { return s_->blocks_restored_regular; }
  uint64_t RestoredBagCompBytes() const { return s_->restored_bag_comp_bytes; }
  uint64_t QNBytesTransferedInbound() const { return s_->qn_bytes_inbound; }
  uint64_t S3BytesTransferedInbound() const { return s_->s3_bytes_inbound; }
  uint64_t KWBytesTransferedInbound() const { return s_->kw_bytes_inbound; }
  uint64_t QNBytesTransferedOutbound() const { return s_->qn_bytes_outbound; }
  uint64_t S3BytesTransferedOutbound() const { return s_->s3_bytes_outbound; }
  uint64_t KWBytesTransferedOutbound() const { return s_->kw_bytes_outbound; }

 private:
  const ::ReadStats* s_;
};

class NWInterfaceInfo {
 public:
  explicit NWInterfaceInfo(const ::NWInterfaceInfo* i) : i_(i) {}
  std::string Name() const { return FieldText(i_->name); }
  std::string IP() const { return FieldText(i_->ip); }
  bool IsIPv6() const { return i_->is_ipv6; }
  bool IsWireless() const { return i_->is_wireless; }
  std::string Description() const { return FieldText(i_->description); }
  std::string ConnectedWifiSSID() const { return FieldText(i_->connected_wifi_name); }
  std::string FriendlyName() const { return FieldText(i_->friendly_name); }

 private:
  const ::NWInterfaceInfo* i_;
};

// An engine error record by pointer; null is no error.
class LumarcErrInfo {
 public:
  explicit LumarcErrInfo(const ::ErrInfo* e) : e_(e) {}
  kit::Error Err() const;

 private:
  const ::ErrInfo* e_;
};

class ConnectivityInfo {
 public:
  explicit ConnectivityInfo(::ConnectivityInfo* c) : c_(c) {}
  LumarcErrInfo Err() const { return LumarcErrInfo(c_ ? c_->err : nullptr); }
  // Gives back the record and its error record.
  void Free() { free_connectivity_info(c_), c_ = nullptr; }

 private:
  ::ConnectivityInfo* c_;
};

class TargetStoreConnectivityInfo {
 public:
  explicit TargetStoreConnectivityInfo(const ::TargetStoreConnectivityInfo& t) : t_(t) {}
  std::string URL() const { return FieldText(t_.url); }
  std::string StoreType() const { return FieldText(t_.store_type); }
  LumarcErrInfo Err() const { return LumarcErrInfo(t_.err); }

 private:
  ::TargetStoreConnectivityInfo t_;
};

class TargetStoreConnectivityInfoVec {
 public:
  explicit TargetStoreConnectivityInfoVec(const ::TargetStoreConnectivityInfoVec& v) : v_(v) {}
  std::span<const ::TargetStoreConnectivityInfo> Slice() const {
    return FieldVec<::TargetStoreConnectivityInfo>(v_.items);
  }
  void Done() const;

 private:
  ::TargetStoreConnectivityInfoVec v_;
};

// The proxy challenge record. Challenges and cookies are secrets.
class ProxySys {
 public:
  explicit ProxySys(::CProxyAuthToken* t) : t_(t) {}
  std::string GetTokenType() const { return FieldText(t_->tokentype); }
  std::string GetChallenge() const { return FieldText(t_->challenge); }
  std::string GetCookie() const { return FieldText(t_->cookie); }
  std::string GetAddress() const { return FieldText(t_->address); }
  ::CProxyAuthToken* get() const { return t_; }

 private:
  ::CProxyAuthToken* t_;
};

}  // namespace lumarc_sys
