// MessagePack readers on arbitrary bytes: never a crash; what reads must write and read back.
#include <cstdint>
#include <cstdlib>

#include "qnspec/bag_header_entry.h"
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
  (void)apierror::APIError::read_msgpack(body);
  (void)session::RefreshTokenRsp::read_msgpack(body);
  (void)session::EndSessionRsp::read_msgpack(body);
  (void)cset::GetCsetAttrRsp::read_msgpack(body);
  (void)snapshot::GetSnapshotAttrQnRsp::read_msgpack(body);
  (void)cset::GetSyncConfigRsp::read_msgpack(body);
  (void)objstart::ObjStartRsp::read_msgpack(body);
  (void)objstart::FetchUploadInfoRsp::read_msgpack(body);
  (void)objstart::FetchFallBackUploadInfoRsp::read_msgpack(body);
  (void)objcommit::BatchCommitRsp::read_msgpack(body);
  (void)special_chunk::SpecialChunkRsp::read_list_msgpack(body);
  (void)restore_spec::ListObjectsResponse::read_msgpack(body);
  (void)restore_spec::DownloadInfoResponse::read_msgpack(body);
  (void)restore_spec::ListChunksResponseV3::read_msgpack(body);
  (void)restore_spec::ListMultiSnapshotsResponse::read_msgpack(body);
  (void)expunge::BatchExpungeStartResponse::read_msgpack(body);
  (void)expunge::BatchExpungeCommitResponse::read_msgpack(body);
  (void)kw_resync::KWUploadInfoResponse::read_msgpack(body);
  (void)kw_resync::CommitKWUploadResponse::read_msgpack(body);
  (void)bag_header_entry::BagHeaderEntry::read_msgpack(body);
  auto d = wire::read_msgpack<fuzzing::Everything>(body);
  if (d.ok()) {
    MpWriter w;
    wire::write(w, d.value());
    auto again = wire::read_msgpack<fuzzing::Everything>(w.bytes());
    if (!again.ok() || wire::debug_string(again.value()) != wire::debug_string(d.value())) std::abort();
  }
  return 0;
}
