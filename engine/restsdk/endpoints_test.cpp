// The URLs of the storage-service calls.
#include "qnspec/endpoints.h"

#include <gtest/gtest.h>

#include "qnspec/session.h"

namespace qnspec::endpoints {
namespace {

TEST(Endpoints, UrlRows) {
  const std::string h = "svc.example:8443";
  struct Row {
    std::string got, want;
  } rows[] = {
      {ping_url(h), "https://svc.example:8443/control/v1/ping"},
      {session::refresh_url(h, "abc"), "https://svc.example:8443/control/v1/sessions/abc/refresh"},
      {session::refresh_url(h, "a/b?c"), "https://svc.example:8443/control/v1/sessions/a%2Fb%3Fc/refresh"},
      {session::refresh_url(h, ".."), "https://svc.example:8443/control/v1/sessions/%2E%2E/refresh"},
      {session::end_url(h, "s-1", 2, 7, 12),
       "https://svc.example:8443/control/v1/sessions/s-1/end?sessionType=2&parentResourceID=7&resourceID=12"},
      {snapshots_url(h, 7, 4294967295u), "https://svc.example:8443/control/v1/storages/7/csets/4294967295/snapshots"},
      {resync_url(h, 7, 12), "https://svc.example:8443/control/v1/storages/7/csets/12/resync"},
      {sync_config_url(h, 7, 12), "https://svc.example:8443/control/v2/storages/7/csets/12/syncconfig"},
      {get_cset_attr_url(h, 7, 12, {"a", "b"}, ""),
       "https://svc.example:8443/control/v2/storages/7/csets/12/attributes?attributes=a,b"},
      {get_cset_attr_url(h, 7, 12, {"a"}, "tok/1=="),
       "https://svc.example:8443/control/v2/storages/7/csets/12/attributes?attributes=a&pageToken=tok%2F1%3D%3D"},
      // A "," inside a name stays apart from the separators.
      {get_cset_attr_url(h, 7, 12, {"x,y", "z"}, ""),
       "https://svc.example:8443/control/v2/storages/7/csets/12/attributes?attributes=x%2Cy,z"},
      {set_cset_attr_url(h, 7, 12), "https://svc.example:8443/control/v1/storages/7/csets/12/attributes"},
      {get_snapshot_attr_url(h, 7, 12, "snap 1", {"n"}, "p"),
       "https://svc.example:8443/control/v2/storages/7/csets/12/snapshots/snap%201/attributes?attributes=n&pageToken=p"},
      {set_snapshot_attr_url(h, 7, 12, ".."),
       "https://svc.example:8443/control/v1/storages/7/csets/12/snapshots/%2E%2E/attributes"},
      {data_url(h, DataCall::ObjectStart), "https://svc.example:8443/data/v3/qnobjs/starts"},
      {data_url(h, DataCall::DownloadInfo), "https://svc.example:8443/data/v2/qnobjs/fetchDownloadInfo"},
      {kw_ping_url("cache:9000"), "https://cache:9000/datablock/v1/ping"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(Endpoints, EveryDataCallHasItsPathAndLabel) {
  struct Row {
    DataCall call;
    std::string_view path, label;
  } rows[] = {
      {DataCall::ObjectStart, "/data/v3/qnobjs/starts", "restsdk::QnApi::object_start"},
      {DataCall::FetchUploadInfo, "/data/v2/qnobjs/fetchUploadInfo", "restsdk::QnApi::fetch_upload_info"},
      {DataCall::FetchFallBackUploadInfo, "/data/v1/qnobjs/fetchFallBackUploadInfo",
       "restsdk::QnApi::fetch_fall_back_upload_info"},
      {DataCall::ObjectCommit, "/data/v2/qnobjs/commits", "restsdk::QnApi::object_commit"},
      {DataCall::SpecialChunks, "/data/v1/qnobjs/specialchunks", "restsdk::QnApi::special_chunks"},
      {DataCall::KwUploadInfo, "/data/v1/qnobjs/fetchCacheUploadInfo", "restsdk::QnApi::kw_upload_info"},
      {DataCall::KwUploadCommit, "/data/v1/qnobjs/commitCacheUploadInfo", "restsdk::QnApi::kw_upload_commit"},
      {DataCall::ExpungeStart, "/data/v1/qnobjs/expungeDeleteStarts", "restsdk::QnApi::expunge_start"},
      {DataCall::ExpungeCommit, "/data/v1/qnobjs/expungeDeleteCommits", "restsdk::QnApi::expunge_commit"},
      {DataCall::FetchObject, "/data/v2/qnobjs/fetch", "restsdk::QnApi::fetch_object"},
      {DataCall::FetchChunks, "/data/v2/qnobjs/fetchchunks", "restsdk::QnApi::fetch_chunks"},
      {DataCall::FetchChunksV3, "/data/v3/qnobjs/fetchchunks", "restsdk::QnApi::fetch_chunks_v3"},
      {DataCall::MultiSnapshotsFetch, "/data/v1/qnobjs/multiSnapshotsFetch", "restsdk::QnApi::multi_snapshots_fetch"},
      {DataCall::MultiSnapshotsFetchV2, "/data/v2/qnobjs/multiSnapshotsFetch",
       "restsdk::QnApi::multi_snapshots_fetch_v2"},
      {DataCall::DownloadInfo, "/data/v2/qnobjs/fetchDownloadInfo", "restsdk::QnApi::download_info"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(data_path(r.call), r.path);
    EXPECT_EQ(data_label(r.call), r.label);
  }
}

}  // namespace
}  // namespace qnspec::endpoints
