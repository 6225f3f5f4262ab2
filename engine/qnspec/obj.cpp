#include "qnspec/obj.h"

#include "qnspec/record_codec.h"

namespace qnspec::objcommit {
QNSPEC_DEFINE_WRITERS(DeleteAttr)
}  // namespace qnspec::objcommit

namespace qnspec::obj {

QNSPEC_DEFINE_READERS(QnObjectStat)
QNSPEC_DEFINE_READERS(ObjectError)
QNSPEC_DEFINE_WRITERS(DeleteObjReq)
QNSPEC_DEFINE_READERS(DeleteObjRsp)

void QnObjectStat::append_debug(std::string& out, const QnObjectStat& v) {
  out += "QnObjectStat { dusize: " + std::to_string(v.dusize) + ", mtime: " + std::to_string(v.mtime) +
         ", size: " + std::to_string(v.size) + ", sync_method: " + v.sync_method + ", stat_attr_len: ";
  out += v.stat_attr ? "Some(" + std::to_string(v.stat_attr->size()) + ")" : std::string("None");
  out += " }";
}

std::string QnObjectStat::debug() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

std::string ObjectError::debug() const { return wire::debug_string(*this); }
std::string DeleteObjRsp::debug() const { return wire::debug_string(*this); }

}  // namespace qnspec::obj
