#include "qnspec/endpoints.h"

#include "qnspec/host.h"

namespace qnspec::endpoints {
namespace {

std::string base(std::string_view host) { return "https://" + std::string(host); }

std::string cset_base(std::string_view host, std::string_view version, std::uint32_t storage_id,
                      std::uint32_t cset_id) {
  return base(host) + "/control/" + std::string(version) + "/storages/" + std::to_string(storage_id) + "/csets/" +
         std::to_string(cset_id);
}

void append_attr_query(std::string& out, const std::vector<std::string>& names, std::string_view page_token) {
  out += "?attributes=";
  out += encode_url_list(names);
  if (!page_token.empty()) {
    out += "&pageToken=";
    append_url_component(out, page_token);
  }
}

}  // namespace

std::string ping_url(std::string_view host) { return base(host) + "/control/v1/ping"; }

std::string snapshots_url(std::string_view host, std::uint32_t s, std::uint32_t c) {
  return cset_base(host, "v1", s, c) + "/snapshots";
}

std::string resync_url(std::string_view host, std::uint32_t s, std::uint32_t c) {
  return cset_base(host, "v1", s, c) + "/resync";
}

std::string sync_config_url(std::string_view host, std::uint32_t s, std::uint32_t c) {
  return cset_base(host, "v2", s, c) + "/syncconfig";
}

std::string get_cset_attr_url(std::string_view host, std::uint32_t s, std::uint32_t c,
                              const std::vector<std::string>& names, std::string_view page_token) {
  std::string out = cset_base(host, "v2", s, c) + "/attributes";
  append_attr_query(out, names, page_token);
  return out;
}

std::string set_cset_attr_url(std::string_view host, std::uint32_t s, std::uint32_t c) {
  return cset_base(host, "v1", s, c) + "/attributes";
}

std::string get_snapshot_attr_url(std::string_view host, std::uint32_t s, std::uint32_t c,
                                  std::string_view snapshot_id, const std::vector<std::string>& names,
                                  std::string_view page_token) {
  std::string out = cset_base(host, "v2", s, c) + "/snapshots/";
  append_url_component(out, snapshot_id);
  out += "/attributes";
  append_attr_query(out, names, page_token);
  return out;
}

std::string set_snapshot_attr_url(std::string_view host, std::uint32_t s, std::uint32_t c,
                                  std::string_view snapshot_id) {
  std::string out = cset_base(host, "v1", s, c) + "/snapshots/";
  append_url_component(out, snapshot_id);
  out += "/attributes";
  return out;
}

std::string_view data_path(DataCall call) {
  switch (call) {
    case DataCall::ObjectStart: return "/data/v3/qnobjs/starts";
    case DataCall::FetchUploadInfo: return "/data/v2/qnobjs/fetchUploadInfo";
    case DataCall::FetchFallBackUploadInfo: return "/data/v1/qnobjs/fetchFallBackUploadInfo";
    case DataCall::ObjectCommit: return "/data/v2/qnobjs/commits";
    case DataCall::SpecialChunks: return "/data/v1/qnobjs/specialchunks";
    case DataCall::KwUploadInfo: return "/data/v1/qnobjs/fetchCacheUploadInfo";
    case DataCall::KwUploadCommit: return "/data/v1/qnobjs/commitCacheUploadInfo";
    case DataCall::ExpungeStart: return "/data/v1/qnobjs/expungeDeleteStarts";
    case DataCall::ExpungeCommit: return "/data/v1/qnobjs/expungeDeleteCommits";
    case DataCall::FetchObject: return "/data/v2/qnobjs/fetch";
    case DataCall::FetchChunks: return "/data/v2/qnobjs/fetchchunks";
    case DataCall::FetchChunksV3: return "/data/v3/qnobjs/fetchchunks";
    case DataCall::MultiSnapshotsFetch: return "/data/v1/qnobjs/multiSnapshotsFetch";
    case DataCall::MultiSnapshotsFetchV2: return "/data/v2/qnobjs/multiSnapshotsFetch";
    case DataCall::DownloadInfo: return "/data/v2/qnobjs/fetchDownloadInfo";
  }
  return {};
}

std::string data_url(std::string_view host, DataCall call) { return base(host) + std::string(data_path(call)); }

std::string_view data_label(DataCall call) {
  switch (call) {
    case DataCall::ObjectStart: return labels::kObjectStart;
    case DataCall::FetchUploadInfo: return labels::kFetchUploadInfo;
    case DataCall::FetchFallBackUploadInfo: return labels::kFetchFallBackUploadInfo;
    case DataCall::ObjectCommit: return labels::kObjectCommit;
    case DataCall::SpecialChunks: return labels::kSpecialChunks;
    case DataCall::KwUploadInfo: return labels::kKwUploadInfo;
    case DataCall::KwUploadCommit: return labels::kKwUploadCommit;
    case DataCall::ExpungeStart: return labels::kExpungeStart;
    case DataCall::ExpungeCommit: return labels::kExpungeCommit;
    case DataCall::FetchObject: return labels::kFetchObject;
    case DataCall::FetchChunks: return labels::kFetchChunks;
    case DataCall::FetchChunksV3: return labels::kFetchChunksV3;
    case DataCall::MultiSnapshotsFetch: return labels::kMultiSnapshotsFetch;
    case DataCall::MultiSnapshotsFetchV2: return labels::kMultiSnapshotsFetchV2;
    case DataCall::DownloadInfo: return labels::kDownloadInfo;
  }
  return {};
}

std::string kw_ping_url(std::string_view cache_host) { return base(cache_host) + "/datablock/v1/ping"; }

}  // namespace qnspec::endpoints
