#include "list_records.h"

#include "records_util.h"

#include <cstring>
#include <new>

#include "c_records.h"
#include "export_guard.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/mem.h"

namespace syncer_ipc::types {

using namespace detail;

namespace {

constexpr std::string_view kTarget = "syncer_ipc::types";
void attr_free(QnObjAttr a) {
  csyncer::buffer_free(a.attr_id);
  csyncer::buffer_free(a.attr_buf);
}
void chunk_free(ChunkObj c) {
  csyncer::buffer_free(c.block_id);
  csyncer::buffer_free(c.checksum);
  csyncer::buffer_free(c.checksum_algo);
  csyncer::err_obj_free(c.err_obj);
}

ChunkObj chunk_from(qnspec::restore_spec::FileChunk c) {
  return ChunkObj{text(std::move(c.block_id)), bytes(std::move(c.checksum)), text(std::move(c.checksum_algo)),
                  err_obj_from(std::move(c.error)), c.offset, c.size, c.success};
}

ObjVec_QnObjAttr attrs_unlogged(std::optional<std::vector<qnspec::restore_spec::ListAttrsResponse>> attrs) {
  if (!attrs) return {nullptr, 0, 0};
  ObjVecBuilder<ObjVec_QnObjAttr, QnObjAttr> out(attrs->size());
  for (auto& a : *attrs) out.push({text(std::move(a.attr_id)), bytes(std::move(a.attr_buf))});
  return out.finish();
}

ObjVec_FetchComponentInfo components_from(std::optional<std::vector<qnspec::restore_spec::ListComponentItem>> cs) {
  if (!cs) return {nullptr, 0, 0};
  ObjVecBuilder<ObjVec_FetchComponentInfo, FetchComponentInfo> out(cs->size());
  for (auto& c : *cs) out.push(fetch_component_info_from(std::move(c)));
  return out.finish();
}

std::vector<uint8_t> blob_checksum(const qnspec::restore_spec::ListResponseItem& item) {
  if (item.stat.sync_method != "FileBlob" || !item.chunks || item.chunks->empty()) return {};
  return item.chunks->front().checksum;
}

void attr_obj_free(AttrObj a) {
  csyncer::buffer_free(a.attr_id);
  csyncer::buffer_free(a.attr_buf);
  csyncer::buffer_free(a.checksum);
  csyncer::buffer_free(a.checksum_algo);
  csyncer::buffer_free(a.block_id);
  csyncer::err_obj_free(a.err_obj);
}

void fetch_obj_free(FetchObj o) {
  objvec_free(o.attrs, attr_obj_free);
  objvec_free(o.chunks, chunk_free);
  csyncer::buffer_free(o.path);
  csyncer::qn_obj_stat_free(o.stat);
  csyncer::err_obj_free(o.err_obj);
}

void ms_component_free(MultiSnapshotComponentObj c) {
  csyncer::buffer_free(c.id);
  csyncer::qn_obj_stat_free(c.stat);
  objvec_free(c.attrs, attr_free);
}

void version_free(VersionsObj v) {
  objvec_free(v.attrs, attr_free);
  csyncer::buffer_free(v.snapshot_id);
  csyncer::buffer_free(v.qn_obj_ver_token);
  csyncer::qn_obj_stat_free(v.qn_obj_stat);
  objvec_free(v.components, ms_component_free);
  csyncer::buffer_free(v.target_path);
}

void paths_obj_free(PathsObj p) {
  csyncer::buffer_free(p.path);
  objvec_free(p.versions, version_free);
}

std::string error_info_debug(const qnspec::restore_spec::ErrorInfo& e) {
  return infra::debugfmt::Record("ErrorInfo")
      .field("code", e.code)
      .field("msg", e.msg)
      .field("retry", e.retry)
      .field("data", e.data)
      .finish();
}

}  // namespace

QnObjStat qn_obj_stat_new(qnspec::obj::QnObjectStat s) {
  return QnObjStat{s.dusize, s.mtime, s.size, text(std::move(s.sync_method)), bytes(std::move(s.stat_attr))};
}

ErrObj err_obj_from(std::optional<qnspec::restore_spec::ErrorInfo> e) {
  if (!e) return ErrObj{kEmpty, kEmpty};
  return ErrObj{text(std::move(e->code)), text(std::move(e->msg))};
}

FetchComponentInfo fetch_component_info_from(qnspec::restore_spec::ListComponentItem c) {
  ObjVecBuilder<ObjVec_ChunkObj, ChunkObj> chunks(c.chunks ? c.chunks->size() : 0);
  if (c.chunks)
    for (auto& ch : *c.chunks) chunks.push(chunk_from(std::move(ch)));
  FetchComponentInfo out{};
  out.id = text(std::move(c.id));
  out.stat = qn_obj_stat_new(std::move(c.stat));
  out.chunks = chunks.finish();
  out.attrs = attrs_unlogged(std::move(c.attrs));
  out.last = c.last;
  out.err_obj = err_obj_from(std::move(c.error));
  return out;
}

void fetch_component_info_free(FetchComponentInfo c) {
  csyncer::buffer_free(c.id);
  csyncer::qn_obj_stat_free(c.stat);
  objvec_free(c.chunks, chunk_free);
  objvec_free(c.attrs, attr_free);
  csyncer::err_obj_free(c.err_obj);
}

ObjVec_QnObjAttr get_attrs(std::optional<std::vector<qnspec::restore_spec::ListAttrsResponse>> attrs) {
  if (!attrs) return {nullptr, 0, 0};
  VLOG_DEBUG(kTarget).message("length= " + std::to_string(attrs->size())).field("op", "get_attrs_from_qn_obj");
  return attrs_unlogged(std::move(attrs));
}

QnObj qn_obj_new(std::string_view path, qnspec::obj::QnObjectStat stat, ObjVec_QnObjAttr attrs, bool uncommitted,
                 bool is_quarantined, std::optional<syncer::bkp::hcutils::MapCheckpointInfo> ckpt,
                 const std::optional<std::string>& target_path) {
  QnObj o{};
  o.ckpt_info_ptr = new CheckPointInfo{std::move(ckpt)};
  o.target_path = target_path ? path_buffer(*target_path) : kEmpty;
  o.path = path_buffer(path);
  o.qn_obj_stat = qn_obj_stat_new(std::move(stat));
  o.attrs = attrs;
  o.err_obj = ErrObj{kEmpty, kEmpty};
  o.uncommitted = uncommitted;
  o.is_quarantined = is_quarantined;
  o.blob_checksum = kEmpty;
  o.components = {nullptr, 0, 0};
  return o;
}

QnObjVec from_list_rp(qnspec::restore_spec::ListObjectsResponse rsp) {
  ObjVecBuilder<ObjVec_QnObj, QnObj> out(rsp.paths.size());
  for (auto& item : rsp.paths) {
    auto o = qn_obj_new(item.path, std::move(item.stat), get_attrs(std::move(item.attrs)), item.uncommitted,
                        item.is_quarantined, std::nullopt, item.target_path);
    o.err_obj = err_obj_from(std::move(item.error));
    o.success = item.success;
    o.last = item.last;
    out.push(o);
  }
  return QnObjVec{text(std::move(rsp.next_cookie)), out.finish()};
}

QnObjVec from_list_rp_with_small_attrs(qnspec::restore_spec::ListObjectsResponse rsp) {
  ObjVecBuilder<ObjVec_QnObj, QnObj> out(rsp.paths.size());
  for (auto& item : rsp.paths) {
    // Small attributes go straight into the C array: no intermediate vector per item.
    ObjVec_QnObjAttr small{nullptr, 0, 0};
    bool large = false;
    if (item.attrs) {
      ObjVecBuilder<ObjVec_QnObjAttr, QnObjAttr> attrs(item.attrs->size());
      for (auto& a : *item.attrs) {
        if (!a.block_id || a.block_id->empty()) {
          attrs.push({text(std::move(a.attr_id)), bytes(std::move(a.attr_buf))});
        } else {
          VLOG_DEBUG(kTarget).message("large attr found").field("op", "get_small_attrs").field("attr_id", a.attr_id);
          large = true;
        }
      }
      small = attrs.finish();
    }
    auto o = qn_obj_new(item.path, std::move(item.stat), small, item.uncommitted, item.is_quarantined, std::nullopt,
                        item.target_path);
    o.large_attrs_exist = large;
    o.err_obj = err_obj_from(std::move(item.error));
    o.last = item.last;
    o.success = item.success;
    o.components = components_from(std::move(item.components));
    out.push(o);
  }
  return QnObjVec{text(std::move(rsp.next_cookie)), out.finish()};
}

QnObj from_qn_object(qnspec::obj::QnObject obj, std::string_view path) {
  auto attrs = get_attrs(std::move(obj.attrs));
  ObjVec_FetchComponentInfo comps{nullptr, 0, 0};
  if (obj.components) {
    VLOG_DEBUG(kTarget)
        .message("length= " + std::to_string(obj.components->size()))
        .field("op", "get_components_from_qn_obj");
    comps = components_from(std::move(obj.components));
  }
  auto o = qn_obj_new(path, std::move(*obj.stat), attrs, false, obj.is_quarantined, std::nullopt, std::nullopt);
  o.components = comps;
  return o;
}

QnObj from_map_object(syncer::bkp::hcutils::MapResponseItem m) {
  auto& item = m.item;
  auto checksum = blob_checksum(item);
  auto attrs = get_attrs(std::move(item.attrs));
  auto o = qn_obj_new(item.path, std::move(item.stat), attrs, item.uncommitted, item.is_quarantined,
                      std::move(m.ckpt_info), item.target_path);
  o.blob_checksum = bytes(std::move(checksum));
  o.err_obj = err_obj_from(std::move(item.error));
  return o;
}

QnObj from_empty_obj() {
  QnObj o{};
  o.path = o.blob_checksum = o.target_path = kEmpty;
  o.qn_obj_stat.sync_method = o.qn_obj_stat.stat_attr = kEmpty;
  o.err_obj = ErrObj{kEmpty, kEmpty};
  o.done = o.success = o.last = true;
  o.ckpt_info_ptr = new CheckPointInfo{};
  return o;
}

void report_error(const QnObj& obj) {
  if (obj.ckpt_info_ptr && obj.ckpt_info_ptr->info) obj.ckpt_info_ptr->info->ckpt->set_error();
}

void qn_obj_free(QnObj o) {
  csyncer::buffer_free(o.path);
  csyncer::buffer_free(o.blob_checksum);
  csyncer::buffer_free(o.target_path);
  csyncer::qn_obj_stat_free(o.qn_obj_stat);
  csyncer::err_obj_free(o.err_obj);
  objvec_free(o.attrs, attr_free);
  objvec_free(o.components, fetch_component_info_free);
  if (o.ckpt_info_ptr) {
    if (o.ckpt_info_ptr->info) syncer::bkp::hcutils::MapCheckpointInfo::free(std::move(*o.ckpt_info_ptr->info));
    delete o.ckpt_info_ptr;
  }
}

void qn_obj_vec_free(QnObjVec v) {
  csyncer::buffer_free(v.cookie);
  objvec_free(v.elements, qn_obj_free);
}

FetchRsp fetch_rsp_from(qnspec::restore_spec::ListObjectsResponse rsp) {
  std::vector<FetchObj> out;
  out.reserve(rsp.paths.size());
  for (auto& item : rsp.paths) {
    std::vector<AttrObj> attrs;
    if (item.attrs) {
      attrs.reserve(item.attrs->size());
      for (auto& a : *item.attrs) {
        attrs.push_back(AttrObj{text(std::move(a.attr_id)), bytes(std::move(a.attr_buf)), bytes(std::move(a.checksum)),
                                text(a.checksum_algo.value_or("")), text(a.block_id.value_or("")),
                                err_obj_from(std::move(a.error)), a.size, a.success});
      }
    }
    std::vector<ChunkObj> chunks;
    if (item.chunks) {
      chunks.reserve(item.chunks->size());
      for (auto& c : *item.chunks) chunks.push_back(chunk_from(std::move(c)));
    }
    FetchObj o{};
    o.attrs = objvec_from<ObjVec_AttrObj>(std::move(attrs));
    o.chunks = objvec_from<ObjVec_ChunkObj>(std::move(chunks));
    o.path = path_buffer(item.path);
    o.last = item.last;
    o.stat = qn_obj_stat_new(std::move(item.stat));
    o.success = item.success;
    o.err_obj = err_obj_from(std::move(item.error));
    out.push_back(o);
  }
  return FetchRsp{text(std::move(rsp.next_cookie)), objvec_from<ObjVec_FetchObj>(std::move(out))};
}

void fetch_rsp_free(FetchRsp r) {
  csyncer::buffer_free(r.cookie);
  objvec_free(r.paths, fetch_obj_free);
}

infra::Expected<MultiSnapShotObjVec, syncer::error::Error> from_multi_snap_fetch(
    qnspec::restore_spec::ListMultiSnapshotsResponse rsp) {
  using syncer::error::Error;
  using Tag = syncer::error::ErrorKind::Tag;
  std::vector<PathsObj> paths;
  // Everything built so far goes back when a later item fails.
  auto fail = [&](const char* level) {
    for (auto& p : paths) paths_obj_free(p);
    return infra::unexpected(Error(syncer::error::ErrorKind(Tag::QuennarResponseError, level)));
  };
  if (rsp.paths) {
    paths.reserve(rsp.paths->size());
    for (auto& item : *rsp.paths) {
      if (item.error) {
        VLOG_ERROR(kTarget)
            .message("Error received in path level, path: " + infra::debugfmt::quoted(item.path) +
                     ", success: " + (item.success ? "true" : "false") + ", error: " + error_info_debug(*item.error))
            .field("op", "multi_snapshots_fetch")
            .field("level", "path");
        return fail("PathLevelError");
      }
      std::vector<VersionsObj> versions;
      auto drop_versions = [&] {
        for (auto& v : versions) version_free(v);
      };
      versions.reserve(item.versions.size());
      for (auto& ver : item.versions) {
        std::vector<QnObjAttr> attrs;
        if (ver.attrs) {
          for (auto& a : *ver.attrs) {
            if (a.error) {
              VLOG_ERROR(kTarget)
                  .message("Error received in attr level, path: " + infra::debugfmt::quoted(item.path) +
                           ", snapshotID: " + infra::debugfmt::quoted(ver.snapshot_id) +
                           ", attrID: " + infra::debugfmt::quoted(a.attr_id) +
                           ", success: " + (a.success ? "true" : "false") + ", error: " + error_info_debug(*a.error))
                  .field("op", "multi_snapshots_fetch")
                  .field("level", "attr");
              for (auto& q : attrs) attr_free(q);
              drop_versions();
              return fail("AttrLevelError");
            }
            attrs.push_back({text(std::move(a.attr_id)), bytes(std::move(a.attr_buf))});
          }
        }
        std::vector<MultiSnapshotComponentObj> comps;
        if (ver.components) {
          comps.reserve(ver.components->size());
          for (auto& c : *ver.components)
            comps.push_back({text(std::move(c.id)), qn_obj_stat_new(std::move(c.stat)), attrs_unlogged(std::move(c.attrs))});
        }
        VersionsObj v{};
        v.attrs = objvec_from<ObjVec_QnObjAttr>(std::move(attrs));
        v.snapshot_id = text(std::move(ver.snapshot_id));
        v.qn_obj_ver_token = text(std::move(ver.qnobj_ver_token));
        v.qn_obj_stat = qn_obj_stat_new(std::move(ver.stat));
        v.is_quarantined = ver.is_quarantined;
        v.is_last_of_gen = ver.is_last_of_gen;
        v.components = objvec_from<ObjVec_MultiSnapshotComponentObj>(std::move(comps));
        v.target_path = ver.target_path ? path_buffer(*ver.target_path) : kEmpty;
        versions.push_back(v);
      }
      PathsObj p{};
      p.versions = objvec_from<ObjVec_VersionsObj>(std::move(versions));
      p.last = item.last;
      p.path = path_buffer(item.path);
      p.success = item.success;
      paths.push_back(p);
    }
  }
  return MultiSnapShotObjVec{text(std::move(rsp.next_cookie)), objvec_from<ObjVec_PathsObj>(std::move(paths))};
}

void multi_snap_free(MultiSnapShotObjVec v) {
  csyncer::buffer_free(v.cookie);
  objvec_free(v.paths, paths_obj_free);
}

ComponentInfo* component_info_new(std::string component_id, qnspec::obj::QnObjectStat stat) {
  return new ComponentInfo{text(std::move(component_id)), qn_obj_stat_new(std::move(stat))};
}

void component_info_free(ComponentInfo c) {
  csyncer::buffer_free(c.component_id);
  csyncer::qn_obj_stat_free(c.qn_obj_stat);
}

}  // namespace syncer_ipc::types

extern "C" {

void free_qn_objects(QnObjVec objs) {
  VELMAR_EXPORT_TRY
  syncer_ipc::types::qn_obj_vec_free(objs);
  VELMAR_EXPORT_CATCH
}

void read_free_qn_objects(QnObjVec objs) {
  VELMAR_EXPORT_TRY
  syncer_ipc::types::qn_obj_vec_free(objs);
  VELMAR_EXPORT_CATCH
}

void free_qn_object(QnObj obj, bool write_error) {
  VELMAR_EXPORT_TRY
  if (write_error) syncer_ipc::types::report_error(obj);
  syncer_ipc::types::qn_obj_free(obj);
  VELMAR_EXPORT_CATCH
}

void free_read_fetch_rsp(FetchRsp rsp) {
  VELMAR_EXPORT_TRY
  syncer_ipc::types::fetch_rsp_free(rsp);
  VELMAR_EXPORT_CATCH
}

void free_multi_snap_objects(MultiSnapShotObjVec objs) {
  VELMAR_EXPORT_TRY
  syncer_ipc::types::multi_snap_free(objs);
  VELMAR_EXPORT_CATCH
}

void free_component_info(ComponentInfo* cinfo_ptr) {
  VELMAR_EXPORT_TRY
  if (!cinfo_ptr) return;
  syncer_ipc::types::component_info_free(*cinfo_ptr);
  delete cinfo_ptr;
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
