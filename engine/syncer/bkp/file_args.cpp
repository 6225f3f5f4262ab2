#include "syncer/bkp/file_args.h"

#include "infra/debugfmt.h"

namespace syncer::bkp {

std::string FileArgs::debug() const {
  return infra::debugfmt::Record("FileArgs")
      .field("size", stat.size)
      .field("dusize", stat.dusize)
      .field("mtime", stat.mtime)
      .field("prev_size", stat.prev_size)
      .field("prev_dusize", stat.prev_dusize)
      .field("prev_mtime", stat.prev_mtime)
      .field("stat_attr_len", uint64_t{stat.stat_attr ? stat.stat_attr->size() : 0})
      .field("sync_method", sync_method)
      .finish();
}

}  // namespace syncer::bkp
