#include "utils/statattr.h"

#include "types/msgpack.h"

namespace utils {
namespace {

// The decoded map; nil or absent detectors stay nil.
struct statAttrRecord {
  uint8_t ObjType = 0;
  kit::Bytes MetaChDetector;
  kit::Bytes DataChDetector;
  static constexpr const char* kKitName = "StatAttr";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(statAttrRecord, ObjType).Mp("a"), KIT_FIELD(statAttrRecord, MetaChDetector).Mp("b"),
                       KIT_FIELD(statAttrRecord, DataChDetector).Mp("c"));
  }
};

void putKey(std::string& out, char k) {
  out.push_back(static_cast<char>(0xa1));
  out.push_back(k);
}

void putDetector(std::string& out, const kit::Bytes& d) {
  if (d.IsNil()) {
    out.push_back(static_cast<char>(0xc0));
    return;
  }
  out.push_back(static_cast<char>(0xc4));
  out.push_back(static_cast<char>(d.size()));
  out.append(d.data(), d.size());
}

uint64_t readBE(std::string_view b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

kit::Error sizeError(const char* kind, size_t want, size_t got, const char* context) {
  return kit::Wrap(kit::New(std::string(kind) + " unmarshal failed: expected size: " + std::to_string(want) +
                            ", received: " + std::to_string(got)),
                   context);
}

const std::string* find(const std::map<std::string, std::string>& m, const char* k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

kit::Bytes bytesOf(const std::map<std::string, std::string>& m, const char* k) {
  const std::string* v = find(m, k);
  return v ? kit::Bytes(*v) : kit::Bytes();
}

}  // namespace

std::string PutUint64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

std::string PutUint32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

kit::Result<std::string> MarshalStatAttr(const spec::StatAttr& a, uint8_t version) {
  if (a.MetaChDetector.size() > spec::LimitMetaChDetector || a.DataChDetector.size() > spec::LimitDataChDetector) {
    return kit::Wrap(kit::New("detector longer than 64 bytes"), "msgpack: marshal failed");
  }
  std::string out;
  out.reserve(10 + 2 * 66);
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(0x83));
  putKey(out, 'a');
  out.push_back(static_cast<char>(0xcc));
  out.push_back(static_cast<char>(a.ObjType));
  putKey(out, 'b');
  putDetector(out, a.MetaChDetector);
  putKey(out, 'c');
  putDetector(out, a.DataChDetector);
  return out;
}

kit::Result<spec::StatAttr> UnmarshalStatAttr(std::string_view data) {
  if (data.size() < 2) return kit::New("invalid size: " + std::to_string(data.size()) + " of stat attr sent for unmarshal");
  if (static_cast<uint8_t>(data[0]) != spec::StatAttrV1) {
    return kit::New("invalid version: " + std::to_string(static_cast<uint8_t>(data[0])) + " passed");
  }
  statAttrRecord r;
  if (kit::Error e = msgpack::unmarshal(data.substr(1), r, msgpack::kMaxReadSize)) return e;
  spec::StatAttr out;
  out.ObjType = r.ObjType;
  out.MetaChDetector = std::move(r.MetaChDetector);
  out.DataChDetector = std::move(r.DataChDetector);
  return out;
}

std::pair<types::ActiveAttr, kit::Error> GetActiveAttrFromAttrMap(const std::map<std::string, std::string>& attrs) {
  types::ActiveAttr a;
  if (attrs.empty()) return {a, nullptr};

  const std::string* ctime = find(attrs, "CTime");
  size_t n = ctime ? ctime->size() : 0;
  if (n < 8) return {a, sizeError("int64", 8, n, "failed to unmarshall creationTime attr")};
  int64_t ct = static_cast<int64_t>(readBE(*ctime, 8));
  if (find(attrs, "t")) {
    a.CreationTime = ct;
  } else {
    a.NanoCreationTime = ct;
  }
  if (const std::string* o = find(attrs, "Owner")) a.OwnerName = *o;
  if (const std::string* b = find(attrs, "b")) {
    if (b->size() < 4) return {a, sizeError("uint32", 4, b->size(), "failed to unmarshall mdAttr")};
    a.MDAttr = static_cast<uint32_t>(readBE(*b, 4));
  }
  struct U32 {
    const char* key;
    const char* context;
    uint32_t* dst;
  } u32s[] = {{"c", "failed to unmarshall mode attr", &a.Mode}, {"g", "failed to unmarshall sysMode attr", &a.SysMode}};
  for (const auto& f : u32s) {
    const std::string* v = find(attrs, f.key);
    size_t got = v ? v->size() : 0;
    if (got < 4) return {a, sizeError("uint32", 4, got, f.context)};
    *f.dst = static_cast<uint32_t>(readBE(*v, 4));
  }
  const std::string* mt = find(attrs, "a");
  size_t got = mt ? mt->size() : 0;
  if (got < 8) return {a, sizeError("int64", 8, got, "failed to unmarshall nanoMTime attr")};
  a.NanoMtime = static_cast<int64_t>(readBE(*mt, 8));
  if (const std::string* acl = find(attrs, "e")) {
    a.ACL = kit::Bytes(*acl);
    const std::string* ver = find(attrs, "f");
    if (!ver || ver->empty()) return {a, sizeError("uint8", 1, 0, "failed to unmarshall aclVer attr")};
    a.ACLVer = static_cast<uint8_t>((*ver)[0]);
  }
  a.CustomMetadata = bytesOf(attrs, "u");
  a.GUID = bytesOf(attrs, "v");
  a.ResourceType = bytesOf(attrs, "ResourceType");
  a.ResourceID = bytesOf(attrs, "w");
  a.ModifiedBy = bytesOf(attrs, "ModifiedBy");
  a.Tags = bytesOf(attrs, "Tags");
  a.TierInfo = bytesOf(attrs, "y");
  return {a, nullptr};
}

}  // namespace utils
