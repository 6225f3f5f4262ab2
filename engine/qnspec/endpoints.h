// The URL of every storage-service call and the API labels under which callers report
// them. Ids go out in decimal; text values through the one URL-component encoder (the ","
// between attribute names stays literal, a "," inside a name becomes "%2C"). The session
// calls' URLs are refresh_url and end_url of session.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qnspec::endpoints {

// Call 11: "https://<host>/control/v1/ping".
std::string ping_url(std::string_view host);
// Calls 3 and 4 (POST starts, PATCH commits): ".../control/v1/storages/<s>/csets/<c>/snapshots".
std::string snapshots_url(std::string_view host, std::uint32_t storage_id, std::uint32_t cset_id);
// Call 5: ".../control/v1/storages/<s>/csets/<c>/resync".
std::string resync_url(std::string_view host, std::uint32_t storage_id, std::uint32_t cset_id);
// Call 6: ".../control/v2/storages/<s>/csets/<c>/syncconfig".
std::string sync_config_url(std::string_view host, std::uint32_t storage_id, std::uint32_t cset_id);
// Call 7: ".../control/v2/storages/<s>/csets/<c>/attributes?attributes=<names>[&pageToken=<t>]".
std::string get_cset_attr_url(std::string_view host, std::uint32_t storage_id, std::uint32_t cset_id,
                              const std::vector<std::string>& names, std::string_view page_token);
// Call 8: ".../control/v1/storages/<s>/csets/<c>/attributes".
std::string set_cset_attr_url(std::string_view host, std::uint32_t storage_id, std::uint32_t cset_id);
// Call 9: ".../control/v2/storages/<s>/csets/<c>/snapshots/<snap>/attributes?attributes=..[&pageToken=..]".
std::string get_snapshot_attr_url(std::string_view host, std::uint32_t storage_id, std::uint32_t cset_id,
                                  std::string_view snapshot_id, const std::vector<std::string>& names,
                                  std::string_view page_token);
// Call 10: ".../control/v1/storages/<s>/csets/<c>/snapshots/<snap>/attributes".
std::string set_snapshot_attr_url(std::string_view host, std::uint32_t storage_id, std::uint32_t cset_id,
                                  std::string_view snapshot_id);

// The data service's calls 12-26: fixed paths under /data/vN/qnobjs/.
enum class DataCall : std::uint8_t {
  ObjectStart,               // 12 POST /data/v3/qnobjs/starts
  FetchUploadInfo,           // 13 POST /data/v2/qnobjs/fetchUploadInfo
  FetchFallBackUploadInfo,   // 14 POST /data/v1/qnobjs/fetchFallBackUploadInfo
  ObjectCommit,              // 15 POST /data/v2/qnobjs/commits
  SpecialChunks,             // 16 POST /data/v1/qnobjs/specialchunks
  KwUploadInfo,              // 17 POST /data/v1/qnobjs/fetchCacheUploadInfo
  KwUploadCommit,            // 18 POST /data/v1/qnobjs/commitCacheUploadInfo
  ExpungeStart,              // 19 POST /data/v1/qnobjs/expungeDeleteStarts
  ExpungeCommit,             // 20 POST /data/v1/qnobjs/expungeDeleteCommits
  FetchObject,               // 21 POST /data/v2/qnobjs/fetch
  FetchChunks,               // 22 POST /data/v2/qnobjs/fetchchunks
  FetchChunksV3,             // 23 POST /data/v3/qnobjs/fetchchunks
  MultiSnapshotsFetch,       // 24 POST /data/v1/qnobjs/multiSnapshotsFetch
  MultiSnapshotsFetchV2,     // 25 POST /data/v2/qnobjs/multiSnapshotsFetch
  DownloadInfo,              // 26 POST /data/v2/qnobjs/fetchDownloadInfo
};
std::string_view data_path(DataCall call);
std::string data_url(std::string_view host, DataCall call);
// The API label of a data call ("restsdk::QnApi::object_start", ...).
std::string_view data_label(DataCall call);

// Call 27, the cache server's ping: "https://<cache host>/datablock/v1/ping".
std::string kw_ping_url(std::string_view cache_host);

// API labels: part of the statistics output.
namespace labels {
inline constexpr std::string_view kRefreshToken = "restsdk::QnApi::refresh_token";  // the session's retry loop only
inline constexpr std::string_view kEndSession = "restsdk::QnApi::end_session";
inline constexpr std::string_view kStartSnapshot = "restsdk::QnApi::start_snapshot";
inline constexpr std::string_view kCommitSnapshot = "restsdk::QnApi::commit_snapshot";
inline constexpr std::string_view kUpdateResync = "restsdk::QnApi::update_resync";
inline constexpr std::string_view kGetSyncConfig = "restsdk::QnApi::get_sync_config";
inline constexpr std::string_view kGetCsetAttr = "restsdk::QnApi::get_cset_attr";
inline constexpr std::string_view kSetCsetAttr = "restsdk::QnApi::set_cset_attr";
inline constexpr std::string_view kGetSnapshotAttr = "restsdk::QnApi::get_snapshot_attr";
inline constexpr std::string_view kSetSnapshotAttr = "restsdk::QnApi::set_snapshot_attr";
inline constexpr std::string_view kPingControl = "restsdk::QnApi::ping_control";
inline constexpr std::string_view kObjectStart = "restsdk::QnApi::object_start";
inline constexpr std::string_view kFetchUploadInfo = "restsdk::QnApi::fetch_upload_info";
inline constexpr std::string_view kFetchFallBackUploadInfo = "restsdk::QnApi::fetch_fall_back_upload_info";
inline constexpr std::string_view kObjectCommit = "restsdk::QnApi::object_commit";
inline constexpr std::string_view kSpecialChunks = "restsdk::QnApi::special_chunks";
inline constexpr std::string_view kKwUploadInfo = "restsdk::QnApi::kw_upload_info";
inline constexpr std::string_view kKwUploadCommit = "restsdk::QnApi::kw_upload_commit";
inline constexpr std::string_view kExpungeStart = "restsdk::QnApi::expunge_start";
inline constexpr std::string_view kExpungeCommit = "restsdk::QnApi::expunge_commit";
inline constexpr std::string_view kFetchObject = "restsdk::QnApi::fetch_object";
inline constexpr std::string_view kFetchChunks = "restsdk::QnApi::fetch_chunks";
inline constexpr std::string_view kFetchChunksV3 = "restsdk::QnApi::fetch_chunks_v3";
inline constexpr std::string_view kMultiSnapshotsFetch = "restsdk::QnApi::multi_snapshots_fetch";
inline constexpr std::string_view kMultiSnapshotsFetchV2 = "restsdk::QnApi::multi_snapshots_fetch_v2";
inline constexpr std::string_view kDownloadInfo = "restsdk::QnApi::download_info";
inline constexpr std::string_view kDataGet = "restsdk::DataApi::get";
inline constexpr std::string_view kDataPut = "restsdk::DataApi::put";
}  // namespace labels

}  // namespace qnspec::endpoints
