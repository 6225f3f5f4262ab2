#include "backup/attrs.h"

#include "errors/errors.h"
#include "spec/spec.h"
#include "utils/statattr.h"

namespace backup {
namespace {

lumarc::AttrValue val(std::string bytes) {
  lumarc::AttrValue v;
  v.AttrBuf = kit::Bytes(std::move(bytes));
  return v;
}

}  // namespace

kit::Result<lumarc::FileStat> getLuStats(const screener::spec::Item& item, uint8_t version) {
  lumarc::FileStat st;
  st.DuSize = item.Stat.Size;
  st.Mtime = item.Stat.MTime;
  st.Size = item.Stat.Size;
  st.PrevDusize = item.Stat.PrevSize;
  st.PrevMtime = item.Stat.PrevMTime;
  st.PrevSize = item.Stat.PrevSize;
  size_t meta = item.MetaChDetector.size(), data = item.DataChDetector.size();
  if (meta > spec::LimitMetaChDetector || data > spec::LimitDataChDetector) {
    return errors::New(kit::New("change detector size exceeded, max meta: " +
                                std::to_string(spec::LimitMetaChDetector) +
                                ", max data: " + std::to_string(spec::LimitDataChDetector) +
                                ", passed meta: " + std::to_string(meta) + ", passed data: " + std::to_string(data)),
                       false);
  }
  spec::StatAttr a;
  a.ObjType = static_cast<uint8_t>(item.ObjType);
  // An item without a detector stores nil.
  if (!item.MetaChDetector.empty()) a.MetaChDetector = kit::Bytes(item.MetaChDetector);
  if (!item.DataChDetector.empty()) a.DataChDetector = kit::Bytes(item.DataChDetector);
  auto bytes = utils::MarshalStatAttr(a, version);
  if (!bytes.ok()) return errors::New(kit::Wrap(bytes.error(), "failed to marshal stat attr"), false);
  st.StatAttr = kit::Bytes(std::move(*bytes));
  return st;
}

kit::Result<lumarc::AttrMap> getAttrs(const screener::spec::Item& item, const AttrSettings& s) {
  const types::ActiveAttr& at = item.Attr;
  lumarc::AttrMap m;
  if (s.CTimeInSec) {
    m["t"] = val(utils::PutUint64(1));
    m["CTime"] = val(utils::PutUint64(static_cast<uint64_t>(at.CreationTime)));
  } else {
    m["CTime"] = val(utils::PutUint64(static_cast<uint64_t>(at.NanoCreationTime)));
  }
  m["Owner"] = val(at.OwnerName);
  m["a"] = val(utils::PutUint64(static_cast<uint64_t>(at.NanoMtime)));
  m["b"] = val(utils::PutUint32(at.MDAttr));
  m["c"] = val(utils::PutUint32(at.Mode));
  m["g"] = val(utils::PutUint32(at.SysMode));
  if (!at.ACL.IsNil()) {
    if (at.ACLVer == 0) return kit::New("Invalid ACL version `" + std::to_string(at.ACLVer) + "`");
    m["e"] = val(std::string(at.ACL.data(), at.ACL.size()));
    m["f"] = val(std::string(1, static_cast<char>(at.ACLVer)));
  }
  if (s.FsetType == FsetTypeSystemState) m["FsetType"] = val(std::string(1, '\x01'));
  if (s.AttrBackupOption & types::AttrBackupSourcePath) m["SPath"] = val(s.SourcePath);
  if (!at.CustomMetadata.IsNil()) m["u"] = val(std::string(at.CustomMetadata.data(), at.CustomMetadata.size()));
  struct Limited {
    const kit::Bytes& v;
    const char* key;
    const char* what;
  } limited[] = {{at.GUID, "v", "GUID"}, {at.ResourceType, "ResourceType", "ResourceType"},
                 {at.ResourceID, "w", "ResourceID"}};
  for (const auto& l : limited) {
    if (l.v.empty()) continue;
    if (l.v.size() >= s.MaxSmallAttrSize) {
      return kit::New(std::string(l.what) + " is too large: " + std::to_string(l.v.size()));
    }
    m[l.key] = val(std::string(l.v.data(), l.v.size()));
  }
  if (!at.ModifiedBy.empty()) m["ModifiedBy"] = val(std::string(at.ModifiedBy.data(), at.ModifiedBy.size()));
  if (s.AttrBackupOption & types::AttrBackupChangeType) {
    m["ChangeType"] = val(std::string(1, static_cast<char>(item.ChType)));
  }
  if (s.AttrBackupOption & types::AttrBackupATime) {
    m["ATime"] = val(utils::PutUint64(static_cast<uint64_t>(at.NanoAccessTime)));
  }
  if ((s.AttrBackupOption & types::AttrBackupMime) && !at.MIMEType.empty()) m["Mime"] = val(at.MIMEType);
  if (!at.Tags.IsNil()) m["Tags"] = val(std::string(at.Tags.data(), at.Tags.size()));
  if (!at.TierInfo.empty()) m["y"] = val(std::string(at.TierInfo.data(), at.TierInfo.size()));
  return m;
}

kit::Result<lumarc::AttrMap> populateAttrs(const screener::spec::Item& item, const AttrSettings& s,
                                           dataio::BackupFile& src, logger::Logger* log) {
  auto m = getAttrs(item, s);
  if (!m.ok()) {
    if (log) log->Error({"message", "Failed to get attrs", "Error", m.error().Text(), "Path", item.RelativePath});
    return errors::New(m.error(), false);
  }
  auto ea = src.GetEAttr();
  if (!ea.ok()) {
    if (log) log->Error({"message", "Failed to get extended attrs", "Error", ea.error().Text(), "Path", item.RelativePath});
    return errors::New(ea.error(), false);
  }
  if (!ea->IsNil()) (*m)["j"] = val(std::string(ea->data(), ea->size()));
  if (auto* v2 = dynamic_cast<dataio::BackupFileV2*>(&src)) {
    auto xa = v2->GetXAttrs();
    if (!xa.ok()) {
      if (log) log->Error({"message", "Failed to get xattrs", "Error", xa.error().Text(), "Path", item.RelativePath});
      return errors::New(xa.error(), false);
    }
    if (!xa->empty()) (*m)["s"] = val(std::string(xa->data(), xa->size()));
  }
  return m;
}

}  // namespace backup
