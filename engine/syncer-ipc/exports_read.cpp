// Exported calls of a read session: the queued listings, lookups and block reads
// on the read handle, and the synchronous figures, status and end calls.

#include <velmar.h>

#include <memory>

#include "c_records.h"
#include "export_guard.h"
#include "infra/logger.h"
#include "panic.h"
#include "queued_export.h"
#include "syncer/rd/ms_fetch.h"
#include "syncer/rd/read.h"

namespace {

using namespace syncer_ipc;
using namespace syncer_ipc::exports;

// An empty list is no list.
std::optional<Texts> present(Texts t) {
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

extern "C" {

#define VELMAR_READ_CHECKS(handle, name)       \
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr"); \
  VELMAR_CHECK_NOT_NULL(handle, name)

// The differential fetch travels only with a non-empty base id.
void read_fetch(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, const char* c_snapshot_id, const char* c_path,
                const char* c_cookie, uint64_t limit, Vec_String* include_attrs, bool recurse, bool fetch_bmap,
                bool continue_on_block_error, const char* c_diff_fetch_base_snapshot_id, bool fetch_all_bmap) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(rd_ptr, "rd_ptr");
  VELMAR_CHECK_NOT_NULL(c_snapshot_id, "c_snapshot_id");
  VELMAR_CHECK_NOT_NULL(c_path, "c_path");
  VELMAR_CHECK_NOT_NULL(c_cookie, "c_cookie");
  VELMAR_CHECK_NOT_NULL(c_diff_fetch_base_snapshot_id, "c_diff_fetch_base_snapshot_id");
  Refused refused;
  cmd::ReadFetch c;
  c.rd = rd_ptr->ref;
  c.snapshot_id = text(c_snapshot_id, "c_snapshot_id", refused);
  c.path = path(c_path);
  c.cookie = text(c_cookie, "c_cookie", refused);
  c.limit = limit;
  c.include_attrs = take(include_attrs, refused);
  c.recurse = recurse;
  c.fetch_bmap = fetch_bmap;
  c.continue_on_block_error = continue_on_block_error;
  c.diff_fetch = text(c_diff_fetch_base_snapshot_id, "c_diff_fetch_base_snapshot_id", refused);
  c.fetch_all_bmap = !c.diff_fetch.empty() && fetch_all_bmap;
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

void read_fetch_download_info(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, Vec_String* block_ids) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(rd_ptr, "rd_ptr");
  Refused refused;
  auto ids = take(block_ids, refused);
  submit(reqid, disp_ptr, refused, cmd::ReadFetchDownloadInfo{rd_ptr->ref, std::move(ids)});
  VELMAR_EXPORT_CATCH
}

void read_dir(uint64_t reqid, ::Dispatcher* disp_ptr, Read* r_ptr, const char* path_ptr, uint64_t limit,
              const char* next_cookie) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(r_ptr, "r_ptr");
  Refused refused;
  auto cookie = text(next_cookie, "next_cookie", refused);
  submit(reqid, disp_ptr, refused, cmd::ReadDir{r_ptr->ref, path(path_ptr), limit, std::move(cookie)});
  VELMAR_EXPORT_CATCH
}

void multi_snapshots_fetch(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, const char* cookie,
                           const char* path_ptr, bool latest_only, bool recurse, uint64_t limit,
                           Vec_String* include_attrs) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(rd_ptr, "rd_ptr");
  Refused refused;
  syncer::rd::MSFetchParamsV1 p;
  p.cookie = text(cookie, "cookie", refused);
  p.path = path(path_ptr).bytes;
  p.latest_only = latest_only;
  p.recurse = recurse;
  p.limit = limit;
  p.include_attrs = present(take(include_attrs, refused));
  auto params = std::make_shared<const syncer::rd::MSFetchParams>(syncer::rd::MSFetchParams{std::move(p)});
  submit(reqid, disp_ptr, refused, cmd::MSFetch{rd_ptr->ref, std::move(params)});
  VELMAR_EXPORT_CATCH
}

void multi_snapshots_fetch_v2(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, const char* cookie,
                              const char* path_ptr, bool latest_only, bool recurse, uint64_t limit,
                              Vec_String* include_attrs, const char* path_snapshot_id, bool include_deleted_rp,
                              bool exclude_quarantined, Vec_MultiSnapshotReqFilter* filters, PathRange* path_range) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(rd_ptr, "rd_ptr");
  Refused refused;
  syncer::rd::MSFetchParamsV2 p;
  p.cookie = text(cookie, "cookie", refused);
  p.exclude_quarantined = exclude_quarantined;
  refused.note(filters->refusal);
  p.filters = std::move(filters->v);
  delete filters;
  p.include_attrs = present(take(include_attrs, refused));
  p.include_deleted_rp = include_deleted_rp;
  p.latest_only = latest_only;
  p.limit = limit;
  p.path = path(path_ptr).bytes;
  p.path_snapshot_id = text(path_snapshot_id, "path_snapshot_id", refused);
  p.recurse = recurse;
  if (path_range) {
    p.path_range = std::move(path_range->v);
    delete path_range;
  }
  auto params = std::make_shared<const syncer::rd::MSFetchParams>(syncer::rd::MSFetchParams{std::move(p)});
  submit(reqid, disp_ptr, refused, cmd::MSFetchV2{rd_ptr->ref, std::move(params)});
  VELMAR_EXPORT_CATCH
}

// Both ids travel, even empty ones; a range never asks for the latest only.
void ranged_snapshot_fetch(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, const char* cookie,
                           const char* path_ptr, const char* start_snapshot_id, const char* end_snapshot_id,
                           bool recurse, uint64_t limit, Vec_String* include_attrs) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(rd_ptr, "rd_ptr");
  Refused refused;
  syncer::rd::MSFetchParamsV1 p;
  p.cookie = text(cookie, "cookie", refused);
  p.path = path(path_ptr).bytes;
  p.start_snapshot_id = text(start_snapshot_id, "start_snapshot_id", refused);
  p.end_snapshot_id = text(end_snapshot_id, "end_snapshot_id", refused);
  p.latest_only = false;
  p.recurse = recurse;
  p.limit = limit;
  p.include_attrs = present(take(include_attrs, refused));
  auto params = std::make_shared<const syncer::rd::MSFetchParams>(syncer::rd::MSFetchParams{std::move(p)});
  submit(reqid, disp_ptr, refused, cmd::MSFetch{rd_ptr->ref, std::move(params)});
  VELMAR_EXPORT_CATCH
}

void lookup(uint64_t reqid, ::Dispatcher* disp_ptr, Read* r_ptr, const char* path_ptr, Vec_String* include_attrs) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(r_ptr, "r_ptr");
  Refused refused;
  auto attrs = take(include_attrs, refused);
  submit(reqid, disp_ptr, refused, cmd::Lookup{r_ptr->ref, path(path_ptr), std::move(attrs)});
  VELMAR_EXPORT_CATCH
}

void multi_snapshots_lookup(uint64_t reqid, ::Dispatcher* disp_ptr, Read* r_ptr, const char* snap_id,
                            const char* path_ptr, Vec_String* include_attrs) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(r_ptr, "r_ptr");
  Refused refused;
  auto id = text(snap_id, "snap_id", refused);
  auto attrs = take(include_attrs, refused);
  submit(reqid, disp_ptr, refused, cmd::MultiSnapshotsLookup{r_ptr->ref, std::move(id), path(path_ptr), std::move(attrs)});
  VELMAR_EXPORT_CATCH
}

void fetch_chunks(uint64_t reqid, ::Dispatcher* disp_ptr, Read* r_ptr, Vec_FetchChunksReq* paths, const char* cookie) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(r_ptr, "r_ptr");
  Refused refused;
  refused.note(paths->refusal);
  FetchChunksReqRef req(paths);
  auto ck = text(cookie, "cookie", refused);
  submit(reqid, disp_ptr, refused, cmd::FetchChunks{r_ptr->ref, std::move(req), std::move(ck)});
  VELMAR_EXPORT_CATCH
}

#define VELMAR_QN_OBJECT_CHECKS                       \
  VELMAR_READ_CHECKS(rd_ptr, "rd_ptr");               \
  VELMAR_CHECK_NOT_NULL(snapshot_id, "snapshot_id");  \
  VELMAR_CHECK_NOT_NULL(path_ptr, "path");            \
  VELMAR_CHECK_NOT_NULL(cookie, "cookie")

void read_fetch_qn_objects(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, const char* snapshot_id,
                           const char* path_ptr, const char* cookie, bool resync, uint64_t limit,
                           Vec_String* include_attrs, bool recurse, bool fetch_uncommitted, bool exclude_quarantined) {
  VELMAR_EXPORT_TRY
  VELMAR_QN_OBJECT_CHECKS;
  Refused refused;
  cmd::ReadFetchQnObjects c;
  c.rd = rd_ptr->ref;
  c.snap_id = text(snapshot_id, "snapshot_id", refused);
  c.path = path(path_ptr);
  c.cookie = text(cookie, "cookie", refused);
  c.resync = resync;
  c.limit = limit;
  c.recurse = recurse;
  c.exclude_quarantined = exclude_quarantined;
  c.fetch_uncommitted = fetch_uncommitted;
  c.include_attrs = take(include_attrs, refused);
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

void read_fetch_qn_objects_v2(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, const char* snapshot_id,
                              const char* path_ptr, const char* cookie, bool resync, uint64_t limit,
                              Vec_String* include_attrs, bool recurse, bool exclude_quarantined, bool fetch_bmap,
                              bool include_components) {
  VELMAR_EXPORT_TRY
  VELMAR_QN_OBJECT_CHECKS;
  Refused refused;
  cmd::ReadFetchQnObjectsV2 c;
  c.rd = rd_ptr->ref;
  c.snap_id = text(snapshot_id, "snapshot_id", refused);
  c.path = path(path_ptr);
  c.cookie = text(cookie, "cookie", refused);
  c.resync = resync;
  c.limit = limit;
  c.exclude_quarantined = exclude_quarantined;
  c.fetch_bmap = fetch_bmap;
  c.include_components = include_components;
  c.recurse = recurse;
  c.include_attrs = take(include_attrs, refused);
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

void read_fetch_qn_objects_with_attrs(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, const char* snapshot_id,
                                      const char* path_ptr, const char* cookie, bool resync, uint64_t limit,
                                      Vec_String* include_attrs, bool recurse) {
  VELMAR_EXPORT_TRY
  VELMAR_QN_OBJECT_CHECKS;
  Refused refused;
  cmd::ReadFetchQnObjectsWithAttrs c;
  c.rd = rd_ptr->ref;
  c.snap_id = text(snapshot_id, "snapshot_id", refused);
  c.path = path(path_ptr);
  c.cookie = text(cookie, "cookie", refused);
  c.resync = resync;
  c.limit = limit;
  c.recurse = recurse;
  c.include_attrs = take(include_attrs, refused);
  submit(reqid, disp_ptr, refused, std::move(c));
  VELMAR_EXPORT_CATCH
}

HashMap_String__CallerBuffer* new_read_blocks_req() {
  VELMAR_EXPORT_TRY
  return new HashMap_String__CallerBuffer{};
  VELMAR_EXPORT_CATCH
}

void add_read_blocks_req_in_map(HashMap_String__CallerBuffer* map_ptr, const char* block_id, uint8_t* buf_ptr,
                                uint64_t buf_len) {
  VELMAR_EXPORT_TRY
  auto id = csyncer::builder_text(block_id, "block_id");
  if (!id) {
    map_ptr->refusal.refuse("block_id");
    return;
  }
  map_ptr->v.insert_or_assign(std::move(*id), infra::mem::CallerBuffer{buf_ptr, buf_len});
  VELMAR_EXPORT_CATCH
}

void read_blocks(uint64_t reqid, ::Dispatcher* disp_ptr, Read* r_ptr, HashMap_String__CallerBuffer* req_map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(r_ptr, "r_ptr");
  Refused refused;
  refused.note(req_map_ptr->refusal);
  submit(reqid, disp_ptr, refused, cmd::ReadBlocks{r_ptr->ref, ReadBlocksReqRef(req_map_ptr)});
  VELMAR_EXPORT_CATCH
}

// The service's state fits one byte; only the low byte travels.
void end_read_session(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rst_ptr, uint32_t state) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(rst_ptr, "rst_ptr");
  disp_ptr->d->submit({reqid, cmd::EndReadSession{rst_ptr->ref, static_cast<int8_t>(static_cast<uint8_t>(state))}});
  VELMAR_EXPORT_CATCH
}

void rd_set_file_limit(uint64_t reqid, ::Dispatcher* disp_ptr, Read* rd_ptr, uint64_t limit) {
  VELMAR_EXPORT_TRY
  VELMAR_READ_CHECKS(rd_ptr, "rd_ptr");
  disp_ptr->d->submit({reqid, cmd::SetFileLimit{rd_ptr->ref, limit}});
  VELMAR_EXPORT_CATCH
}

ReadStats* get_read_stats(Read* rd_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(rd_ptr, "rd_ptr");
  auto s = rd_ptr->ref->stats();
  return new ReadStats{s.num_qnapi_nw_retry,      s.qnapi_nw_retry_duration, s.num_s3api_nw_retry,
                       s.s3api_nw_retry_duration, s.data_fetched_from_cloud, s.data_fetched_from_cache,
                       s.blocks_restored_from_bag, s.blocks_restored_regular, s.restored_bag_comp_bytes,
                       s.qn_bytes_inbound,        s.s3_bytes_inbound,        s.kw_bytes_inbound,
                       s.qn_bytes_outbound,       s.s3_bytes_outbound,       s.kw_bytes_outbound};
  VELMAR_EXPORT_CATCH
}

void free_read_stats(ReadStats* rstats) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(rstats, "rstats");
  delete rstats;
  VELMAR_EXPORT_CATCH
}

CacheStatus* rd_get_cache_status(Read* rd_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(rd_ptr, "rd_ptr");
  auto s = rd_ptr->ref->cache_status();
  VLOG_INFO("csyncer").message(s.debug());
  return csyncer::new_cache_status(s);
  VELMAR_EXPORT_CATCH
}

void done_read(Read* rd_ptr) {
  VELMAR_EXPORT_TRY
  VLOG_INFO("csyncer").message("done_read");
  if (rd_ptr->ref) rd_ptr->ref->done();
  VELMAR_EXPORT_CATCH
}

// Commands queued before still hold their own share of the session.
void close_read(Read* rd_ptr) {
  VELMAR_EXPORT_TRY
  VLOG_INFO("csyncer").message("close_read");
  if (rd_ptr->ref) rd_ptr->ref->close();
  delete rd_ptr;
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
