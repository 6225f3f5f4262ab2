#include "backup/scanmetaio.h"

#include "kit/msgpack.h"
#include "statlib/statlib.h"

namespace scanmetaio {

namespace {

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Both empty, or both 20 bytes and equal.
bool sameSum(const kit::Bytes& a, const kit::Bytes& b) {
  if (a.empty() && b.empty()) return true;
  return a.size() == 20 && b.size() == 20 && a.str() == b.str();
}

}  // namespace

kit::Result<kit::Bytes> liveACLSumForRelPath(const types::Fset* fset, const std::string& rel) {
  if (fset == nullptr) return kit::New("fset is nil");
  const std::string abs = rel == "." ? fset->IOPath : fset->IOPath + "/" + rel;
  auto st = statlib::Lstat(abs, false);
  if (st.err) return st.err;
  return utils::ACLSum(st.value.Attrs.ACL);
}

types::ChType screenerMetaIOHandler::CompareMetaCD(const std::string& rel, const kit::Bytes& stored,
                                                   const kit::Bytes& live) {
  const auto modified = types::ChType::StatModified;
  migRefMetaCD s;
  if (kit::Error e = kit::mp::Unmarshal(stored.view(), s)) {
    if (logger_) {
      logger_->Error({"message", "failed to unmarshal smap metaCD with migration marker structure", "path", rel,
                      "Error", e.Text()});
    }
    return modified;
  }
  if (!s.MigrationMarker) return modified;
  refMetaCD l;
  if (kit::Error e = kit::mp::Unmarshal(live.view(), l)) {
    if (logger_) logger_->Error({"message", "failed to unmarshal source metaCD", "path", rel, "Error", e.Text()});
    return modified;
  }
  if (!sameSum(l.XattrSum, s.XAttrSum)) {
    if (logger_) {
      logger_->Debug({"message", "modified xattr sum with migration metaCD marker", "path", rel, "sourceXAttrSum",
                      hex(l.XattrSum.view()), "smapXAttrSum", hex(s.XAttrSum.view())});
    }
    return modified;
  }
  kit::Bytes liveACL;
  if (fset_ != nullptr) {
    auto r = liveACLSumForRelPath(fset_.get(), rel);
    if (!r.ok()) {
      if (logger_) logger_->Debug({"message", "live acl sum stat failed during compare", "path", rel, "Error", r.error().Text()});
      return modified;
    }
    liveACL = *r;
  }
  if (sameSum(liveACL, s.ACLSum)) return types::ChType::NoChange;
  if (logger_) {
    logger_->Debug({"message", "modified acl sum with migration metaCD marker", "path", rel, "sourceACLSum",
                    hex(liveACL.view()), "smapACLSum", hex(s.ACLSum.view())});
  }
  return modified;
}

}  // namespace scanmetaio
