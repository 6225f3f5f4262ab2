// Exported builders of argument lists, maps, filters and hash-cache kinds, and the
// release of a cache-server status record. Each object is consumed by the export it
// is handed to.

#include <velmar.h>

#include <cstring>

#include "arg_objects.h"
#include "c_records.h"
#include "export_guard.h"
#include "infra/logger.h"
#include "panic.h"

namespace {

constexpr std::string_view kTarget = "csyncer";

void api_event(std::string_view api) { VLOG_DEBUG(kTarget).field("api", std::string(api)); }

std::string path_arg(const char* p) { return std::string(p, std::strlen(p)); }

// The bytes of a value Buffer, which the builder takes over. Only alignment 1 is
// storage the engine can release here.
std::vector<uint8_t> take_value(Buffer b) {
  if (b.alignment != 1) syncer_ipc::fatal("assertion failed: value.alignment == 1", __FILE__, __LINE__);
  return infra::mem::Buffer::to_vec(csyncer::from_c(b));
}

// An optional text: empty means absent.
std::optional<std::string> opt_text(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

extern "C" {

Vec_String* new_str_vec(void) {
  VELMAR_EXPORT_TRY
  api_event("new_str_vec");
  return new Vec_String{};
  VELMAR_EXPORT_CATCH
}

void add_str_to_vec(Vec_String* vec_ptr, const char* text) {
  VELMAR_EXPORT_TRY
  api_event("add_str_to_vec");
  VELMAR_CHECK_NOT_NULL(text, "text");
  if (auto t = csyncer::builder_text(text, "text")) vec_ptr->v.push_back(std::move(*t));
  else vec_ptr->refusal.refuse("text");
  VELMAR_EXPORT_CATCH
}

Vec_PathBuf* new_path_buf_vec(void) {
  VELMAR_EXPORT_TRY
  api_event("new_path_buf_vec");
  return new Vec_PathBuf{};
  VELMAR_EXPORT_CATCH
}

void add_path_buf_to_vec(Vec_PathBuf* vec_ptr, const char* path) {
  VELMAR_EXPORT_TRY
  api_event("add_path_buf_to_vec");
  VELMAR_CHECK_NOT_NULL(path, "path");
  vec_ptr->v.push_back(path_arg(path));
  VELMAR_EXPORT_CATCH
}

Vec_u64* new_u64_vec(void) {
  VELMAR_EXPORT_TRY
  api_event("new_u64_vec");
  return new Vec_u64{};
  VELMAR_EXPORT_CATCH
}

void add_u64_element_to_vec(Vec_u64* vec_ptr, uint64_t element) {
  VELMAR_EXPORT_TRY
  api_event("add_u64_element_to_vec");
  vec_ptr->v.push_back(element);
  VELMAR_EXPORT_CATCH
}

Vec_FetchChunksReq* new_fetch_chunks_req_vec(void) {
  VELMAR_EXPORT_TRY
  api_event("new_fetch_chunks_req_vec");
  return new Vec_FetchChunksReq{};
  VELMAR_EXPORT_CATCH
}

void add_fetch_chunks_req_to_vec(Vec_FetchChunksReq* vec_ptr, const char* path, const char* snapshot_id,
                                 uint64_t start_offset, uint64_t size) {
  VELMAR_EXPORT_TRY
  api_event("add_ListChunksRequestItem_to_vec");
  VELMAR_CHECK_NOT_NULL(path, "path");
  VELMAR_CHECK_NOT_NULL(snapshot_id, "snapshot_id");
  auto sid = csyncer::builder_text(snapshot_id, "snapshot_id");
  if (!sid) {
    vec_ptr->refusal.refuse("snapshot_id");
    return;
  }
  vec_ptr->v.push_back({path_arg(path), size, start_offset, std::move(*sid)});
  VELMAR_EXPORT_CATCH
}

Vec_MultiSnapshotReqFilter* new_multi_snapshot_req_filter_vec(void) {
  VELMAR_EXPORT_TRY
  api_event("new_multi_snapshot_req_filter_vec");
  return new Vec_MultiSnapshotReqFilter{};
  VELMAR_EXPORT_CATCH
}

void add_filter_to_multi_snap_fetch_v2_req(Vec_MultiSnapshotReqFilter* vec_ptr, const char* qn_obj_type,
                                           bool has_mtime_filter, uint64_t start_time, uint64_t end_time,
                                           const char* start_snapshot_id, const char* end_snapshot_id,
                                           const char* selection_criteria, Vec_AttributeFilter* attr_filters_ptr) {
  VELMAR_EXPORT_TRY
  api_event("add_ListMultiSnapshotsFilterV2_to_vec");
  VELMAR_CHECK_NOT_NULL(qn_obj_type, "qn_obj_type");
  VELMAR_CHECK_NOT_NULL(start_snapshot_id, "start_snapshot_id");
  VELMAR_CHECK_NOT_NULL(end_snapshot_id, "end_snapshot_id");
  VELMAR_CHECK_NOT_NULL(selection_criteria, "selection_criteria");
  VELMAR_CHECK_NOT_NULL(attr_filters_ptr, "attr_filters_ptr");
  // The attribute filter list is consumed whatever happens below.
  std::unique_ptr<Vec_AttributeFilter> attrs(attr_filters_ptr);
  vec_ptr->refusal.take(attrs->refusal);
  struct Arg {
    const char* p;
    const char* name;
    std::string value;
  };
  Arg args[] = {{qn_obj_type, "qn_obj_type", {}},
                {start_snapshot_id, "start_snapshot_id", {}},
                {end_snapshot_id, "end_snapshot_id", {}},
                {selection_criteria, "selection_criteria", {}}};
  for (auto& a : args) {
    auto t = csyncer::builder_text(a.p, a.name);
    if (!t) {
      vec_ptr->refusal.refuse(a.name);
      return;
    }
    a.value = std::move(*t);
  }
  qnspec::restore_spec::ListMultiSnapshotsFilterV2 f;
  f.qn_obj_type = opt_text(std::move(args[0].value));
  if (has_mtime_filter) f.mtime_filter = qnspec::restore_spec::MtimeFilter{start_time, end_time};
  if (!args[1].value.empty() || !args[2].value.empty() || !args[3].value.empty()) {
    f.snapshot_range = qnspec::restore_spec::SnapshotRange{
        opt_text(std::move(args[1].value)), opt_text(std::move(args[2].value)), opt_text(std::move(args[3].value))};
  }
  if (!attrs->v.empty()) f.attribute_filters = std::move(attrs->v);
  vec_ptr->v.push_back(std::move(f));
  VELMAR_EXPORT_CATCH
}

Vec_AttributeFilter* new_attribute_filters_vec(void) {
  VELMAR_EXPORT_TRY
  api_event("new_attribute_filters_vec");
  return new Vec_AttributeFilter{};
  VELMAR_EXPORT_CATCH
}

void add_attribute_filter_to_vec(Vec_AttributeFilter* vec_ptr, const char* attr_id, const char* data_type,
                                 const char* operator_, Buffer value) {
  VELMAR_EXPORT_TRY
  api_event("add_AttributeFilter_to_vec");
  VELMAR_CHECK_NOT_NULL(attr_id, "attr_id");
  VELMAR_CHECK_NOT_NULL(data_type, "data_type");
  VELMAR_CHECK_NOT_NULL(operator_, "operator");
  auto bytes = take_value(value);
  auto id = csyncer::builder_text(attr_id, "attr_id");
  auto dt = csyncer::builder_text(data_type, "data_type");
  auto op = csyncer::builder_text(operator_, "operator");
  if (!id || !dt || !op) {
    vec_ptr->refusal.refuse(!id ? "attr_id" : !dt ? "data_type" : "operator");
    return;
  }
  vec_ptr->v.push_back({std::move(*id), std::move(*dt), std::move(*op), std::move(bytes)});
  VELMAR_EXPORT_CATCH
}

PathRange* new_path_range(const char* start_prefix, const char* end_prefix) {
  VELMAR_EXPORT_TRY
  api_event("new_path_range");
  VELMAR_CHECK_NOT_NULL(start_prefix, "start_prefix");
  VELMAR_CHECK_NOT_NULL(end_prefix, "end_prefix");
  return new PathRange{{path_arg(start_prefix), path_arg(end_prefix)}};
  VELMAR_EXPORT_CATCH
}

HashMap_String__Vec_u8* new_string_vec_map(void) {
  VELMAR_EXPORT_TRY
  api_event("new_string_vec_map");
  return new HashMap_String__Vec_u8{};
  VELMAR_EXPORT_CATCH
}

void add_vec_in_string_vec_map(HashMap_String__Vec_u8* map_ptr, const char* key, Buffer value) {
  VELMAR_EXPORT_TRY
  api_event("add_vec_in_string_vec_map");
  VELMAR_CHECK_NOT_NULL(key, "key");
  auto bytes = take_value(value);
  auto k = csyncer::builder_text(key, "key");
  if (!k) {
    map_ptr->refusal.refuse("key");
    return;
  }
  map_ptr->v.insert_or_assign(std::move(*k), std::move(bytes));
  VELMAR_EXPORT_CATCH
}

HashMap_String__AttrValue* new_attribute_map(void) {
  VELMAR_EXPORT_TRY
  api_event("new_attribute_map");
  return new HashMap_String__AttrValue{};
  VELMAR_EXPORT_CATCH
}

void add_attribute_in_map(HashMap_String__AttrValue* map_ptr, const char* attr_id, Buffer value,
                          const char* encrypt) {
  VELMAR_EXPORT_TRY
  api_event("add_attribute_in_map");
  VELMAR_CHECK_NOT_NULL(attr_id, "attr_id");
  VELMAR_CHECK_NOT_NULL(encrypt, "encrypt");
  auto bytes = take_value(value);
  auto id = csyncer::builder_text(attr_id, "attr_id");
  auto enc = csyncer::builder_text(encrypt, "encrypt");
  if (!id || !enc) {
    map_ptr->refusal.refuse(!id ? "attr_id" : "encrypt");
    return;
  }
  map_ptr->v.insert_or_assign(std::move(*id), syncer::AttrValue{std::move(bytes), opt_text(std::move(*enc))});
  VELMAR_EXPORT_CATCH
}

HCacheType* get_sqlitehcache(const char* hc_root_dir) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(hc_root_dir, "hc_root_dir");
  return new HCacheType{syncer::HCacheType::sqlite(path_arg(hc_root_dir))};
  VELMAR_EXPORT_CATCH
}

HCacheType* get_nohcache(void) {
  VELMAR_EXPORT_TRY
  return new HCacheType{syncer::HCacheType::none()};
  VELMAR_EXPORT_CATCH
}

HCacheType* get_cloud_sqlite_hc(const char* work_dir) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(work_dir, "work_dir");
  return new HCacheType{syncer::HCacheType::cloud_sqlite(path_arg(work_dir))};
  VELMAR_EXPORT_CATCH
}

void free_kwstatus(CacheStatus* cstatus) {
  VELMAR_EXPORT_TRY
  delete cstatus;
  VELMAR_EXPORT_CATCH
}

}  // extern "C"

namespace csyncer {

CacheStatus* new_cache_status(const infra::stats::CacheStatus& s) {
  return new CacheStatus{s.kw_configured, s.kw_connected, s.kw_disconnect_error_code, s.kw_fall_back_enabled,
                         s.fall_back_to_cloud_occurred};
}

}  // namespace csyncer
