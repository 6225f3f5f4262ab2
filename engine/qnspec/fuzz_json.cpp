// JSON readers on arbitrary text: never a crash; what reads must write and read back.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "qnspec/cset.h"
#include "qnspec/expunge.h"
#include "qnspec/kw_resync.h"
#include "qnspec/fuzz_record.h"
#include "qnspec/objcommit.h"
#include "qnspec/objstart.h"
#include "qnspec/restore_spec.h"
#include "qnspec/special_chunk.h"
#include "qnspec/snapshot.h"
#include "qnspec/sync_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qnspec;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)apierror::APIError::read_json(body);
  (void)session::RefreshTokenRsp::read_json(body);
  (void)session::EndSessionRsp::read_json(body);
  (void)cset::GetCsetAttrRsp::read_json(body);
  (void)snapshot::GetSnapshotAttrQnRsp::read_json(body);
  (void)cset::GetSyncConfigRsp::read_json(body);
  (void)objstart::ObjStartRsp::read_json(body);
  (void)objstart::FetchUploadInfoRsp::read_json(body);
  (void)objstart::FetchFallBackUploadInfoRsp::read_json(body);
  (void)objcommit::BatchCommitRsp::read_json(body);
  (void)special_chunk::SpecialChunkRsp::read_list_json(body);
  (void)restore_spec::ListObjectsResponse::read_json(body);
  (void)restore_spec::DownloadInfoResponse::read_json(body);
  (void)restore_spec::ListChunksResponseV3::read_json(body);
  (void)restore_spec::ListMultiSnapshotsResponse::read_json(body);
  (void)expunge::BatchExpungeStartResponse::read_json(body);
  (void)expunge::BatchExpungeCommitResponse::read_json(body);
  (void)kw_resync::KWUploadInfoResponse::read_json(body);
  (void)kw_resync::CommitKWUploadResponse::read_json(body);
  (void)s3::S3ErrorImpl::read_xml(body);
  auto d = wire::read_json<fuzzing::Everything>(body);
  if (d.ok() && std::isfinite(d.value().ratio)) {
    JsonWriter w;
    wire::write(w, d.value());
    auto again = wire::read_json<fuzzing::Everything>(w.text());
    if (!again.ok() || wire::debug_string(again.value()) != wire::debug_string(d.value())) std::abort();
  }
  return 0;
}
