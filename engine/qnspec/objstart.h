// Object-start records (POST /data/v3/qnobjs/starts), the upload URL records
// (/data/v2/qnobjs/fetchUploadInfo) and the fallback upload-info records
// (/data/v1/qnobjs/fetchFallBackUploadInfo).
//
// Per-item answers carry both "success" and "error"; `succeeded()` is the one test of an item:
// true only for success with no error. Users fail the item's file otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qnspec/obj.h"
#include "qnspec/path_handling.h"
#include "qnspec/record.h"
#include "qnspec/secret_string.h"

namespace qnspec::objstart {

using Bytes = std::vector<std::uint8_t>;

// ---- request

// One large attribute probed.
struct ProbeAttr {
  std::string attr_id;
  Bytes checksum;  // raw digest
  std::string compression_algo;
  std::uint64_t size = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ProbeAttr", required<&ProbeAttr::attr_id>("attrID", "attr_id"),
                  required<&ProbeAttr::checksum>("checksum", "checksum"),
                  required<&ProbeAttr::compression_algo>("compressionAlgo", "compression_algo"),
                  required<&ProbeAttr::size>("size", "size"));
  }
  QNSPEC_WIRE_WRITERS(ProbeAttr);
};

// One block probed; its key order differs from ProbeAttr's.
struct ProbeChunk {
  std::string compression_algo;
  Bytes checksum;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // before compression

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ProbeChunk", required<&ProbeChunk::compression_algo>("compressionAlgo", "compression_algo"),
                  required<&ProbeChunk::checksum>("checksum", "checksum"),
                  required<&ProbeChunk::offset>("offset", "offset"), required<&ProbeChunk::size>("size", "size"));
  }
  QNSPEC_WIRE_WRITERS(ProbeChunk);
};

// One container component probed: one block covering it, sync method "FileBlob".
struct ProbeComponent {
  std::string id;
  std::optional<std::vector<ProbeAttr>> probe_attrs;
  std::optional<std::vector<ProbeChunk>> probe_chunks;
  std::string sync_method = "FileBlob";

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ProbeComponent", required<&ProbeComponent::id>("id", "id"),
                  optional<&ProbeComponent::probe_attrs>("probeAttrs", "probe_attrs"),
                  optional<&ProbeComponent::probe_chunks>("probeChunks", "probe_chunks"),
                  required<&ProbeComponent::sync_method>("syncMethod", "sync_method"));
  }
  QNSPEC_WIRE_WRITERS(ProbeComponent);
};

// One path entry; all seven keys always go out, "probeComponents" as nil when there are none.
struct ObjStartPathReq {
  std::uint32_t appliance_id = 0;
  bool first = false;  // a new-file or blob entry
  arc_path_handling::SharedPath path;
  std::optional<std::vector<ProbeAttr>> probe_attrs;
  std::optional<std::vector<ProbeChunk>> probe_chunks;
  std::vector<ProbeComponent> probe_components;
  std::string sync_method;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using P = ObjStartPathReq;
    return record("ObjStartPathReq", required<&P::appliance_id>("applianceID", "appliance_id"),
                  required<&P::first>("first", "first"),
                  required<&P::path, arc_path_handling::Kind>("path", "path"),
                  optional<&P::probe_attrs>("probeAttrs", "probe_attrs"),
                  optional<&P::probe_chunks>("probeChunks", "probe_chunks"),
                  required<&P::probe_components, NilWhenEmptyListKind<ProbeComponent>>("probeComponents",
                                                                                      "probe_components"),
                  required<&P::sync_method>("syncMethod", "sync_method"));
  }
  QNSPEC_WIRE_WRITERS(ObjStartPathReq);
};

struct ObjStartReq {
  bool cache_sync = false;
  bool cache_bag_support = true;
  std::vector<ObjStartPathReq> start_objs;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ObjStartReq", required<&ObjStartReq::cache_sync>("cacheSync", "cache_sync"),
                  required<&ObjStartReq::cache_bag_support>("cacheBagSupport", "cache_bag_support"),
                  required<&ObjStartReq::start_objs>("startObjs", "start_objs"));
  }
  QNSPEC_WIRE_WRITERS(ObjStartReq);
};

// ---- upload URL

// Pre-signed upload descriptor of one upload id; immutable once read and held shared.
struct PutUrl {
  std::optional<obj::ObjectError> error;
  std::optional<std::map<std::string, SecretString>> header;  // header values are never printed
  SecretString url;
  bool success = false;
  std::string upload_type;  // "Bag" or "Block"
  std::string url_type;     // "Tarnhold" for the cache server
  bool need_upload_size = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("PutUrl", optional<&PutUrl::error>("error", "error"),
                  optional<&PutUrl::header>("header", "header"), required<&PutUrl::url>("url", "url"),
                  required<&PutUrl::success>("success", "success"),
                  required<&PutUrl::upload_type>("uploadType", "upload_type"),
                  required<&PutUrl::url_type>("urlType", "url_type"),
                  defaulted<&PutUrl::need_upload_size>("needUploadSize", "need_upload_size"));
  }
  QNSPEC_WIRE_READERS(PutUrl);
  // Hides the URL and the header values.
  std::string debug() const;

  bool succeeded() const { return success && !error; }
  bool is_url_type_kw() const { return url_type == "Tarnhold"; }
  std::optional<std::string> host_name() const;
};

using SharedPutUrl = std::shared_ptr<const PutUrl>;

// ---- answer

// Answer for one probed large attribute (no error field of its own).
struct ProbeAttrRsp {
  std::string attr_id;
  std::string attr_probe_cookie;
  std::string compression_algo;
  bool missing = false;
  bool success = false;
  std::string upload_id;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using P = ProbeAttrRsp;
    return record("ProbeAttrRsp", required<&P::attr_id>("attrID", "attr_id"),
                  required<&P::attr_probe_cookie>("attrProbeCookie", "attr_probe_cookie"),
                  required<&P::compression_algo>("compressionAlgo", "compression_algo"),
                  required<&P::missing>("missing", "missing"), required<&P::success>("success", "success"),
                  required<&P::upload_id>("uploadID", "upload_id"));
  }
  QNSPEC_WIRE_READERS(ProbeAttrRsp);

  bool succeeded() const { return success; }
};

// Answer for one probed block.
struct StartChunkRsp {
  std::string block_id;
  std::string handle_id;
  std::string chunk_probe_cookie;
  std::string compression_algo;
  std::optional<obj::ObjectError> error;
  bool missing = false;
  std::uint64_t offset = 0;
  bool success = false;
  std::string upload_id;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using S = StartChunkRsp;
    return record("StartChunkRsp", required<&S::block_id>("blockID", "block_id"),
                  required<&S::handle_id>("handleID", "handle_id"),
                  required<&S::chunk_probe_cookie>("chunkProbeCookie", "chunk_probe_cookie"),
                  required<&S::compression_algo>("compressionAlgo", "compression_algo"),
                  optional<&S::error>("error", "error"), required<&S::missing>("missing", "missing"),
                  required<&S::offset>("offset", "offset"), required<&S::success>("success", "success"),
                  required<&S::upload_id>("uploadID", "upload_id"));
  }
  QNSPEC_WIRE_READERS(StartChunkRsp);

  bool succeeded() const { return success && !error; }
};

// Answer for one probed component: its block answer is the one element of probe_chunks.
struct ProbeComponentRsp {
  std::string id;
  std::optional<std::vector<ProbeAttrRsp>> probe_attrs;
  std::optional<std::vector<StartChunkRsp>> probe_chunks;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ProbeComponentRsp", required<&ProbeComponentRsp::id>("id", "id"),
                  optional<&ProbeComponentRsp::probe_attrs>("probeAttrs", "probe_attrs"),
                  optional<&ProbeComponentRsp::probe_chunks>("probeChunks", "probe_chunks"));
  }
  QNSPEC_WIRE_READERS(ProbeComponentRsp);
};

struct StartPathRsp {
  std::string obj_cookie;
  arc_path_handling::SharedPath path;
  std::optional<std::vector<ProbeAttrRsp>> probe_attrs;
  std::optional<std::vector<StartChunkRsp>> probe_chunks;
  std::optional<std::vector<ProbeComponentRsp>> probe_components;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("StartPathRsp", required<&StartPathRsp::obj_cookie>("objCookie", "obj_cookie"),
                  required<&StartPathRsp::path, arc_path_handling::Kind>("path", "path"),
                  optional<&StartPathRsp::probe_attrs>("probeAttrs", "probe_attrs"),
                  optional<&StartPathRsp::probe_chunks>("probeChunks", "probe_chunks"),
                  optional<&StartPathRsp::probe_components>("probeComponents", "probe_components"));
  }
  QNSPEC_WIRE_READERS(StartPathRsp);
};

struct ObjStartRsp {
  std::vector<StartPathRsp> start_info;
  std::map<std::string, SharedPutUrl> upload_info;  // upload id -> descriptor

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ObjStartRsp", required<&ObjStartRsp::start_info>("startInfo", "start_info"),
                  required<&ObjStartRsp::upload_info>("uploadInfo", "upload_info"));
  }
  QNSPEC_WIRE_READERS(ObjStartRsp);
};

// ---- upload information call

struct UploadObj {
  std::string id;
  std::uint64_t size = 0;  // after compression

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("UploadObj", required<&UploadObj::id>("id", "id"), required<&UploadObj::size>("size", "size"));
  }
  QNSPEC_WIRE_WRITERS(UploadObj);
};

struct FetchUploadInfoReq {
  bool cache_sync = false;
  std::vector<UploadObj> upload_objs;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("FetchUploadInfoReq", required<&FetchUploadInfoReq::cache_sync>("cacheSync", "cache_sync"),
                  required<&FetchUploadInfoReq::upload_objs>("uploadObjs", "upload_objs"));
  }
  QNSPEC_WIRE_WRITERS(FetchUploadInfoReq);
};

struct FetchUploadInfoRsp {
  std::map<std::string, SharedPutUrl> upload_info;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("FetchUploadInfoRsp", required<&FetchUploadInfoRsp::upload_info>("uploadInfo", "upload_info"));
  }
  QNSPEC_WIRE_READERS(FetchUploadInfoRsp);
};

// ---- fallback upload information call

struct FallbackBlockInfo {
  std::string chunk_probe_cookie;
  std::string handle_id;
  std::optional<std::uint64_t> size;  // left out, not nil, when absent

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("FallbackBlockInfo",
                  required<&FallbackBlockInfo::chunk_probe_cookie>("chunkProbeCookie", "chunk_probe_cookie"),
                  required<&FallbackBlockInfo::handle_id>("handleID", "handle_id"),
                  optional_omitted<&FallbackBlockInfo::size>("size", "size"));
  }
  QNSPEC_WIRE_WRITERS(FallbackBlockInfo);
};

struct FetchFallBackUploadInfoReq {
  std::vector<FallbackBlockInfo> fallback_block_infos;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("FetchFallBackUploadInfoReq",
                  required<&FetchFallBackUploadInfoReq::fallback_block_infos>("fallbackBlockInfos",
                                                                              "fallback_block_infos"));
  }
  QNSPEC_WIRE_WRITERS(FetchFallBackUploadInfoReq);
};

// One block's fallback answer; its integer keys and positions are its own (not the cache-server
// block record's).
struct FetchBlockInfoResponse {
  std::string compression_algo;
  std::string cookie;
  std::optional<obj::ObjectError> error;
  std::string handle_id;
  bool missing = false;
  bool success = false;
  std::string upload_id;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using F = FetchBlockInfoResponse;
    return record("FetchBlockInfoResponse", required<&F::compression_algo>("compressionAlgo", "compression_algo"),
                  required<&F::cookie>("cookie", "cookie"), optional<&F::error>("error", "error"),
                  required<&F::handle_id>("handleID", "handle_id"), required<&F::missing>("missing", "missing"),
                  required<&F::success>("success", "success"), required<&F::upload_id>("uploadID", "upload_id"));
  }
  QNSPEC_WIRE_READERS(FetchBlockInfoResponse);

  bool succeeded() const { return success && !error; }
};

struct FetchFallBackUploadInfoRsp {
  std::map<std::string, std::shared_ptr<const FetchBlockInfoResponse>> block_info;  // by handle id
  std::map<std::string, SharedPutUrl> upload_info;                                  // by upload id

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("FetchFallBackUploadInfoRsp",
                  required<&FetchFallBackUploadInfoRsp::block_info>("blockInfo", "block_info"),
                  required<&FetchFallBackUploadInfoRsp::upload_info>("uploadInfo", "upload_info"));
  }
  QNSPEC_WIRE_READERS(FetchFallBackUploadInfoRsp);
};

}  // namespace qnspec::objstart
