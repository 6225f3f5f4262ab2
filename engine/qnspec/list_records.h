// Listing and lookup answers of the data service as the C interface reads them: object
// stats, looked-up objects, listed items with their attributes, chunks and components,
// and per-item errors. Plain values; the listing codecs add the wire forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qnspec/restore_spec.h"

namespace qnspec::restore_spec {

struct ErrorInfo {
  std::string code;
  std::string msg;
  bool retry = false;
  std::optional<std::map<std::string, std::string>> data;
};

struct FileChunk {
  std::string block_id;
  std::vector<std::uint8_t> checksum;
  std::string checksum_algo;
  std::optional<ErrorInfo> error;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool success = false;
};

struct ListAttrsResponse {
  std::string attr_id;
  std::optional<std::vector<std::uint8_t>> attr_buf;  // the inline value
  std::optional<std::vector<std::uint8_t>> checksum;
  std::optional<std::string> checksum_algo;
  std::optional<std::string> block_id;  // the block holding a large value
  std::optional<ErrorInfo> error;
  std::uint64_t size = 0;
  bool success = false;
};

}  // namespace qnspec::restore_spec

namespace qnspec::obj {

struct QnObjectStat {
  std::string sync_method;
  std::optional<std::vector<std::uint8_t>> stat_attr;
  std::uint64_t du_size = 0;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
};

}  // namespace qnspec::obj

namespace qnspec::restore_spec {

struct ListComponentItem {
  std::string id;
  obj::QnObjectStat stat;
  std::optional<std::vector<FileChunk>> chunks;
  std::optional<std::vector<ListAttrsResponse>> attrs;
  std::optional<ErrorInfo> error;
  bool last = false;
};

struct ListResponseItem {
  std::string path;  // raw bytes
  obj::QnObjectStat stat;
  std::optional<std::vector<ListAttrsResponse>> attrs;
  std::optional<std::vector<FileChunk>> chunks;
  std::optional<ErrorInfo> error;
  std::optional<std::vector<ListComponentItem>> components;
  std::optional<std::string> target_path;
  bool last = false;
  bool is_quarantined = false;
  bool success = false;
  bool uncommitted = false;
};

struct ListObjectsResponse {
  std::string next_cookie;
  std::vector<ListResponseItem> paths;
};

struct BlockInfo {
  std::string block_id;
  std::string checksum_algo;
  std::string compression_algo;
  std::string download_id;
  std::optional<std::string> handle_id;
  std::optional<std::vector<std::uint8_t>> checksum;
  std::optional<ErrorInfo> error;
  std::uint64_t block_offset = 0;
  std::uint64_t block_size = 0;
  bool success = false;
};

struct FetchChunkObject {
  BlockInfo block;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct FetchComponentObject {
  std::string id;
  std::optional<std::vector<FetchChunkObject>> chunks;
  std::optional<ErrorInfo> error;
  bool last = false;
};

struct ListChunksResponseItemV3 {
  std::string path;  // raw bytes
  std::string snapshot_id;
  std::optional<std::vector<FetchChunkObject>> chunks;
  std::optional<ErrorInfo> error;
  std::optional<std::vector<FetchComponentObject>> components;
  bool success = false;
  bool last = false;
};

struct ListChunksResponseV3 {
  std::string next_cookie;
  std::vector<ListChunksResponseItemV3> paths;
  std::map<std::string, DownloadInfo> download_info;  // not read by the C records
};

struct DownloadInfoResponse {
  std::map<std::string, BlockInfo> block_info_response;
  std::map<std::string, DownloadInfo> download_info;
};

struct ListMultiSnapshotComponentItem {
  std::string id;
  obj::QnObjectStat stat;
  std::optional<std::vector<ListAttrsResponse>> attrs;
};

// One version of a path; it has no error of its own.
struct ListQnObjItem {
  std::string snapshot_id;
  std::string qnobj_ver_token;
  obj::QnObjectStat stat;
  std::optional<std::vector<ListAttrsResponse>> attrs;
  std::optional<std::vector<ListMultiSnapshotComponentItem>> components;
  std::optional<std::string> target_path;
  bool is_quarantined = false;
  bool is_last_of_gen = false;
};

struct ListSingleQnObjResponseItem {
  std::string path;  // raw bytes
  std::vector<ListQnObjItem> versions;
  std::optional<ErrorInfo> error;
  bool last = false;
  bool success = false;
};

struct ListMultiSnapshotsResponse {
  std::string next_cookie;
  std::optional<std::vector<ListSingleQnObjResponseItem>> paths;
};

}  // namespace qnspec::restore_spec

namespace qnspec::obj {

// A looked-up object.
struct QnObject {
  std::string path;
  std::optional<std::vector<restore_spec::ListAttrsResponse>> attrs;
  std::optional<QnObjectStat> stat;
  std::optional<std::vector<restore_spec::ListComponentItem>> components;
  bool is_quarantined = false;
};

}  // namespace qnspec::obj
