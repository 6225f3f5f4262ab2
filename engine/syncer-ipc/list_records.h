#pragma once
// The C records of listed and looked-up objects: built from the data service's
// records, handed to the caller, released by one free export. Lists are allocated
// by `cap` and released by `cap`; paths are copied into storage of exactly their size.

#include <optional>
#include <string>
#include <vector>

#include <velmar.h>

#include "infra/expected.h"
#include "qnspec/list_records.h"
#include "syncer/error.h"
#include "syncer/bkp/map_ckpt.h"

// The map-checkpoint share of a rebuild-stream record, or nothing.
struct CheckPointInfo {
  std::optional<syncer::bkp::hcutils::MapCheckpointInfo> info;
};

namespace syncer_ipc::types {

QnObjStat qn_obj_stat_new(qnspec::obj::QnObjectStat stat);
ErrObj err_obj_from(std::optional<qnspec::restore_spec::ErrorInfo> e);
FetchComponentInfo fetch_component_info_from(qnspec::restore_spec::ListComponentItem c);
void fetch_component_info_free(FetchComponentInfo c);

ObjVec_QnObjAttr get_attrs(std::optional<std::vector<qnspec::restore_spec::ListAttrsResponse>> attrs);
QnObj qn_obj_new(std::string_view path, qnspec::obj::QnObjectStat stat, ObjVec_QnObjAttr attrs, bool uncommitted,
                 bool is_quarantined, std::optional<syncer::bkp::hcutils::MapCheckpointInfo> ckpt,
                 const std::optional<std::string>& target_path);
QnObjVec from_list_rp(qnspec::restore_spec::ListObjectsResponse rsp);
QnObjVec from_list_rp_with_small_attrs(qnspec::restore_spec::ListObjectsResponse rsp);
// REQUIRES: obj.stat is present (the lookups answer 100029 otherwise).
QnObj from_qn_object(qnspec::obj::QnObject obj, std::string_view path);
QnObj from_map_object(syncer::bkp::hcutils::MapResponseItem item);
QnObj from_empty_obj();
// Records 100099 on the map checkpoint of a rebuild-stream record; nothing otherwise.
void report_error(const QnObj& obj);
void qn_obj_free(QnObj obj);
void qn_obj_vec_free(QnObjVec v);
FetchRsp fetch_rsp_from(qnspec::restore_spec::ListObjectsResponse rsp);
void fetch_rsp_free(FetchRsp r);
// Fails with 100029 ("PathLevelError" / "AttrLevelError") on the first path or
// version attribute that carries an error; nothing built is handed out then.
infra::Expected<MultiSnapShotObjVec, syncer::error::Error> from_multi_snap_fetch(
    qnspec::restore_spec::ListMultiSnapshotsResponse rsp);
void multi_snap_free(MultiSnapShotObjVec v);

ComponentInfo* component_info_new(std::string component_id, qnspec::obj::QnObjectStat stat);
void component_info_free(ComponentInfo c);

}  // namespace syncer_ipc::types
