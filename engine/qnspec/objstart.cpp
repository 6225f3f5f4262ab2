#include "qnspec/objstart.h"

#include "qnspec/host.h"
#include "qnspec/record_codec.h"

namespace qnspec::objstart {

QNSPEC_DEFINE_WRITERS(ProbeAttr)
QNSPEC_DEFINE_WRITERS(ProbeChunk)
QNSPEC_DEFINE_WRITERS(ProbeComponent)
QNSPEC_DEFINE_WRITERS(ObjStartPathReq)
QNSPEC_DEFINE_WRITERS(ObjStartReq)
QNSPEC_DEFINE_READERS(PutUrl)
QNSPEC_DEFINE_READERS(ProbeAttrRsp)
QNSPEC_DEFINE_READERS(StartChunkRsp)
QNSPEC_DEFINE_READERS(ProbeComponentRsp)
QNSPEC_DEFINE_READERS(StartPathRsp)
QNSPEC_DEFINE_READERS(ObjStartRsp)
QNSPEC_DEFINE_WRITERS(UploadObj)
QNSPEC_DEFINE_WRITERS(FetchUploadInfoReq)
QNSPEC_DEFINE_READERS(FetchUploadInfoRsp)
QNSPEC_DEFINE_WRITERS(FallbackBlockInfo)
QNSPEC_DEFINE_WRITERS(FetchFallBackUploadInfoReq)
QNSPEC_DEFINE_READERS(FetchBlockInfoResponse)
QNSPEC_DEFINE_READERS(FetchFallBackUploadInfoRsp)

std::string PutUrl::debug() const { return wire::debug_string(*this); }

std::optional<std::string> PutUrl::host_name() const { return get_hostname(url.expose()); }

}  // namespace qnspec::objstart
