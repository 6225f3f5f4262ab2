// The backup-side engine objects as commands and reports see them.

#include "engine_objects.h"

#include "infra/debugfmt.h"
#include "syncer/bkp/backup.h"
#include "syncer/bkp/container.h"
#include "syncer/bkp/file.h"
#include "syncer/bkp/file_args.h"
#include "syncer/error.h"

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

namespace syncer_ipc {

using syncer::error::Error;

std::string debug_form(const syncer::bkp::FileArgs& v) { return v.debug(); }

FileDebugFields file_debug_fields(const syncer::bkp::file::BackupFile& f) {
  return FileDebugFields{f.file_id(), f.comp_algo(), f.comp_level(), f.sync_method(), f.path()};
}

Error report_to_session(const BackupRef& bkp, Error e) { return bkp ? bkp->report_error(std::move(e)) : e; }
Error report_to_container(const ContainerRef& c, Error e) { return c ? c->report_error(std::move(e)) : e; }

}  // namespace syncer_ipc
