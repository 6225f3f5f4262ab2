#include "qnspec/kw_resync.h"

#include "qnspec/record_codec.h"

namespace qnspec::kw_resync {

struct DecimalTextKind {
  template <class Writer>
  static void write(Writer& w, std::uint64_t v) {
    w.str(std::to_string(v));
  }
  static void debug(std::string& out, std::uint64_t v) { out += std::to_string(v); }
};

QNSPEC_DEFINE_WRITERS(KWUploadInfoRequest)
QNSPEC_DEFINE_WRITERS(CommitCacheInfo)
QNSPEC_DEFINE_WRITERS(CommitKWUploadRequest)
QNSPEC_DEFINE_READERS(KWBlockInfo)
QNSPEC_DEFINE_READERS(KWUploadInfoResponse)
QNSPEC_DEFINE_READERS(CommitCacheRsp)
QNSPEC_DEFINE_READERS(CommitKWUploadResponse)

}  // namespace qnspec::kw_resync
