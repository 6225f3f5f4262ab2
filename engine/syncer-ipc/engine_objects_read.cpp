// The read-side engine objects and records as commands and reports see them.

#include "engine_objects.h"

#include <string>

#include "arg_objects.h"
#include "infra/debugfmt.h"
#include "syncer/chdrd/cached_read.h"
#include "syncer/error.h"
#include "syncer/rd/ms_fetch.h"
#include "syncer/rd/read.h"
#include "syncer/rst/restore.h"

namespace syncer::rd {

std::string MSFetchParams::debug() const {
  using infra::debugfmt::Record;
  if (const auto* p = std::get_if<MSFetchParamsV1>(&v))
    return Record("MSFetchParams")
        .field("cookie", p->cookie)
        .field("path", p->path)
        .field("start_snapshot_id", p->start_snapshot_id)
        .field("end_snapshot_id", p->end_snapshot_id)
        .field("latest_only", p->latest_only)
        .field("recurse", p->recurse)
        .field("limit", p->limit)
        .field("include_attrs", p->include_attrs)
        .finish();
  const auto& p2 = std::get<MSFetchParamsV2>(v);
  return Record("MSFetchParamsV2")
      .field("cookie", p2.cookie)
      .field("exclude_quarantined", p2.exclude_quarantined)
      .field("filters", uint64_t{p2.filters.size()})
      .field("include_attrs", p2.include_attrs)
      .field("include_deleted_rp", p2.include_deleted_rp)
      .field("latest_only", p2.latest_only)
      .field("limit", p2.limit)
      .field("path", p2.path)
      .field("path_snapshot_id", p2.path_snapshot_id)
      .field("recurse", p2.recurse)
      .field("path_range", p2.path_range.has_value())
      .finish();
}

}  // namespace syncer::rd

namespace syncer::chdrd {

infra::Expected<infra::Unit, error::Error> CacheParams::validate() const {
  auto fail = [](std::string t) {
    return infra::unexpected(error::Error(error::ErrorKind(error::ErrorKind::Tag::InvalidCacheParams, std::move(t))));
  };
  if (cache_entries == 0)
    return fail("Requested number of cache entries is not supported : " + std::to_string(cache_entries) +
                ". Cache entries should be greater than 1");
  if (meta_ahead_count < 1 || meta_ahead_count > 256)
    return fail("Requested number of meta ahead count is not supported : " + std::to_string(meta_ahead_count) +
                ". Meta ahead count should be between 1 to 256 inclusively");
  // Compared without multiplying, so a huge read-ahead count cannot wrap around.
  if (cache_entries / 16 < read_ahead_count)
    return fail("Requested number of cache entries is not supported : " + std::to_string(cache_entries) +
                ". Cache entries should be atleast 16 times of read ahead count");
  return infra::Unit{};
}

std::string CacheParams::debug() const {
  return infra::debugfmt::Record("CacheParams")
      .field("cache_entries", cache_entries)
      .field("meta_ahead_count", meta_ahead_count)
      .field("read_ahead_count", read_ahead_count)
      .finish();
}

}  // namespace syncer::chdrd

namespace syncer_ipc {

using syncer::error::Error;

std::string debug_form(const CacheParams& v) { return v.v.debug(); }
std::string debug_form(const syncer::rd::MSFetchParams& v) { return v.debug(); }

Error report_to_restore(const RestoreRef& r, Error e) { return r ? r->report_error(std::move(e)) : e; }
Error report_to_object(const ObjCtxRef& o, Error e) { return o ? o->report_error(std::move(e)) : e; }
Error report_to_component(const ComponentCtxRef& c, Error e) { return c ? c->report_error(std::move(e)) : e; }
std::string debug_form(const ExpungeParams& v) { return v.v.debug(); }
std::string debug_form(const NetworkCheckParams& v) { return v.v.debug(); }
Error report_to_expunge(const ExpungeRef& x, Error e) { return x ? x->report_error(std::move(e)) : e; }
Error report_to_read(const ReadRef& r, Error e) { return r ? r->report_error(std::move(e)) : e; }

}  // namespace syncer_ipc
