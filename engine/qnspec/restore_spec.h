// Restore records of the data service: the object listing request and page with its listed
// items, attributes and components; block, chunk and error records; the download descriptor and
// the download-information exchange.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qnspec/obj.h"
#include "qnspec/path_handling.h"
#include "qnspec/record.h"
#include "qnspec/secret_string.h"

namespace qnspec::restore_spec {

using Bytes = std::vector<std::uint8_t>;

// Where one stored object is fetched from: a pre-signed URL and the headers its GET carries.
struct DownloadInfo {
  std::string download_type;  // "Block", "Bag", or a special kind ("Zero", "Sparse")
  std::optional<std::map<std::string, SecretString>> header;
  SecretString url;
  std::string url_type;  // "Tarnhold" for the cache server, anything else the object store

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("DownloadInfo", required<&DownloadInfo::download_type>("downloadType", "download_type"),
                  optional<&DownloadInfo::header>("header", "header"),
                  required<&DownloadInfo::url>("url", "url"),
                  required<&DownloadInfo::url_type>("urlType", "url_type"));
  }
  QNSPEC_WIRE_READERS(DownloadInfo);
  // The value of a "downloadInfo" key: nil or null gives none.
  static Decoded<std::optional<DownloadInfo>> read_optional_msgpack(std::string_view body);
  static Decoded<std::optional<DownloadInfo>> read_optional_json(std::string_view body);

  DownloadInfo clone() const { return *this; }
  // DownloadInfo { download_type: "Block", header: Some({"h": "SecretString"}), url: "SecretString", ... }:
  // neither the URL nor any header value is shown.
  std::string debug() const;

  bool is_url_type_kw() const { return url_type == "Tarnhold"; }
  std::optional<std::string> host_name() const;

  bool operator==(const DownloadInfo&) const = default;
};

// ---- per-item error and block record

// The service's per-item error of listing and download answers.
struct ErrorInfo {
  std::string code;
  std::string msg;
  bool retry = false;
  std::optional<std::map<std::string, std::string>> data;  // a repeated key keeps the later value

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ErrorInfo", required<&ErrorInfo::code>("code", "code"), required<&ErrorInfo::msg>("msg", "msg"),
                  required<&ErrorInfo::retry>("retry", "retry"), optional<&ErrorInfo::data>("data", "data"));
  }
  QNSPEC_WIRE_READERS(ErrorInfo);
  std::string debug() const;
  ErrorInfo clone() const { return *this; }

  bool is_force_flush_error() const { return code == "QuennarFS-1036"; }
  bool is_path_not_found() const { return code == "QuennarFS-1017"; }

  bool operator==(const ErrorInfo&) const = default;
};

// One stored block to download: where it lies in the object its descriptor fetches.
struct BlockInfo {
  std::string block_id;
  std::optional<std::string> handle_id;  // key in a cache-server bag header
  std::uint64_t block_offset = 0;
  std::uint64_t block_size = 0;
  std::optional<Bytes> checksum;  // key required, nil gives none
  std::string checksum_algo;
  std::string compression_algo;
  std::string download_id;  // key of the descriptor in the same answer
  std::optional<ErrorInfo> error;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("BlockInfo", required<&BlockInfo::block_id>("blockID", "block_id"),
                  optional<&BlockInfo::handle_id>("handleID", "handle_id"),
                  required<&BlockInfo::block_offset>("blockOffset", "block_offset"),
                  required<&BlockInfo::block_size>("blockSize", "block_size"),
                  required<&BlockInfo::checksum>("checksum", "checksum"),
                  required<&BlockInfo::checksum_algo>("checksumAlgo", "checksum_algo"),
                  required<&BlockInfo::compression_algo>("compressionAlgo", "compression_algo"),
                  required<&BlockInfo::download_id>("downloadID", "download_id"),
                  optional<&BlockInfo::error>("error", "error"), required<&BlockInfo::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(BlockInfo);
  std::string debug() const;
  BlockInfo clone() const { return *this; }

  bool operator==(const BlockInfo&) const = default;
};

// ---- chunks

// One chunk of a listed object's data.
struct FileChunk {
  std::string block_id;
  Bytes checksum;
  std::string checksum_algo;
  std::optional<ErrorInfo> error;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("FileChunk", required<&FileChunk::block_id>("blockID", "block_id"),
                  required<&FileChunk::checksum>("checksum", "checksum"),
                  required<&FileChunk::checksum_algo>("checksumAlgo", "checksum_algo"),
                  optional<&FileChunk::error>("error", "error"), required<&FileChunk::offset>("offset", "offset"),
                  required<&FileChunk::size>("size", "size"), required<&FileChunk::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(FileChunk);
  std::string debug() const;
  FileChunk clone() const { return *this; }

  bool operator==(const FileChunk&) const = default;
};

struct ListAttrsResponse;

// The download unit of a block-stored attribute; never on the wire.
struct AttrChunk {
  std::string block_id;
  std::string attr_id;
  Bytes checksum;
  std::optional<ErrorInfo> error;
  std::uint64_t size = 0;
  bool success = false;

  static constexpr auto wire() {  // the debug form only
    using namespace qnspec::wire;
    return record("AttrChunk", required<&AttrChunk::block_id>("blockID", "block_id"),
                  required<&AttrChunk::attr_id>("attrID", "attr_id"),
                  required<&AttrChunk::checksum>("checksum", "checksum"), optional<&AttrChunk::error>("error", "error"),
                  required<&AttrChunk::size>("size", "size"), required<&AttrChunk::success>("success", "success"));
  }
  static AttrChunk from(ListAttrsResponse&& attr);
  std::string debug() const;

  bool operator==(const AttrChunk&) const = default;
};

// One chunk of one component of a container object.
struct ComponentChunkInfo {
  std::string container_path;  // path bytes
  std::string component_name;
  FileChunk chunk;

  static constexpr auto wire() {  // the debug form only
    using namespace qnspec::wire;
    return record("ComponentChunkInfo",
                  required<&ComponentChunkInfo::container_path, path_handling::Kind>("containerPath", "container_path"),
                  required<&ComponentChunkInfo::component_name>("componentName", "component_name"),
                  required<&ComponentChunkInfo::chunk>("chunk", "chunk"));
  }
  std::string debug() const;

  bool operator==(const ComponentChunkInfo&) const = default;
};

// One block to download during restore and read: a file chunk, a block-stored attribute or a
// component chunk.
struct DataChunk {
  std::variant<FileChunk, AttrChunk, ComponentChunkInfo> kind;

  std::string block_id() const;
  Bytes checksum() const;
  std::optional<std::string> attr_id() const;
  DataChunk clone() const { return *this; }
  // FileChunk(FileChunk { .. }), AttrChunk(AttrChunk { .. }), ComponentChunk(ComponentChunkInfo { .. })
  std::string debug() const;

  bool operator==(const DataChunk&) const = default;
};

// ---- listed attributes and components

// One attribute as a listing returns it: inline ("attrBuf") or block-stored ("blockID").
struct ListAttrsResponse {
  std::optional<Bytes> attr_buf;  // key required, nil gives none
  std::string attr_id;
  std::optional<Bytes> checksum;  // key required, nil gives none
  std::optional<std::string> checksum_algo;
  std::optional<std::string> block_id;
  std::optional<ErrorInfo> error;
  std::uint64_t size = 0;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using L = ListAttrsResponse;
    return record("ListAttrsResponse", required<&L::attr_buf>("attrBuf", "attr_buf"),
                  required<&L::attr_id>("attrID", "attr_id"), required<&L::checksum>("checksum", "checksum"),
                  optional<&L::checksum_algo>("checksumAlgo", "checksum_algo"),
                  optional<&L::block_id>("blockID", "block_id"), optional<&L::error>("error", "error"),
                  required<&L::size>("size", "size"), required<&L::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(ListAttrsResponse);
  std::string debug() const;
  ListAttrsResponse clone() const { return *this; }

  // Block-stored: a block id that is present and not empty.
  bool is_block_stored() const { return block_id && !block_id->empty(); }

  bool operator==(const ListAttrsResponse&) const = default;
};

// An inline attribute value as the restore hands it to its consumer.
struct AttrBlock {
  Bytes attr_buf;
  std::string attr_id;

  static AttrBlock from(ListAttrsResponse&& attr);
  bool operator==(const AttrBlock&) const = default;
};

struct ListComponentItem {
  std::string id;
  obj::QnObjectStat stat;  // required; nil is refused here
  std::optional<std::vector<FileChunk>> chunks;
  std::optional<std::vector<ListAttrsResponse>> attrs;
  bool last = false;
  std::optional<ErrorInfo> error;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListComponentItem", required<&ListComponentItem::id>("id", "id"),
                  required<&ListComponentItem::stat>("stat", "stat"),
                  optional<&ListComponentItem::chunks>("chunks", "chunks"),
                  optional<&ListComponentItem::attrs>("attrs", "attrs"),
                  required<&ListComponentItem::last>("last", "last"),
                  optional<&ListComponentItem::error>("error", "error"));
  }
  QNSPEC_WIRE_READERS(ListComponentItem);
  std::string debug() const;

  bool operator==(const ListComponentItem&) const = default;
};

// ---- object listing

// The stat of a listed object. A nil stat reads as the empty stat with `absent` set, so that
// callers can tell an object without a stat from an empty file; `absent` never goes on the wire.
struct ListedStat : obj::QnObjectStat {
  bool absent = false;
  bool operator==(const ListedStat&) const = default;
};

// Reader of the listed item's "stat" (the absent-stat rule); defined with the readers.
struct StatForNoneKind;

struct ListResponseItem {
  std::optional<std::vector<ListAttrsResponse>> attrs;
  std::optional<std::vector<FileChunk>> chunks;
  std::optional<ErrorInfo> error;
  bool last = false;
  bool is_quarantined = false;
  std::string path;
  ListedStat stat;
  bool success = false;
  bool uncommitted = false;
  std::optional<std::vector<ListComponentItem>> components;
  std::optional<std::string> target_path;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using L = ListResponseItem;
    return record("ListResponseItem", optional<&L::attrs>("attrs", "attrs"), optional<&L::chunks>("chunks", "chunks"),
                  optional<&L::error>("error", "error"), required<&L::last>("last", "last"),
                  defaulted<&L::is_quarantined>("isQuarantined", "is_quarantined"),
                  required<&L::path, path_handling::Kind>("path", "path"),
                  required<&L::stat, StatForNoneKind>("stat", "stat"), required<&L::success>("success", "success"),
                  defaulted<&L::uncommitted>("uncommitted", "uncommitted"),
                  optional<&L::components>("components", "components"),
                  defaulted<&L::target_path, optional_path_handling::Kind>("targetPath", "target_path"));
  }
  QNSPEC_WIRE_READERS(ListResponseItem);

  bool is_folder() const { return stat.sync_method == "Folder"; }
  bool is_blob() const { return stat.sync_method == "FileBlob"; }
  bool has_largeattr() const;
};

struct ListObjectsResponse {
  std::string next_cookie;  // empty on the last page
  std::vector<ListResponseItem> paths;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListObjectsResponse", required<&ListObjectsResponse::next_cookie>("nextCookie", "next_cookie"),
                  required<&ListObjectsResponse::paths>("paths", "paths"));
  }
  QNSPEC_WIRE_READERS(ListObjectsResponse);

  // The path of the first item holding a block-stored attribute.
  std::optional<std::string> contains_large_attrs() const;
};

// Reads a listed item's stat by the absent-stat rule: nil or null gives the empty stat with
// `absent` set, after one ERROR event "No stat found".
bool deserialize_stat_for_none(MpReader& r, ListedStat& out);
bool deserialize_stat_for_none(JsonReader& r, ListedStat& out);

struct DiffFetch {
  std::string base_snapshot_id;
  bool fetch_all_bmap = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("DiffFetch", required<&DiffFetch::base_snapshot_id>("baseSnapshotID", "base_snapshot_id"),
                  required<&DiffFetch::fetch_all_bmap>("fetchAllBmap", "fetch_all_bmap"));
  }
  QNSPEC_WIRE_WRITERS(DiffFetch);
};

struct PathRange {
  std::string start_prefix;
  std::string end_prefix;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("PathRange", required<&PathRange::start_prefix, path_handling::Kind>("startPrefix", "start_prefix"),
                  required<&PathRange::end_prefix, path_handling::Kind>("endPrefix", "end_prefix"));
  }
  QNSPEC_WIRE_WRITERS(PathRange);
};

// Body of the object listing; all 17 keys always written, absent values as nil.
struct ListObjectsRequest {
  std::string cookie;
  bool fetch_bmap = false;
  std::optional<std::vector<std::string>> include_attrs;
  std::optional<std::vector<std::string>> exclude_attrs;
  std::optional<std::int64_t> limit;
  std::string path;
  bool recurse = false;
  bool resync = false;
  std::string snapshot_id;
  bool fetch_uncommitted_qn_obj = false;
  std::optional<bool> continue_on_block_error;
  std::optional<DiffFetch> diff_fetch;
  bool exclude_quarantined = false;
  bool include_components = false;
  std::optional<std::uint32_t> storage_id;
  std::optional<std::uint32_t> cset_id;
  bool fetch_attrs_at_path_start = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using L = ListObjectsRequest;
    return record("ListObjectsRequest", required<&L::cookie>("cookie", "cookie"),
                  required<&L::fetch_bmap>("fetchBMap", "fetch_bmap"),
                  optional<&L::include_attrs>("includeAttrs", "include_attrs"),
                  optional<&L::exclude_attrs>("excludeAttrs", "exclude_attrs"), optional<&L::limit>("limit", "limit"),
                  required<&L::path, path_handling::Kind>("path", "path"), required<&L::recurse>("recurse", "recurse"),
                  required<&L::resync>("resync", "resync"), required<&L::snapshot_id>("snapshotID", "snapshot_id"),
                  required<&L::fetch_uncommitted_qn_obj>("fetchUncommittedQnObj", "fetch_uncommitted_qn_obj"),
                  optional<&L::continue_on_block_error>("continueOnBlockError", "continue_on_block_error"),
                  optional<&L::diff_fetch>("diffFetch", "diff_fetch"),
                  required<&L::exclude_quarantined>("excludeQuarantined", "exclude_quarantined"),
                  required<&L::include_components>("includeComponents", "include_components"),
                  optional<&L::storage_id>("storageID", "storage_id"), optional<&L::cset_id>("csetID", "cset_id"),
                  required<&L::fetch_attrs_at_path_start>("fetchAttrsAtPathStart", "fetch_attrs_at_path_start"));
  }
  QNSPEC_WIRE_WRITERS(ListObjectsRequest);
};

// One chunk of a chunk listing.
struct FetchChunkObject {
  BlockInfo block;  // required; nil is refused
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("FetchChunkObject", required<&FetchChunkObject::block>("block", "block"),
                  required<&FetchChunkObject::offset>("offset", "offset"),
                  required<&FetchChunkObject::size>("size", "size"));
  }
  QNSPEC_WIRE_READERS(FetchChunkObject);

  bool operator==(const FetchChunkObject&) const = default;
};

// ---- download-information exchange

struct DownloadInfoRequest {
  std::vector<std::string> block_ids;
  bool cache_bag_support = true;
  bool cache_sync = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("DownloadInfoRequest", required<&DownloadInfoRequest::block_ids>("blockIDs", "block_ids"),
                  required<&DownloadInfoRequest::cache_bag_support>("cacheBagSupport", "cache_bag_support"),
                  required<&DownloadInfoRequest::cache_sync>("cacheSync", "cache_sync"));
  }
  QNSPEC_WIRE_WRITERS(DownloadInfoRequest);
};

struct DownloadInfoResponse {
  std::unordered_map<std::string, BlockInfo> block_info_response;  // by block id
  std::unordered_map<std::string, DownloadInfo> download_info;     // by download id

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("DownloadInfoResponse",
                  required<&DownloadInfoResponse::block_info_response>("blockInfoResponse", "block_info_response"),
                  required<&DownloadInfoResponse::download_info>("downloadInfo", "download_info"));
  }
  QNSPEC_WIRE_READERS(DownloadInfoResponse);
};

// ---- chunk listings

struct ListChunksRequestItem {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t start_offset = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListChunksRequestItem",
                  required<&ListChunksRequestItem::path, path_handling::Kind>("path", "path"),
                  required<&ListChunksRequestItem::size>("size", "size"),
                  required<&ListChunksRequestItem::start_offset>("startOffset", "start_offset"));
  }
  QNSPEC_WIRE_WRITERS(ListChunksRequestItem);
};

// Body of the version-2 chunk listing; all four keys always written.
struct ListChunksRequest {
  std::optional<bool> cache_sync;
  std::optional<bool> include_download_info;
  std::vector<ListChunksRequestItem> paths;
  std::string snapshot_id;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListChunksRequest", optional<&ListChunksRequest::cache_sync>("cacheSync", "cache_sync"),
                  optional<&ListChunksRequest::include_download_info>("includeDownloadInfo", "include_download_info"),
                  required<&ListChunksRequest::paths>("paths", "paths"),
                  required<&ListChunksRequest::snapshot_id>("snapshotID", "snapshot_id"));
  }
  QNSPEC_WIRE_WRITERS(ListChunksRequest);
};

struct ListChunksRequestItemV3 {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t start_offset = 0;
  std::string snapshot_id;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListChunksRequestItemV3",
                  required<&ListChunksRequestItemV3::path, path_handling::Kind>("path", "path"),
                  required<&ListChunksRequestItemV3::size>("size", "size"),
                  required<&ListChunksRequestItemV3::start_offset>("startOffset", "start_offset"),
                  required<&ListChunksRequestItemV3::snapshot_id>("snapshotID", "snapshot_id"));
  }
  QNSPEC_WIRE_WRITERS(ListChunksRequestItemV3);
};

// Body of the version-3 chunk listing; all five keys always written.
struct ListChunksRequestV3 {
  std::optional<bool> cache_sync;
  bool cache_bag_support = true;
  std::string cookie;
  std::optional<bool> include_download_info;
  std::vector<ListChunksRequestItemV3> paths;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListChunksRequestV3", optional<&ListChunksRequestV3::cache_sync>("cacheSync", "cache_sync"),
                  required<&ListChunksRequestV3::cache_bag_support>("cacheBagSupport", "cache_bag_support"),
                  required<&ListChunksRequestV3::cookie>("cookie", "cookie"),
                  optional<&ListChunksRequestV3::include_download_info>("includeDownloadInfo", "include_download_info"),
                  required<&ListChunksRequestV3::paths>("paths", "paths"));
  }
  QNSPEC_WIRE_WRITERS(ListChunksRequestV3);
};

struct ListChunksResponseItem {
  std::optional<std::vector<FetchChunkObject>> chunks;
  std::optional<ErrorInfo> error;
  std::string path;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListChunksResponseItem", optional<&ListChunksResponseItem::chunks>("chunks", "chunks"),
                  optional<&ListChunksResponseItem::error>("error", "error"),
                  required<&ListChunksResponseItem::path, path_handling::Kind>("path", "path"),
                  required<&ListChunksResponseItem::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(ListChunksResponseItem);
};

// Reply of the version-2 chunk listing.
struct ListChunksResponse {
  std::optional<std::map<std::string, DownloadInfo>> download_info;
  std::vector<ListChunksResponseItem> paths;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListChunksResponse", optional<&ListChunksResponse::download_info>("downloadInfo", "download_info"),
                  required<&ListChunksResponse::paths>("paths", "paths"));
  }
  QNSPEC_WIRE_READERS(ListChunksResponse);
};

// One component of a container in the version-3 chunk listing.
struct FetchComponentObject {
  std::string id;
  std::optional<std::vector<FetchChunkObject>> chunks;
  std::optional<ErrorInfo> error;
  bool last = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("FetchComponentObject", required<&FetchComponentObject::id>("id", "id"),
                  optional<&FetchComponentObject::chunks>("chunks", "chunks"),
                  optional<&FetchComponentObject::error>("error", "error"),
                  required<&FetchComponentObject::last>("last", "last"));
  }
  QNSPEC_WIRE_READERS(FetchComponentObject);
};

// Success, error and the lists are read as sent; nothing relates them.
struct ListChunksResponseItemV3 {
  std::optional<std::vector<FetchChunkObject>> chunks;
  std::optional<ErrorInfo> error;
  std::string path;
  std::string snapshot_id;
  bool success = false;
  bool last = false;
  std::optional<std::vector<FetchComponentObject>> components;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using L = ListChunksResponseItemV3;
    return record("ListChunksResponseItemV3", optional<&L::chunks>("chunks", "chunks"),
                  optional<&L::error>("error", "error"), required<&L::path, path_handling::Kind>("path", "path"),
                  required<&L::snapshot_id>("snapshotID", "snapshot_id"), required<&L::success>("success", "success"),
                  required<&L::last>("last", "last"), optional<&L::components>("components", "components"));
  }
  QNSPEC_WIRE_READERS(ListChunksResponseItemV3);
};

// Reply of the version-3 chunk listing.
struct ListChunksResponseV3 {
  std::optional<std::map<std::string, DownloadInfo>> download_info;
  std::string next_cookie;
  std::vector<ListChunksResponseItemV3> paths;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListChunksResponseV3", optional<&ListChunksResponseV3::download_info>("downloadInfo", "download_info"),
                  required<&ListChunksResponseV3::next_cookie>("nextCookie", "next_cookie"),
                  required<&ListChunksResponseV3::paths>("paths", "paths"));
  }
  QNSPEC_WIRE_READERS(ListChunksResponseV3);
};

// ---- multi-snapshot listings

struct ListMultiSnapshotsFilter {
  bool latest_only = false;
  std::optional<std::string> start_snapshot_id;
  std::optional<std::string> end_snapshot_id;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListMultiSnapshotsFilter", required<&ListMultiSnapshotsFilter::latest_only>("latestOnly", "latest_only"),
                  optional<&ListMultiSnapshotsFilter::start_snapshot_id>("startSnapshotID", "start_snapshot_id"),
                  optional<&ListMultiSnapshotsFilter::end_snapshot_id>("endSnapshotID", "end_snapshot_id"));
  }
  QNSPEC_WIRE_WRITERS(ListMultiSnapshotsFilter);
};

// Body of the version-1 multi-snapshot listing; the filter map is always written.
struct ListMultiSnapshotsRequest {
  std::optional<std::string> cookie;
  ListMultiSnapshotsFilter filters;
  std::optional<std::vector<std::string>> include_attrs;
  std::optional<std::int64_t> limit;
  std::string path;
  std::optional<bool> recurse;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using L = ListMultiSnapshotsRequest;
    return record("ListMultiSnapshotsRequest", optional<&L::cookie>("cookie", "cookie"),
                  required<&L::filters>("filters", "filters"), optional<&L::include_attrs>("includeAttrs", "include_attrs"),
                  optional<&L::limit>("limit", "limit"), required<&L::path, path_handling::Kind>("path", "path"),
                  optional<&L::recurse>("recurse", "recurse"));
  }
  QNSPEC_WIRE_WRITERS(ListMultiSnapshotsRequest);
};

struct MtimeFilter {
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("MtimeFilter", required<&MtimeFilter::start_time>("startTime", "start_time"),
                  required<&MtimeFilter::end_time>("endTime", "end_time"));
  }
  QNSPEC_WIRE_WRITERS(MtimeFilter);
};

struct SnapshotRange {
  std::optional<std::string> start_snapshot_id;
  std::optional<std::string> end_snapshot_id;
  std::optional<std::string> selection_criteria;  // carried unchecked

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("SnapshotRange", optional<&SnapshotRange::start_snapshot_id>("startSnapshotID", "start_snapshot_id"),
                  optional<&SnapshotRange::end_snapshot_id>("endSnapshotID", "end_snapshot_id"),
                  optional<&SnapshotRange::selection_criteria>("selectionCriteria", "selection_criteria"));
  }
  QNSPEC_WIRE_WRITERS(SnapshotRange);
  SnapshotRange clone() const { return *this; }

  bool operator==(const SnapshotRange&) const = default;
};

struct AttributeFilter {
  std::string attr_id;
  std::string data_type;  // carried unchecked
  std::string op;         // wire key "operator"; carried unchecked
  Bytes value;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("AttributeFilter", required<&AttributeFilter::attr_id>("attrID", "attr_id"),
                  required<&AttributeFilter::data_type>("dataType", "data_type"),
                  required<&AttributeFilter::op>("operator", "operator"),
                  required<&AttributeFilter::value>("value", "value"));
  }
  QNSPEC_WIRE_WRITERS(AttributeFilter);
};

struct ListMultiSnapshotsFilterV2 {
  std::optional<std::string> qn_obj_type;  // carried unchecked
  std::optional<MtimeFilter> mtime_filter;
  std::optional<SnapshotRange> snapshot_range;
  std::optional<std::vector<AttributeFilter>> attribute_filters;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using F = ListMultiSnapshotsFilterV2;
    return record("ListMultiSnapshotsFilterV2", optional<&F::qn_obj_type>("qnObjType", "qn_obj_type"),
                  optional<&F::mtime_filter>("mtimeFilter", "mtime_filter"),
                  optional<&F::snapshot_range>("snapshotRange", "snapshot_range"),
                  optional<&F::attribute_filters>("attributeFilters", "attribute_filters"));
  }
  QNSPEC_WIRE_WRITERS(ListMultiSnapshotsFilterV2);
};

// Body of the version-2 multi-snapshot listing; all eleven keys always written.
struct ListMultiSnapshotsRequestV2 {
  std::optional<std::string> cookie;
  std::optional<bool> exclude_quarantined;
  std::optional<std::vector<ListMultiSnapshotsFilterV2>> filters;
  std::optional<std::vector<std::string>> include_attrs;
  std::optional<bool> include_deleted_rp;
  std::optional<bool> latest_only;
  std::optional<std::int64_t> limit;
  std::string path;
  std::optional<std::string> path_snapshot_id;
  std::optional<bool> recurse;
  std::optional<PathRange> path_range;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using L = ListMultiSnapshotsRequestV2;
    return record("ListMultiSnapshotsRequestV2", optional<&L::cookie>("cookie", "cookie"),
                  optional<&L::exclude_quarantined>("excludeQuarantined", "exclude_quarantined"),
                  optional<&L::filters>("filters", "filters"), optional<&L::include_attrs>("includeAttrs", "include_attrs"),
                  optional<&L::include_deleted_rp>("includeDeletedRP", "include_deleted_rp"),
                  optional<&L::latest_only>("latestOnly", "latest_only"), optional<&L::limit>("limit", "limit"),
                  required<&L::path, path_handling::Kind>("path", "path"),
                  optional<&L::path_snapshot_id>("pathSnapshotID", "path_snapshot_id"),
                  optional<&L::recurse>("recurse", "recurse"), optional<&L::path_range>("pathRange", "path_range"));
  }
  QNSPEC_WIRE_WRITERS(ListMultiSnapshotsRequestV2);
};

struct ListMultiSnapshotComponentItem {
  std::string id;
  obj::QnObjectStat stat;  // nil is refused
  std::optional<std::vector<ListAttrsResponse>> attrs;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListMultiSnapshotComponentItem", required<&ListMultiSnapshotComponentItem::id>("id", "id"),
                  required<&ListMultiSnapshotComponentItem::stat>("stat", "stat"),
                  optional<&ListMultiSnapshotComponentItem::attrs>("attrs", "attrs"));
  }
  QNSPEC_WIRE_READERS(ListMultiSnapshotComponentItem);
};

// One version of a path.
struct ListQnObjItem {
  std::optional<std::vector<ListAttrsResponse>> attrs;
  std::string snapshot_id;
  std::string qnobj_ver_token;
  obj::QnObjectStat stat;  // nil is refused
  bool is_quarantined = false;
  bool is_last_of_gen = false;
  std::optional<std::vector<ListMultiSnapshotComponentItem>> components;
  std::optional<std::string> target_path;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using L = ListQnObjItem;
    return record("ListQnObjItem", optional<&L::attrs>("attrs", "attrs"),
                  required<&L::snapshot_id>("snapshotID", "snapshot_id"),
                  required<&L::qnobj_ver_token>("qnobjVerToken", "qnobj_ver_token"), required<&L::stat>("stat", "stat"),
                  required<&L::is_quarantined>("isQuarantined", "is_quarantined"),
                  required<&L::is_last_of_gen>("isLastOfGen", "is_last_of_gen"),
                  optional<&L::components>("components", "components"),
                  defaulted<&L::target_path, optional_path_handling::Kind>("targetPath", "target_path"));
  }
  QNSPEC_WIRE_READERS(ListQnObjItem);
};

struct ListSingleQnObjResponseItem {
  std::optional<ErrorInfo> error;
  bool last = false;
  std::string path;
  bool success = false;
  std::vector<ListQnObjItem> versions;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using L = ListSingleQnObjResponseItem;
    return record("ListSingleQnObjResponseItem", optional<&L::error>("error", "error"),
                  required<&L::last>("last", "last"), required<&L::path, path_handling::Kind>("path", "path"),
                  required<&L::success>("success", "success"), required<&L::versions>("versions", "versions"));
  }
  QNSPEC_WIRE_READERS(ListSingleQnObjResponseItem);
};

// Reply of both multi-snapshot listings.
struct ListMultiSnapshotsResponse {
  std::string next_cookie;
  std::optional<std::vector<ListSingleQnObjResponseItem>> paths;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListMultiSnapshotsResponse",
                  required<&ListMultiSnapshotsResponse::next_cookie>("nextCookie", "next_cookie"),
                  optional<&ListMultiSnapshotsResponse::paths>("paths", "paths"));
  }
  QNSPEC_WIRE_READERS(ListMultiSnapshotsResponse);
};

}  // namespace qnspec::restore_spec
