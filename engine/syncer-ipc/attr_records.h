#pragma once
// Attribute pages and the restore estimate as C records.

#include <string>
#include <utility>
#include <vector>

#include <velmar.h>

#include "qnspec/cset.h"
#include "syncer/rst/estimate.h"

namespace syncer_ipc::types {

// A backup-set attribute page; block-stored values arrive empty.
PaginatedAttrVec paginated_from_cset_attr_rsp(qnspec::cset::GetCsetAttrRsp rsp);
// A snapshot attribute page of (name, value) pairs.
PaginatedAttrVec paginated_from_snapshot_attr_rsp(std::vector<std::pair<std::string, std::vector<uint8_t>>> attrs,
                                                  std::string next_page_token);
void paginated_attr_vec_free(PaginatedAttrVec v);
EstimateStatsObj estimate_from(syncer::rst::EstimateStats e);
void estimate_free(EstimateStatsObj e);

}  // namespace syncer_ipc::types
