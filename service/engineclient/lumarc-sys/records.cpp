#include "lumarc-sys/records.h"

#include "lumarc-sys/lumarc_sys.h"

namespace lumarc_sys {

std::string FieldText(const ::Buffer& b) { return BufferOK(b) ? GetString(b) : std::string(); }

std::span<const uint8_t> FieldView(const ::Buffer& b) {
  if (!BufferOK(b)) return {};
  return Slice(b);
}

void QnObj::Done(bool writeError) const { free_qn_object(o_, writeError); }
void QnObjVec::Done() const { free_qn_objects(v_); }
void PaginatedAttrVec::Done() const { backup_free_paginated_attr_vec(v_); }
void EstimateStats::Done() const { free_rst_est_stat_obj(e_); }
void TargetStoreConnectivityInfoVec::Done() const { free_target_store_results(v_); }

kit::Error LumarcErrInfo::Err() const { return FromErrinfo(e_); }

}  // namespace lumarc_sys
