#include "attr_records.h"

#include "export_guard.h"
#include "infra/logger.h"
#include "records_util.h"

namespace syncer_ipc::types {

using namespace detail;

namespace {
constexpr std::string_view kTarget = "syncer_ipc::types";
}

PaginatedAttrVec paginated_from_cset_attr_rsp(qnspec::cset::GetCsetAttrRsp rsp) {
  std::vector<Attr> out;
  out.reserve(rsp.attributes.size());
  for (auto& a : rsp.attributes) out.push_back({text(std::move(a.name)), bytes(std::move(a.value))});
  return PaginatedAttrVec{text(std::move(rsp.next_page_token)), objvec_from<ObjVec_Attr>(std::move(out))};
}

PaginatedAttrVec paginated_from_snapshot_attr_rsp(std::vector<std::pair<std::string, std::vector<uint8_t>>> attrs,
                                                  std::string next_page_token) {
  std::vector<Attr> out;
  out.reserve(attrs.size());
  for (auto& [name, value] : attrs) out.push_back({text(std::move(name)), bytes(std::move(value))});
  return PaginatedAttrVec{text(std::move(next_page_token)), objvec_from<ObjVec_Attr>(std::move(out))};
}

void paginated_attr_vec_free(PaginatedAttrVec v) {
  VLOG_DEBUG(kTarget).message("PaginatedAttrVec FREE");
  csyncer::buffer_free(v.next_page_token);
  objvec_free(v.elements, [](Attr a) {
    csyncer::buffer_free(a.name);
    csyncer::buffer_free(a.value);
  });
}

EstimateStatsObj estimate_from(syncer::rst::EstimateStats e) {
  std::vector<FileDistributionElement> dist;
  dist.reserve(e.file_distribution.size());
  for (const auto& b : e.file_distribution) dist.push_back({b.key_range, b.file_size_stat, b.file_count_stat});
  return EstimateStatsObj{e.size, e.file_count, e.folder_count,
                          objvec_from<ObjVec_FileDistributionElement>(std::move(dist))};
}

void estimate_free(EstimateStatsObj e) {
  VLOG_DEBUG(kTarget).message("EstimateStatsObj free");
  objvec_free(e.file_distribution, [](FileDistributionElement) {});
}

}  // namespace syncer_ipc::types

extern "C" {

void backup_free_paginated_attr_vec(PaginatedAttrVec attrs) {
  VELMAR_EXPORT_TRY
  syncer_ipc::types::paginated_attr_vec_free(attrs);
  VELMAR_EXPORT_CATCH
}

void free_rst_est_stat_obj(EstimateStatsObj est) {
  VELMAR_EXPORT_TRY
  syncer_ipc::types::estimate_free(est);
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
