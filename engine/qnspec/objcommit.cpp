#include "qnspec/objcommit.h"

#include "qnspec/record_codec.h"

namespace qnspec::objcommit {

QNSPEC_DEFINE_WRITERS(FileStat)
QNSPEC_DEFINE_WRITERS(PostputChunk)
QNSPEC_DEFINE_WRITERS(PostputAttr)
QNSPEC_DEFINE_WRITERS(PostputComponent)
QNSPEC_DEFINE_WRITERS(ObjCommitPathReq)
QNSPEC_DEFINE_WRITERS(BatchCommitReq)
QNSPEC_DEFINE_READERS(PostputChunkRsp)
QNSPEC_DEFINE_READERS(CommitAttrRsp)
QNSPEC_DEFINE_READERS(CommitComponentRsp)
QNSPEC_DEFINE_READERS(PostputPathRsp)
QNSPEC_DEFINE_READERS(BatchCommitRsp)

std::string FileStat::debug() const { return wire::debug_string(*this); }

}  // namespace qnspec::objcommit
