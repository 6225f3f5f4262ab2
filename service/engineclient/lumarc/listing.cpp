#include "lumarc/listing.h"

#include "lumarc-sys/lumarc_sys.h"
#include "lumarc-sys/records.h"

namespace lumarc {

std::string_view QnObjAttr::AttrBuf() {
  auto v = lumarc_sys::FieldView(a_.attr_buf);
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

std::string QnObjAttr::AttrId() { return lumarc_sys::FieldText(a_.attr_id); }

std::string QnObj::Path() { return lumarc_sys::FieldText(o_.path); }

std::vector<std::unique_ptr<QnObjAttrOp>> QnObj::SliceAttrs() {
  std::vector<std::unique_ptr<QnObjAttrOp>> out;
  for (const auto& a : lumarc_sys::FieldVec<::QnObjAttr>(o_.attrs)) out.push_back(std::make_unique<QnObjAttr>(a));
  return out;
}

void QnObjVec::Done() {
  if (done_.exchange(true)) return;
  lumarc_sys::CountEngineCall();
  lumarc_sys::QnObjVec(v_).Done();
}

std::vector<std::unique_ptr<QnObjOp>> QnObjVec::Slice() {
  std::vector<std::unique_ptr<QnObjOp>> out;
  for (const auto& o : lumarc_sys::FieldVec<::QnObj>(v_.elements)) out.push_back(std::make_unique<QnObj>(o));
  return out;
}

}  // namespace lumarc
