#include "qnspec/cset.h"

#include "qnspec/record_codec.h"

namespace qnspec::cset {

QNSPEC_DEFINE_READERS(GetCsetAttrData)
QNSPEC_DEFINE_READERS(GetCsetAttrRsp)
QNSPEC_DEFINE_WRITERS(SetCsetAttrData)
QNSPEC_DEFINE_READERS(SetCsetAttrRsp)
QNSPEC_DEFINE_WRITERS(ResyncInfo)
QNSPEC_DEFINE_READERS(UpdateResyncRsp)

std::string GetCsetAttrData::debug() const { return wire::debug_string(*this); }

void SetCsetAttrReq::serialize(MpWriter& w) const { wire::Kind<std::vector<SetCsetAttrData>>::write(w, attributes); }
void SetCsetAttrReq::serialize(JsonWriter& w) const {
  wire::Kind<std::vector<SetCsetAttrData>>::write(w, attributes);
}

}  // namespace qnspec::cset
