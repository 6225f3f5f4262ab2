// The backup-side engine objects as commands and reports see them.

#include "engine_objects.h"

#include "syncer/bkp/backup.h"
#include "syncer/bkp/container.h"
#include "syncer/bkp/file.h"
#include "syncer/bkp/file_args.h"
#include "syncer/error.h"

namespace syncer_ipc {

using syncer::error::Error;

std::string debug_form(const syncer::bkp::FileArgs& v) { return v.debug(); }

FileDebugFields file_debug_fields(const syncer::bkp::file::BackupFile& f) {
  return FileDebugFields{f.file_id(), f.comp_algo(), f.comp_level(), f.sync_method(), f.path()};
}

Error report_to_session(const BackupRef& bkp, Error e) { return bkp ? bkp->report_error(std::move(e)) : e; }
Error report_to_container(const ContainerRef& c, Error e) { return c ? c->report_error(std::move(e)) : e; }

}  // namespace syncer_ipc
