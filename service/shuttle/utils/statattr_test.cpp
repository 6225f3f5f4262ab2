// The stored stat attribute and attribute map, byte for byte.
#include "utils/statattr.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

std::string rep(char c, size_t n) { return std::string(n, c); }

TEST(StatAttr, TheFortyTwoByteExample) {
  spec::StatAttr a;
  a.ObjType = 1;
  a.MetaChDetector = kit::Bytes(rep('m', 20));
  a.DataChDetector = kit::Bytes(rep('d', 8));
  auto out = utils::MarshalStatAttr(a, spec::StatAttrV1);
  ASSERT_TRUE(out.ok());
  std::string want = std::string("\x01\x83\xa1\x61\xcc\x01\xa1\x62\xc4\x14", 10) + rep('m', 20) +
                     std::string("\xa1\x63\xc4\x08", 4) + rep('d', 8);
  ASSERT_EQ(want.size(), 42u);
  EXPECT_EQ(*out, want);
  auto back = utils::UnmarshalStatAttr(*out);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, a);
}

TEST(StatAttr, NilDetectorsAndTheLimits) {
  spec::StatAttr none;
  none.ObjType = 2;
  auto out = utils::MarshalStatAttr(none, spec::StatAttrV1);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, std::string("\x01\x83\xa1\x61\xcc\x02\xa1\x62\xc0\xa1\x63\xc0", 12));
  auto back = utils::UnmarshalStatAttr(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->MetaChDetector.IsNil());

  spec::StatAttr full;
  full.MetaChDetector = kit::Bytes(rep('x', 64));
  full.DataChDetector = kit::Bytes(rep('y', 64));
  out = utils::MarshalStatAttr(full, spec::StatAttrV1);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(static_cast<uint8_t>((*out)[9]), 64);  // still bin 8
  EXPECT_EQ(*utils::UnmarshalStatAttr(*out), full);
}

TEST(StatAttr, RefusedBeforeDecoding) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {std::string("\x01", 1), "invalid size: 1 of stat attr sent for unmarshal"},
      {"", "invalid size: 0 of stat attr sent for unmarshal"},
      {std::string("\x02\x83\xa1\x61\xcc\x01", 6), "invalid version: 2 passed"},
  };
  for (const auto& c : cases) {
    auto r = utils::UnmarshalStatAttr(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // Truncated and lying lengths fail as reader errors, never read past the end.
  for (std::string bad : {std::string("\x01\x83\xa1\x61\xcc", 5), std::string("\x01\x81\xa1\x62\xc4\xff\x01", 7),
                          std::string("\x01\xdf\xff\xff\xff\xff", 6)}) {
    auto r = utils::UnmarshalStatAttr(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind("msgpack: unmarshal failed", 0), 0u) << r.error().Text();
  }
}

TEST(StatAttr, AnIndependentEncoderDecodes) {
  // nlohmann writes the type as a positive fixint and the keys in its own
  // order, with an extra key: the reader takes keys by name.
  nlohmann::json j;
  j["c"] = nlohmann::json::binary({1, 2, 3});
  j["a"] = 8;
  j["b"] = nlohmann::json::binary({9});
  j["zz"] = "ignored";
  std::vector<uint8_t> mp = nlohmann::json::to_msgpack(j);
  std::string in(1, '\x01');
  in.append(mp.begin(), mp.end());
  auto r = utils::UnmarshalStatAttr(in);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ObjType, 8);
  EXPECT_EQ(r->MetaChDetector.str(), "\x09");
  EXPECT_EQ(r->DataChDetector.str(), std::string("\x01\x02\x03", 3));
}

std::map<std::string, std::string> baseMap() {
  return {{"CTime", utils::PutUint64(1700000000123456789ULL)},
          {"Owner", "alice"},
          {"a", utils::PutUint64(42)},
          {"b", utils::PutUint32(0x20)},
          {"c", utils::PutUint32(0755)},
          {"g", utils::PutUint32(0100644)}};
}

TEST(AttrMap, ReadTable) {
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, std::string>&)> edit;
    std::string err;  // empty: read succeeds
    std::function<void(const types::ActiveAttr&)> check;
  } cases[] = {
      {"whole", [](auto&) {}, "",
       [](const types::ActiveAttr& a) {
         EXPECT_EQ(a.NanoCreationTime, 1700000000123456789LL);
         EXPECT_EQ(a.CreationTime, 0);
         EXPECT_EQ(a.OwnerName, "alice");
         EXPECT_EQ(a.NanoMtime, 42);
         EXPECT_EQ(a.MDAttr, 0x20u);
         EXPECT_EQ(a.Mode, 0755u);
         EXPECT_EQ(a.SysMode, 0100644u);
       }},
      {"seconds", [](auto& m) { m["t"] = utils::PutUint64(1); m["CTime"] = utils::PutUint64(1700000000); }, "",
       [](const types::ActiveAttr& a) {
         EXPECT_EQ(a.CreationTime, 1700000000);
         EXPECT_EQ(a.NanoCreationTime, 0);
       }},
      {"no b", [](auto& m) { m.erase("b"); }, "", [](const types::ActiveAttr& a) { EXPECT_EQ(a.MDAttr, 0u); }},
      {"short b", [](auto& m) { m["b"] = "ab"; },
       "failed to unmarshall mdAttr: uint32 unmarshal failed: expected size: 4, received: 2", nullptr},
      {"no CTime", [](auto& m) { m.erase("CTime"); },
       "failed to unmarshall creationTime attr: int64 unmarshal failed: expected size: 8, received: 0", nullptr},
      {"no c", [](auto& m) { m.erase("c"); },
       "failed to unmarshall mode attr: uint32 unmarshal failed: expected size: 4, received: 0", nullptr},
      {"no g", [](auto& m) { m.erase("g"); },
       "failed to unmarshall sysMode attr: uint32 unmarshal failed: expected size: 4, received: 0", nullptr},
      {"no a", [](auto& m) { m.erase("a"); },
       "failed to unmarshall nanoMTime attr: int64 unmarshal failed: expected size: 8, received: 0", nullptr},
      {"acl with empty f", [](auto& m) { m["e"] = "acl"; m["f"] = ""; },
       "failed to unmarshall aclVer attr: uint8 unmarshal failed: expected size: 1, received: 0",
       [](const types::ActiveAttr& a) { EXPECT_EQ(a.ACL.str(), "acl"); }},
      {"acl", [](auto& m) { m["e"] = ""; m["f"] = "\x02"; }, "",
       [](const types::ActiveAttr& a) {
         EXPECT_FALSE(a.ACL.IsNil());
         EXPECT_EQ(a.ACLVer, 2);
       }},
      {"longer values read their leading bytes", [](auto& m) { m["c"] = utils::PutUint32(7) + "junk"; }, "",
       [](const types::ActiveAttr& a) { EXPECT_EQ(a.Mode, 7u); }},
      {"texts", [](auto& m) { m["v"] = "guid"; m["w"] = "rid"; m["ResourceType"] = "rt"; m["y"] = "tier"; m["Tags"] = ""; },
       "",
       [](const types::ActiveAttr& a) {
         EXPECT_EQ(a.GUID.str(), "guid");
         EXPECT_EQ(a.ResourceID.str(), "rid");
         EXPECT_EQ(a.ResourceType.str(), "rt");
         EXPECT_EQ(a.TierInfo.str(), "tier");
         EXPECT_FALSE(a.Tags.IsNil());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = baseMap();
    c.edit(m);
    auto [a, err] = utils::GetActiveAttrFromAttrMap(m);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
    }
    if (c.check) c.check(a);
  }
  auto [empty, err] = utils::GetActiveAttrFromAttrMap({});
  EXPECT_FALSE(err);
  EXPECT_EQ(empty, types::ActiveAttr{});
}

}  // namespace
