// The writers of the stat attribute and the attribute map, read back by the
// readers.
#include "backup/attrs.h"

#include <gtest/gtest.h>

#include "errors/errors.h"
#include "utils/statattr.h"

namespace {

screener::spec::Item item() {
  screener::spec::Item it;
  it.ObjType = types::ObjType::RegularFile;
  it.MetaChDetector = std::string(20, 'm');
  it.DataChDetector = std::string(8, 'd');
  it.Stat = {100, 200, 5, 7};
  it.Attr.NanoCreationTime = 1700000000123456789LL;
  it.Attr.CreationTime = 1700000000;
  it.Attr.NanoMtime = 99;
  it.Attr.OwnerName = "bob";
  it.Attr.MDAttr = 3;
  it.Attr.Mode = 0644;
  it.Attr.SysMode = 0100644;
  return it;
}

TEST(LuStats, StatAndDetectorLimits) {
  auto st = backup::getLuStats(item(), spec::StatAttrV1);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Size, 7u);
  EXPECT_EQ(st->DuSize, 7u);
  EXPECT_EQ(st->Mtime, 200);
  EXPECT_EQ(st->PrevMtime, 100);
  EXPECT_EQ(st->PrevSize, 5u);
  EXPECT_EQ(st->PrevDusize, 5u);
  EXPECT_EQ(st->StatAttr.size(), 42u);
  auto back = utils::UnmarshalStatAttr(st->StatAttr.str());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ObjType, 1);

  auto at64 = item();
  at64.MetaChDetector = std::string(64, 'x');
  at64.DataChDetector = std::string(64, 'y');
  EXPECT_TRUE(backup::getLuStats(at64, spec::StatAttrV1).ok());
  for (int which = 0; which < 2; ++which) {
    auto big = item();
    (which ? big.DataChDetector : big.MetaChDetector) = std::string(65, 'z');
    auto r = backup::getLuStats(big, spec::StatAttrV1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), which ? "change detector size exceeded, max meta: 64, max data: 64, passed meta: 20, "
                                        "passed data: 65"
                                      : "change detector size exceeded, max meta: 64, max data: 64, passed meta: 65, "
                                        "passed data: 8");
    EXPECT_FALSE(errors::AsJobError(r.error())->IsAbortable());
  }
}

std::map<std::string, std::string> plain(const lumarc::AttrMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out[k] = v.AttrBuf.str();
  return out;
}

TEST(AttrMapWriter, RoundTripTable) {
  struct Case {
    const char* name;
    std::function<void(screener::spec::Item&, backup::AttrSettings&)> edit;
    std::string err;
    std::function<void(const std::map<std::string, std::string>&, const types::ActiveAttr&)> check;
  } cases[] = {
      {"nanoseconds", [](auto&, auto&) {}, "",
       [](const auto& m, const types::ActiveAttr& a) {
         EXPECT_EQ(m.count("t"), 0u);
         EXPECT_EQ(a.NanoCreationTime, 1700000000123456789LL);
         EXPECT_EQ(a.OwnerName, "bob");
         EXPECT_EQ(a.Mode, 0644u);
         EXPECT_EQ(m.at("b"), std::string("\0\0\0\x03", 4));
       }},
      {"seconds", [](auto&, auto& s) { s.CTimeInSec = true; }, "",
       [](const auto& m, const types::ActiveAttr& a) {
         EXPECT_EQ(m.at("t"), std::string("\0\0\0\0\0\0\0\x01", 8));
         EXPECT_EQ(a.CreationTime, 1700000000);
         EXPECT_EQ(a.NanoCreationTime, 0);
       }},
      {"empty acl", [](auto& it, auto&) { it.Attr.ACL = kit::Bytes::Empty(); it.Attr.ACLVer = 2; }, "",
       [](const auto& m, const types::ActiveAttr& a) {
         EXPECT_EQ(m.at("e"), "");
         EXPECT_EQ(a.ACLVer, 2);
       }},
      {"acl version 0", [](auto& it, auto&) { it.Attr.ACL = kit::Bytes("x"); }, "Invalid ACL version `0`", nullptr},
      {"guid at the limit", [](auto& it, auto& s) { it.Attr.GUID = kit::Bytes(std::string(16, 'g')); s.MaxSmallAttrSize = 16; },
       "GUID is too large: 16", nullptr},
      {"guid one shorter", [](auto& it, auto& s) { it.Attr.GUID = kit::Bytes(std::string(15, 'g')); s.MaxSmallAttrSize = 16; },
       "", [](const auto&, const types::ActiveAttr& a) { EXPECT_EQ(a.GUID.size(), 15u); }},
      {"options", [](auto& it, auto& s) {
         s.AttrBackupOption = types::AttrBackupSourcePath | types::AttrBackupChangeType | types::AttrBackupATime |
                              types::AttrBackupMime;
         s.SourcePath = "/src";
         s.FsetType = backup::FsetTypeSystemState;
         it.ChType = types::ChType::Modified;
         it.Attr.MIMEType = "text/plain";
       }, "",
       [](const auto& m, const types::ActiveAttr&) {
         EXPECT_EQ(m.at("SPath"), "/src");
         EXPECT_EQ(m.at("ChangeType"), "\x02");
         EXPECT_EQ(m.at("ATime").size(), 8u);
         EXPECT_EQ(m.at("Mime"), "text/plain");
         EXPECT_EQ(m.at("FsetType"), "\x01");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = item();
    backup::AttrSettings s;
    s.MaxSmallAttrSize = 1024;
    c.edit(it, s);
    auto m = backup::getAttrs(it, s);
    if (!c.err.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().Text();
    auto [a, err] = utils::GetActiveAttrFromAttrMap(plain(*m));
    ASSERT_FALSE(err) << err.Text();
    c.check(plain(*m), a);
  }
}

}  // namespace

namespace {

// A source object with scripted extended attributes.
class Source : public dataio::BackupFileV2 {
 public:
  kit::Result<kit::Bytes> ea = kit::Bytes();
  kit::Result<kit::Bytes> xa = kit::Bytes();
  kit::Error Commit(const kit::Error&) override { return nullptr; }
  kit::Result<kit::Bytes> GetEAttr() override { return ea; }
  kit::Result<dataio::StatResult> GetStat() override { return dataio::StatResult{}; }
  fs::Ret<uint64_t> ReadAt(std::span<char>, uint64_t) override { return {}; }
  kit::Result<kit::Bytes> ReadSpecial() override { return kit::Bytes(); }
  kit::Result<kit::Bytes> GetXAttrs() override { return xa; }
};

TEST(PopulateAttrs, ExtendedAttributesAndFailures) {
  backup::AttrSettings s;
  s.MaxSmallAttrSize = 64;
  Source src;
  auto m = backup::populateAttrs(item(), s, src, nullptr);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->count("j"), 0u);  // no record at all
  EXPECT_EQ(m->count("s"), 0u);
  src.ea = kit::Bytes::Empty();
  src.xa = kit::Bytes("user.a=1");
  m = backup::populateAttrs(item(), s, src, nullptr);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("j").AttrBuf.str(), "");  // an empty record is still written
  EXPECT_EQ(m->at("s").AttrBuf.str(), "user.a=1");

  src.xa = kit::New("xattr read failed");
  m = backup::populateAttrs(item(), s, src, nullptr);
  ASSERT_FALSE(m.ok());
  EXPECT_FALSE(errors::AsJobError(m.error())->IsAbortable());
  src.ea = kit::New("eattr read failed");
  m = backup::populateAttrs(item(), s, src, nullptr);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "eattr read failed");
  auto bad = item();
  bad.Attr.ACL = kit::Bytes("x");
  m = backup::populateAttrs(bad, s, src, nullptr);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "Invalid ACL version `0`");
}

}  // namespace
